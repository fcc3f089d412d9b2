#include <string_view>

#include "mcp/mcp_tools.h"

namespace qel {

// The text of app/assets/authoring-guide.txt, with the line ends the embedding adds.
std::string_view authoring_guide_text();

// One paragraph, no line breaks: agents read it as a whole. The file ends in a line feed as text
// files do; the guide does not.
const std::string& authoring_guide() {
  static const std::string guide = [] {
    std::string_view t = authoring_guide_text();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return std::string(t);
  }();
  return guide;
}

}  // namespace qel
