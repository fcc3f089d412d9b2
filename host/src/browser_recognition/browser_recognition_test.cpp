/*
 * Checks the browser lists through pairs of window class and executable path, then the process
 * lookup with ids that lead to no browser. The pairs cover either half failing alone, both path
 * separators and differing letter case.
 */
#include "host/browser_recognition.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qel {
namespace {

TEST(BrowserRecognition, WindowClassesAndExecutables) {
  struct Case {
    const char* window_class;
    const char* exe_path;
    bool browser;
  } cases[] = {
      {"Chrome_WidgetWin_1", "C:\\Apps\\Chrome.EXE", true},
      {"Chrome_WidgetWin_1", "C:\\Program Files\\VS Code\\code.exe", false},
      {"MozillaWindowClass", "D:\\waterfox\\waterfox.exe", true},
      {"#32770", "C:\\Apps\\chrome.exe", false},  // a dialog of the browser
      {"Chrome_WidgetWin_", "C:/x/msedge.exe", true},
      {"Google-chrome", "/opt/google/chrome/chrome", true},
      {"Chromium", "/usr/lib/chromium/chromium", true},
      {"firefox", "/usr/lib/firefox-esr/firefox-esr", true},
      {"Brave-browser", "/opt/brave.com/brave/brave", true},
      {"Microsoft-edge", "/opt/microsoft/msedge/msedge", true},
      {"Vivaldi-stable", "/opt/vivaldi/vivaldi-bin", true},
      {"Google-chrome", "/usr/bin/code", false},
      {"XTerm", "/usr/bin/firefox", false},
      {"", "/usr/bin/firefox", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window_class) + " / " + c.exe_path);
    // Joined as foreground_browser_window joins them: an editor with a Chrome class fails on its
    // executable, and a terminal class fails even when the path is Firefox's.
    EXPECT_EQ(is_browser_window_class(c.window_class) && is_browser_exe_path(c.exe_path),
              c.browser);
  }
  EXPECT_TRUE(is_browser_exe_name("OPERA_GX.EXE"));
  EXPECT_TRUE(is_browser_exe_name("librewolf.exe"));
  // A listed name followed by more text must not match.
  EXPECT_FALSE(is_browser_exe_name("chrome.exe.bak"));
  EXPECT_FALSE(is_browser_exe_name(""));
}

TEST(BrowserRecognition, ProcessesThatCannotBeExaminedAreNotBrowsers) {
  EXPECT_FALSE(is_browser_process_id(0));
  EXPECT_FALSE(is_browser_process_id(getpid()));    // this test program
  // The number lies above the highest process id Linux hands out, so the /proc link cannot exist.
  EXPECT_FALSE(is_browser_process_id(0x7ffffff0));  // no such process
}

}  // namespace
}  // namespace qel
