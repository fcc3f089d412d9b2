#include "host/browser_recognition.h"
namespace qel {
bool is_browser_exe_name(std::string_view) { return false; }
bool is_browser_window_class(std::string_view) { return false; }
bool is_browser_process_id(uint32_t) { return false; }
ForegroundBrowser foreground_browser_window() { return {}; }
}  // namespace qel
