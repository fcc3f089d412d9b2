# The clipboard: the CLIPBOARD selection, an owner thread, bounded reads, XFixes change counting.
add_library(qel_platform_clipboard STATIC ${CMAKE_CURRENT_LIST_DIR}/src/clipboard/x11_clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/clipboard/clipboard_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/clipboard/clipboard_atoms.cpp)
target_include_directories(qel_platform_clipboard PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qel_platform_clipboard PUBLIC qel_platform_core PRIVATE X11::Xfixes)
