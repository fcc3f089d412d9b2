#include "tests/support/source_tree.h"

namespace qel::test {

// The one file compiled with the checkout's folder in it (tests/CMakeLists.txt): the compiler
// cache then serves every other file to a clone in another folder.
std::filesystem::path source_tree() { return QEL_SOURCE_TREE; }

}  // namespace qel::test
