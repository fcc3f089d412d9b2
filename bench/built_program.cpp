#include "built_program.h"

namespace qel::bench {

// The one bench file compiled with the build folder in it (bench/CMakeLists.txt): the compiler
// cache then serves the benches themselves to a clone in another folder.
const char* built_program() { return QEL_APP_BINARY; }

}  // namespace qel::bench
