# Fails the build when program code writes the version as a literal of its own instead of reading
# it from qel/version.h: a second copy is left behind at the next version change. Tests may name
# the version they expect. Run as: cmake -DROOT=<source dir> -DVERSION=<x.y.z> -P <this file>.
string(REPLACE "." "\\." _pattern "\"${VERSION}")
file(GLOB_RECURSE _files ${ROOT}/app/src/*.cpp ${ROOT}/app/src/*.h ${ROOT}/host/*.cpp ${ROOT}/host/*.h
     ${ROOT}/platform/*.cpp ${ROOT}/platform/*.h ${ROOT}/vision-core/*.cpp ${ROOT}/vision-core/*.h)
set(_offenders "")
foreach(f ${_files})
  if(f MATCHES "_test\\.cpp$")
    continue()
  endif()
  file(STRINGS ${f} _hits REGEX "${_pattern}")
  if(_hits)
    file(RELATIVE_PATH _rel ${ROOT} ${f})
    list(APPEND _offenders "${_rel}")
  endif()
endforeach()
if(_offenders)
  list(JOIN _offenders "\n  " _list)
  message(FATAL_ERROR "the version ${VERSION} is written as a literal in:\n  ${_list}\n"
                      "read qel::kVersion from qel/version.h instead")
endif()
