/*
 * Decides whether a window or process belongs to a known browser, by comparing names with fixed
 * lists. The window class and the executable are separate tests, and foreground_browser_window
 * wants both to hold, because other programs use the same classes as browsers. A process is judged
 * by the file its /proc link names: the path is cut to its last part and looked up in lower case.
 */
#include "host/browser_recognition.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace qel {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 10> kWindowsExes = {
    "brave.exe",   "opera.exe",    "chrome.exe",   "msedge.exe",   "firefox.exe",
    "vivaldi.exe", "opera_gx.exe", "chromium.exe", "waterfox.exe", "librewolf.exe"};

// The executables the browsers install on Linux (the file /proc/<pid>/exe points at).
constexpr std::array<std::string_view, 20> kLinuxExes = {
    "chrome",   "chromium",       "chromium-browser", "google-chrome", "google-chrome-stable",
    "firefox",  "firefox-esr",    "firefox-bin",      "brave",         "brave-browser",
    "msedge",   "microsoft-edge", "vivaldi",          "vivaldi-bin",   "opera",
    "waterfox", "waterfox-bin",   "librewolf",        "librewolf-bin", "opera_gx"};

// WM_CLASS class names, compared after lower-casing.
constexpr std::array<std::string_view, 14> kLinuxClasses = {
    "google-chrome", "chromium",       "chromium-browser", "firefox",           "firefox-esr",
    "brave-browser", "microsoft-edge", "vivaldi-stable",   "vivaldi",           "opera",
    "navigator",     "waterfox",       "librewolf",        "google-chrome-beta"};

}  // namespace

// The whole name must match, so "chrome.exe.bak" is no browser. Names of both systems are accepted
// wherever the program runs.
bool is_browser_exe_name(std::string_view file_name) {
  std::string lower = ascii_lower(file_name);
  return std::find(kWindowsExes.begin(), kWindowsExes.end(), lower) != kWindowsExes.end() ||
         std::find(kLinuxExes.begin(), kLinuxExes.end(), lower) != kLinuxExes.end();
}

bool is_browser_window_class(std::string_view class_name) {
  // These two are compared with their exact case, the first as a prefix since a number follows it,
  // as in "Chrome_WidgetWin_1".
  if (class_name.rfind("Chrome_WidgetWin_", 0) == 0 || class_name == "MozillaWindowClass")
    return true;
  std::string lower = ascii_lower(class_name);
  return std::find(kLinuxClasses.begin(), kLinuxClasses.end(), lower) != kLinuxClasses.end();
}

bool is_browser_process_id(uint32_t pid) {
  if (pid == 0) return false;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  // readlink writes no terminating zero, so the path is built from the returned length. It fails
  // for a process that is gone or may not be examined, which then counts as no browser.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string path(buf, size_t(n));
  // A replaced executable reads "<path> (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return is_browser_exe_path(path);
}

bool is_browser_exe_path(std::string_view path) {
  std::string lower = ascii_lower(path);
  // Either separator ends the folder part; a path without one is taken as the bare file name.
  size_t slash = lower.find_last_of("\\/");
  return is_browser_exe_name(slash == std::string::npos ? lower : lower.substr(slash + 1));
}

ForegroundBrowser foreground_browser_window() {
  ForegroundBrowser out;
  out.window = platform::foreground_window();
  if (!out.window) return out;
  // A window without a class is still handed back in the answer, but its process is not looked up.
  if (out.window->wm_class.empty()) return out;
  out.is_browser =
      is_browser_window_class(out.window->wm_class) && is_browser_process_id(out.window->pid);
  return out;
}

}  // namespace qel
