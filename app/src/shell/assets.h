// Files of app/assets/ built into the program.
#pragma once

#include <string_view>

namespace qel::shell {

std::string_view logo_png();

struct DemoMacro {
  std::string_view file_name;
  std::string_view text;
};
// The demo macros written into the demo folder at every start, in their fixed order.
const DemoMacro* demo_macros(size_t* count);

}  // namespace qel::shell
