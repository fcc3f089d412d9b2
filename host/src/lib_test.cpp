/*
 * Checks how a method name finds its handler: the joined module tables are compared with lists
 * kept here, and calls are sent through host_dispatch to see what comes back. Some calls get a
 * context built on stub facilities, which shows that handlers use the context they are handed.
 * Others check that unknown names and paths holding a NUL are refused, and that callers on several
 * threads do not mix their answers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "host/host.h"
#include "host/host_context.h"
#include "host/modules.h"

namespace qel {
namespace {

// Read by two tests: the table check wants each name to be listed by a module, and the handler
// check calls those without side effects. A method added to a module has to be added here or to
// the file list below.
const char* kRouted[] = {
    "get_version",
    "launch_app",
    "set_home_dir",
    "probe_port",
    "get_settings_paths",
    "read_clipboard_text",
    "write_clipboard_text",
    "read_clipboard_image",
    "get_clipboard_sequence",
    "search_image",
    "search_relative",
    "search_desktop",
    "wait_for_image",
    "capture_desktop",
    "get_desktop_dpi",
    "get_image_info",
    "get_last_capture",
    "get_display_list",
    "get_visual_compatibility",
    "save_visual_compatibility",
    "capture_visual_compatibility",
    "send_text",
    "send_mouse_event",
    "send_mouse_wheel_event",
    "get_mouse_position",
    "find_color_regions",
    "wait_for_color_regions",
    "read_pixels",
    "find_rectangle",
    "get_screen_backing_scale_factor",
    "focus_browser",
    "get_running_browsers",
    "get_foreground_window",
    "set_browser_window_rect",
    "get_active_browser_outer_rect",
    "get_active_browser_window_rect",
    "request_permission",
    "get_permission_status",
    "open_permission_pane",
    "wait_for_still",
    "reflex_run",
    "ocr_image",
    "wait_for_text",
    "ocr_language_list",
    "ocr_install_models",
    "show_display_border",
    "hide_display_border",
    "show_banner",
    "hide_banner",
    "select_region",
    "show_match_marks",
    "show_search_area",
    "show_corner_marker",
    "hide_corner_marker",
    "show_input_cue",
};

// The file methods and run_process: they check their own path parameters.
const char* kFileMethods[] = {
    "get_files",
    "get_directories",
    "get_file_system_entries",
    "get_file_system_entry_info",
    "file_exists",
    "directory_exists",
    "create_directory",
    "remove_directory",
    "delete_file",
    "copy_file",
    "move_file",
    "read_all_text",
    "write_all_text",
    "append_all_text",
    "read_all_bytes",
    "write_all_bytes",
    "append_all_bytes",
    "get_file_size",
    "get_max_file_range",
    "read_file_range",
    "get_special_folder_path",
    "run_process",
};

// The modules' tables joined hold each of the host's methods once, and nothing else: a name
// written into two tables, or dropped from its table, fails here.
TEST(Router, EveryMethodIsInExactlyOneTable) {
  // Counts and not a set, because a set would swallow the second listing of a name that this test
  // is meant to find.
  std::map<std::string_view, int> listed;
  for (const HostMethod& m : host_methods()) {
    ++listed[m.name];
    EXPECT_NE(m.run, nullptr) << m.name;
  }
  std::set<std::string_view> expected(std::begin(kRouted), std::end(kRouted));
  expected.insert(std::begin(kFileMethods), std::end(kFileMethods));
  // The two loops cover both directions: this one finds duplicates and names not expected, the
  // next finds expected names that no table holds.
  for (const auto& [name, count] : listed) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(count, 1) << "listed in more than one place";
    EXPECT_TRUE(expected.contains(name)) << "not one of the host's methods";
  }
  for (std::string_view name : expected) {
    EXPECT_TRUE(listed.contains(name)) << name << " is in no module's table";
  }
}

// Stand-ins that answer what they were told, for calls handed a context of their own.
class StubClipboard : public platform::Clipboard {
 public:
  // An arbitrary count that the clipboard case below expects back unchanged.
  Result<uint32_t> sequence() override { return 41u; }
  platform::ClipboardData read_text() override {
    return {platform::ClipboardData::kOk, "held", ""};
  }
  platform::ClipboardData read_png() override { return {}; }
  // Keeps the text so the test can check what was written as well as the answer.
  VoidResult write_text(std::string utf8) override {
    written = std::move(utf8);
    return ok_status();
  }
  std::string written;
};

// Starts no process. It records the argv it was asked to run and reports a process table with a
// single browser in it.
class StubProcesses : public platform::Processes {
 public:
  platform::SysResult<pid_t> start_detached(const platform::SpawnRequest& req) override {
    started = req.argv;
    return {99, {}};
  }
  platform::SysResult<platform::CapturedRun> run_captured(const platform::SpawnRequest&,
                                                          size_t) override {
    return {};
  }
  std::optional<std::vector<platform::ProcessEntry>> snapshot() override {
    // The pid 7, the name and the path all come back in the get_running_browsers answer, where
    // "firefox" is also recognised as a family.
    return std::vector<platform::ProcessEntry>{{7, 1, "firefox", "/opt/firefox/firefox"}};
  }
  std::string exe_path(pid_t) override { return ""; }
  std::vector<std::string> started;
};

// A call handed a context runs over that context's facilities, not the desktop's; the router's
// own checks still come first.
TEST(Router, ACallHandedAContextRunsOverItsFacilities) {
  StubClipboard clip;
  StubProcesses procs;
  // The context holds plain pointers to the two stubs, so they must outlive it. Only these two
  // facilities are set, and the cases keep to methods that run on them.
  HostContext ctx;
  ctx.clipboard = &clip;
  ctx.processes = &procs;
  // The run_process row passes its arguments as one string. It is split at spaces with quotes
  // respected, so a "b c" becomes two arguments, as the check on `started` below shows.
  struct Case {
    const char* what;
    const char* method;
    Json params;
    Json answer;
  } cases[] = {
      {"the clipboard's count", "get_clipboard_sequence", nullptr, 41u},
      {"the clipboard's text", "read_clipboard_text", nullptr, "held"},
      {"a write to the clipboard", "write_clipboard_text", {{"text", "sent"}}, true},
      {"the process table", "get_running_browsers", nullptr,
       Json::parse(
           R"([{"exe":"firefox","family":"firefox","path":"/opt/firefox/firefox","pid":7}])")},
      {"a program started",
       "run_process",
       {{"fileName", "prog"}, {"arguments", "a \"b c\""}},
       {{"exitCode", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = host_dispatch(ctx, c.method, c.params);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.answer);
  }
  // A true answer alone would not prove that the write reached this clipboard; the stub's own
  // record does.
  EXPECT_EQ(clip.written, "sent");
  EXPECT_EQ(procs.started, (std::vector<std::string>{"prog", "a", "b c"}));

  // The length of 3 is needed, since a string built from the literal alone would end at the NUL
  // and hold just "a".
  auto nul = host_dispatch(ctx, "read_clipboard_image", Json{{"path", std::string("a\0b", 3)}});
  ASSERT_FALSE(nul.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(nul.error().rfind("bad_params: ", 0), 0u) << nul.error();
  EXPECT_EQ(host_dispatch(ctx, "Get_clipboard_sequence", nullptr).error(),
            "Unknown method: Get_clipboard_sequence");
}

TEST(Router, VersionIgnoresParams) {
  for (const Json& p : {Json(nullptr), Json::array(), Json::object(), Json("x")}) {
    auto r = host_dispatch("get_version", p);
    ASSERT_TRUE(r.ok());
    // The version is written out and not taken from kVersion, so a version change has to be made
    // here and in the thread test too.
    EXPECT_EQ(*r, Json("2.1.43"));
  }
}

TEST(Router, UnknownNamesAreNotFolded) {
  // Names are matched byte for byte. Case, a trailing space or a line break each make a different
  // name, and the answer repeats the name exactly as given.
  for (const std::string& name : std::vector<std::string>{
           "Get_version", "get_version ", "GET_VERSION", "", std::string(40, 'z'), "ocr_image\n"}) {
    auto r = host_dispatch(name, Json::object());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Unknown method: " + name);
  }
}

TEST(Router, EveryRoutedNameReachesAHandler) {
  // Methods with effects on the desktop are not called here; every name must avoid the
  // unknown-name answer. Pick ones whose params are wrong so nothing happens.
  for (const char* name : kRouted) {
    // Methods that would act on the desktop, write something or wait are passed over by name or by
    // prefix. A new method with such effects needs an entry here, or this loop will really call
    // it.
    if (std::string_view(name) == "launch_app" || std::string_view(name) == "select_region" ||
        std::string_view(name).rfind("wait_for", 0) == 0 ||
        std::string_view(name) == "reflex_run" || std::string_view(name).rfind("send_", 0) == 0 ||
        std::string_view(name) == "focus_browser" ||
        std::string_view(name) == "open_permission_pane" ||
        std::string_view(name).rfind("show_", 0) == 0 ||
        std::string_view(name).rfind("write_", 0) == 0 ||
        std::string_view(name).rfind("set_", 0) == 0 ||
        std::string_view(name) == "ocr_install_models" ||
        std::string_view(name) == "save_visual_compatibility" ||
        std::string_view(name) == "capture_visual_compatibility" ||
        std::string_view(name) == "capture_desktop" ||
        std::string_view(name) == "request_permission") {
      continue;
    }
    auto r = host_dispatch(name, Json(nullptr));
    // Success is fine as well, since some methods need no params. Only the unknown-name answer
    // counts as a failure.
    if (!r.ok()) {
      EXPECT_NE(r.error(), std::string("Unknown method: ") + name);
    }
  }
}

// The routed methods that take a file path (images, capture targets, the home folder) refuse one
// holding a NUL like the file methods, before their handler sees it.
TEST(Router, PathsWithNulAreRefusedBeforeTheHandler) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal would give a path ending at ".png"
  // and nothing to refuse.
  const std::string path = "/tmp/qel-router-shot.png\0.evil"s;
  // The first four are checked by the router and read_file_range by its own handler, yet the
  // refusal must read the same.
  for (const char* name : {"capture_desktop", "ocr_image", "read_clipboard_image", "set_home_dir",
                           "read_file_range"}) {
    auto r = host_dispatch(name, Json{{"path", path}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "bad_params: path refused: it holds a NUL character") << name;
  }
  // System calls end a path at the NUL, so a capture that got through would have left a file under
  // this shorter name.
  EXPECT_FALSE(std::filesystem::exists("/tmp/qel-router-shot.png"));
}

TEST(Router, ConcurrentCallersGetTheirOwnAnswers) {
  std::vector<std::thread> threads;
  // Threads count their mistakes here and the total is checked once at the end, so one failure
  // does not print hundreds of times.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs. The rest is taken
    // by reference, which holds since the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2) {
          auto r = host_dispatch("get_version", nullptr);
          if (!r.ok() || *r != Json("2.1.43")) ++wrong;
        } else {
          // Each name is used once in the whole run, so an answer that belongs to another caller
          // cannot pass for this one.
          std::string name = "nope_" + std::to_string(t) + "_" + std::to_string(i);
          auto r = host_dispatch(name, nullptr);
          if (r.ok() || r.error() != "Unknown method: " + name) ++wrong;
        }
      }
    });
  }
  // All threads must be done before the count is read and before it goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qel
