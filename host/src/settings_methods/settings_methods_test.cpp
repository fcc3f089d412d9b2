/*
 * Checks the settings paths, the home-folder pointer, the port probe and the launch against real
 * files and sockets. The fixture points HOME and the XDG variables into a temporary tree, so the
 * folder lookups of the tested code land there instead of in the user's own settings. Most launch
 * tests pass launch_app_from an invented path and a FakeProcesses that records requests without
 * starting anything. The last test starts a real child, a shell script that writes down what it
 * sees.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host/modules.h"
#include "host/settings.h"
#include "settings_methods_internal.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Every folder of the settings in a temporary tree of its own.
class SettingsMethodsTest : public ::testing::Test {
 protected:
  // Only home is created. The config and data folders are left absent, so the tests also cover
  // their creation. The variables belong to the whole process and stay set after a test, until the
  // next SetUp overwrites them.
  void SetUp() override {
    fs::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  qel::test::TempFolder root_folder_{"qel-sm"};
  // Initialised from root_folder_, so it must be declared after it.
  fs::path root_ = root_folder_.path();
};

TEST_F(SettingsMethodsTest, PathsWithoutConfigUseTheDefaultHome) {
  fs::path home = root_ / "home/Desktop/qelvane";
  fs::path pointer = root_ / "config/Qelvane RPA/config.json";
  Json expected = {{"homeDir", home.string()},
                   {"defaultHomeDir", home.string()},
                   {"settingsPath", (home / "settings.json").string()},
                   {"settingsMtime", nullptr},
                   {"keysPath", (home / "keys.json").string()},
                   {"keysMtime", nullptr},
                   {"examplePath", (home / "settings.example.json").string()},
                   {"pointerPath", pointer.string()},
                   {"freeTierKey", "qelvane-free-tier"}};
  // The array, and the null further down, show that the params of this method are ignored.
  auto r = get_settings_paths("get_settings_paths", Json::array({1}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, expected);
  // Asking for the paths must not create config.json as a side effect.
  EXPECT_FALSE(fs::exists(pointer));

  fs::create_directories(home);
  std::ofstream(home / "settings.json") << "{}";
  // Sets both the access and the modification time. The 123999999 ns are cut to 123 ms, so the
  // stamp expected below is 1704067200 * 1000 + 123; rounding would give 124.
  struct timespec t[2] = {{1704067200, 123999999}, {1704067200, 123999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, (home / "settings.json").c_str(), t, 0), 0);
  auto stamped = get_settings_paths("get_settings_paths", nullptr);
  EXPECT_EQ((*stamped)["settingsMtime"], 1704067200123u);
  EXPECT_EQ((*stamped)["keysMtime"], nullptr);
}

TEST_F(SettingsMethodsTest, SetHomeDirTrimsKeepsOthersAndClears) {
  fs::path pointer = root_ / "config/Qelvane RPA/config.json";
  fs::create_directories(pointer.parent_path());
  std::ofstream(pointer) << R"({"other": 1, "homeDir": "/old"})";
  // The ends hold a space, a tab and a no-break space (U+00A0), all of which go, while the space
  // inside the name stays.
  auto r = set_home_dir({{"path", " \t/new home\u00a0 "}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["homeDir"], "/new home");
  EXPECT_EQ((*r)["settingsPath"], "/new home/settings.json");
  EXPECT_EQ(*read_json_file(pointer), (Json{{"homeDir", "/new home"}, {"other", 1}}));
  // Setting the home folder only writes the pointer; the folder itself is not made.
  EXPECT_FALSE(fs::exists("/new home"));

  std::string def = (root_ / "home/Desktop/qelvane").string();
  // Four requests that clear the pointer: an empty path, a blank one, one that is not a string,
  // and params that are null altogether.
  for (const Json& params :
       {Json{{"path", ""}}, Json{{"path", "   "}}, Json{{"path", 5}}, Json()}) {
    SCOPED_TRACE(params.dump());
    // Sets a folder first, so that each round has something to clear and cannot pass on the result
    // of the round before.
    ASSERT_TRUE(set_home_dir({{"path", "/again"}}).ok());
    auto cleared = set_home_dir(params);
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ((*cleared)["homeDir"], def);
    EXPECT_EQ(*read_json_file(pointer), (Json{{"other", 1}}));
  }

  // Malformed JSON in config.json is replaced rather than reported, so the file afterwards holds
  // nothing but the new pointer. The relative path is stored as given, not made absolute.
  std::ofstream(pointer, std::ios::trunc) << "{broken";
  ASSERT_TRUE(set_home_dir({{"path", "rel/dir"}}).ok());
  EXPECT_EQ(*read_json_file(pointer), (Json{{"homeDir", "rel/dir"}}));
}

TEST_F(SettingsMethodsTest, SetHomeDirReportsAWriteFailure) {
  // The data folder's place is taken by a file: nothing can be written there.
  std::ofstream(root_ / "config") << "";
  // Creating the data folder fails first, and that error is ignored. The one reported comes from
  // the write, which cannot create the parent folder either.
  auto r = set_home_dir({{"path", "/x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("settings_failed: cannot ")) << r.error();
}

TEST(ProbePort, AnswersOpenForAListenerAndFalseWhenClosed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one, and getsockname below reads it
  // back. A fixed port could be in use on the test machine.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept is needed: the system completes connections to a listening socket by itself.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Unsigned on purpose, since the probe refuses a Json number made from a signed int.
  unsigned port = ntohs(addr.sin_port);

  auto open = probe_port("probe_port", {{"port", port}});
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(*open, (Json{{"open", true}, {"port", port}}));
  // With the listener gone, the same port now refuses the connection, which must give an ordinary
  // answer and not an error.
  close(fd);
  auto closed = probe_port("probe_port", {{"port", port}});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, (Json{{"open", false}, {"port", port}}));

  // 0 and 65536 lie just outside the valid range, and 8080.0 is whole but stored as a
  // floating-point number. The null entry stands for params without any port key.
  for (const Json& bad :
       {Json(0u), Json(65536u), Json(-1), Json(80.5), Json(8080.0), Json("80"), Json()}) {
    SCOPED_TRACE(bad.dump());
    auto r = probe_port("probe_port", bad.is_null() ? Json() : Json{{"port", bad}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "probe_port: port missing");
  }
}

// Records the requests; refuses a new session when asked to (a caller that may not leave its
// session).
class FakeProcesses : public platform::Processes {
 public:
  bool refuse_session = false;
  // Kept in call order, so index 0 is the first attempt and index 1 the fallback.
  std::vector<platform::SpawnRequest> requests;
  platform::SysResult<pid_t> start_detached(const platform::SpawnRequest& req) override {
    requests.push_back(req);
    platform::SysResult<pid_t> r;
    // Only requests for a new session fail. The fallback, which asks for a process group instead,
    // gets through.
    if (refuse_session && req.new_session) {
      r.error = {"posix_spawn", EPERM};
    } else {
      // An arbitrary process id; launch_app_from only looks at whether the start succeeded.
      r.value = 4242;
    }
    return r;
  }
  // The launch code calls start_detached alone, so this and the remaining overrides merely satisfy
  // the interface.
  platform::SysResult<platform::CapturedRun> run_captured(const platform::SpawnRequest&,
                                                          size_t) override {
    return {};
  }
  std::optional<std::vector<platform::ProcessEntry>> snapshot() override { return std::nullopt; }
  std::string exe_path(pid_t) override { return ""; }
};

platform::SysResult<std::string> exe(std::string path) {
  platform::SysResult<std::string> r;
  r.value = std::move(path);
  return r;
}

TEST_F(SettingsMethodsTest, LaunchMergesThePortAndRefusesAnotherExecutable) {
  fs::path settings = root_ / "home/Desktop/qelvane/settings.json";
  // The third row has an invalid extensionPort beside a valid desktopAppPort. Nothing is written,
  // because a key that is present hides the other one even when its value is unusable.
  struct Case {
    Json params;
    Json written;  // null: settings.json not written
  } cases[] = {
      {{{"extensionPort", 50889u}}, {{"desktopAppPort", 50889u}, {"extensionPort", 50889u}}},
      {{{"desktopAppPort", 1u}}, {{"desktopAppPort", 1u}, {"extensionPort", 1u}}},
      {{{"extensionPort", "x"}, {"desktopAppPort", 50889u}}, nullptr},
      {{{"desktopAppPort", 70000u}}, nullptr},
      {{{"extensionPort", 8080.0}}, nullptr},
      {Json(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // Removed before each case, so a file found afterwards was written by that case.
    fs::remove(settings);
    FakeProcesses procs;
    // "plain-host" lacks the application's name prefix, so each case ends in a refusal with no
    // request recorded. The port is stored before that check, which is why some rows still expect
    // a file.
    auto r = launch_app_from(exe("/opt/other/plain-host"), c.params, procs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "not_available: the desktop app is not installed as the native host (this is the "
              "plain Nalvor host)");
    EXPECT_TRUE(procs.requests.empty());
    if (c.written.is_null()) {
      EXPECT_FALSE(fs::exists(settings));
    } else {
      auto written = read_json_file(settings);
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(*written, c.written);
    }
  }
  // The merge keeps what settings.json held.
  std::ofstream(settings, std::ios::trunc) << R"({"keep": true, "extensionPort": 1})";
  FakeProcesses procs;
  ASSERT_TRUE(launch_app_from(exe("/opt/qelvane"), {{"extensionPort", 2u}}, procs).ok());
  EXPECT_EQ(*read_json_file(settings),
            (Json{{"desktopAppPort", 2u}, {"extensionPort", 2u}, {"keep", true}}));

  // The test binary itself is not the application.
  HostContext ctx;
  ctx.processes = &procs;
  // Goes through launch_app, which looks up the path of the running test binary. The fake is in
  // the context, so a real process could not start even if the name check let it through.
  auto self = launch_app(Json::object(), ctx);
  ASSERT_FALSE(self.ok());
  EXPECT_TRUE(self.error().starts_with("not_available: ")) << self.error();
}

TEST_F(SettingsMethodsTest, LaunchFallsBackWhenANewSessionIsRefused) {
  FakeProcesses procs;
  procs.refuse_session = true;
  auto r = launch_app_from(exe("/opt/bin/qelvane"), {{"background", true}}, procs);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"breakaway", false},
                      {"launched", true},
                      {"path", "/opt/bin/qelvane"},
                      {"via", "spawn"}}));
  // One refused attempt and one fallback. The fallback must carry the same path and environment as
  // the first, as checked below.
  ASSERT_EQ(procs.requests.size(), 2u);
  EXPECT_TRUE(procs.requests[0].new_session);
  EXPECT_TRUE(procs.requests[1].new_group);
  EXPECT_EQ(procs.requests[1].argv, std::vector<std::string>{"/opt/bin/qelvane"});
  EXPECT_EQ(procs.requests[1].set_env,
            (std::vector<std::pair<std::string, std::string>>{{"QEL_APP_WINDOW", "minimized"}}));

  procs.requests.clear();
  procs.refuse_session = false;
  // The string "yes" is not a boolean, so it does not count as background and no window variable
  // is set.
  auto fg = launch_app_from(exe("/opt/bin/qelvane"), {{"background", "yes"}}, procs);
  ASSERT_TRUE(fg.ok());
  EXPECT_EQ((*fg)["breakaway"], true);
  EXPECT_TRUE(procs.requests.at(0).set_env.empty());

  // When the executable's path cannot be found out, the error comes back before the port or the
  // name is looked at.
  auto missing = launch_app_from(
      platform::SysResult<std::string>{std::nullopt, {"readlink", ENOENT}}, Json(), procs);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "launch_failed: No such file or directory (os error 2)");
}

TEST_F(SettingsMethodsTest, LaunchStartsADetachedChildWithNullStreams) {
  // A stand-in for the application: records its environment, streams and session.
  fs::path bin = root_ / "qelvane-stand-in";
  fs::path marker = root_ / "marker";
  // The script writes to a temporary name and then renames it, so the marker appears only once it
  // is complete and the wait below cannot read half of it.
  std::ofstream(bin)
      << "#!/bin/sh\n"
         "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
         "{ echo \"window=${QEL_APP_WINDOW-unset} args=$#\"\n"
         "  echo \"$fds\"\n"
         "  echo \"session=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"\n"
         "} > \"$QEL_TEST_MARKER.tmp\"; mv \"$QEL_TEST_MARKER.tmp\" \"$QEL_TEST_MARKER\"\n";
  fs::permissions(bin, fs::perms::owner_all);
  // Reaches the script by inheritance: the child gets this process's environment plus the
  // variables set in the request.
  setenv("QEL_TEST_MARKER", marker.c_str(), 1);
  // Differs from the window variable only in case. The script must still see "minimized", which
  // shows that the two names are kept apart.
  setenv("qel_app_window", "inherited", 1);
  auto r = launch_app_from(exe(bin.string()), {{"background", true}}, *platform::make_processes());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(
      *r,
      (Json{{"breakaway", true}, {"launched", true}, {"path", bin.string()}, {"via", "spawn"}}));
  std::vector<std::string> lines;
  // An attempt before the marker exists reads no lines and is repeated. Five lines are expected in
  // the end: the window setting, the three standard streams and the session.
  test::wait_until([&] {
    std::ifstream in(marker);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return !lines.empty();
  });
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "window=minimized args=0");
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "/dev/null");
  EXPECT_EQ(lines[3], "/dev/null");
  // Its own session: the session id is its own pid.
  auto session = lines[4].substr(8, lines[4].find(' ') - 8);
  // Field 6 of /proc/<pid>/stat is the session id. "session=" has 8 characters, so "session=812
  // pid=812" gives 812 from position 8 up to the space, and the rest must then read "pid=812".
  EXPECT_EQ("pid=" + session, lines[4].substr(lines[4].find(' ') + 1));
  // The fixture does not manage this variable, so it is removed here to keep it from later tests.
  unsetenv("qel_app_window");
}

}  // namespace
}  // namespace qel
