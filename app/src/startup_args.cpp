#include "startup_args.h"

namespace qel {
namespace {

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool wants_native_host(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--native-host" || ends_with(a, ".json") || starts_with(a, "--parent-window") ||
        starts_with(a, "chrome-extension://")) {
      return true;
    }
  }
  return false;
}

}  // namespace qel
