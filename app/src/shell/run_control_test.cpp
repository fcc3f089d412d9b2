// Play, Stop, opening, saving and the Files tab's click handling against a private HOME and a
// recording run starter.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include "config/macro_folder.h"
#include "config/private_home.h"
#include "selftest/gui_hooks.h"

namespace qel::shell {
namespace {

using Clock = std::chrono::steady_clock;

// One call of the run starter. The source shows whether the edited text or the text on disk was
// about to play.
struct Started {
  std::string name, source;
};

// Gives each test a window on a fresh state under a temporary home, with a run starter that
// records instead of running a macro. Tests then call the window's functions directly and read the
// outcome from started_, the run log, the editor and the current tab.
class RunControl : public test::TempHome {
 protected:
  void SetUp() override {
    // The temporary home has to be in place before the state is made and before macros_dir() is
    // asked for a path.
    TempHome::SetUp();
    state_ = make_app_state(default_settings(), std::nullopt);
    w_.state = state_;
    w_.run_starter = [this](const AppStateHandle&, const std::string& name,
                            const std::string& src) {
      // Records before answering, so a refused start also leaves an entry in started_. accept_ is
      // read at the time of the call, which lets a test change the answer after SetUp.
      started_.push_back({name, src});
      return accept_;
    };
  }
  // Joins kind and text so that one comparison checks both.
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    for (const auto& e : state_->run_log.get()) out.push_back(e.kind + ": " + e.text);
    return out;
  }
  // Replaces name, text and unsaved mark together, so nothing of the previous step's editor
  // remains.
  void editor(std::string name, std::string text, bool dirty = false) {
    state_->editor.set(EditorState{std::move(name), std::move(text), dirty});
  }
  std::filesystem::path macro(const std::string& rel, const std::string& text) {
    auto p = macros_dir() / rel;
    write(p, text);
    return p;
  }

  AppStateHandle state_;
  MainWindow w_;
  std::vector<Started> started_;
  bool accept_ = true;
};

// Follows the checks of start_run in their order: blank text, a run in progress, the route,
// unsaved changes, then a connected side panel. The steps share one window, so later counts of
// started_ include the single local run near the top.
TEST_F(RunControl, StartRunRefusalsAndRoutes) {
  // The name would be played locally, yet text made of blanks and line breaks is refused before
  // the route is looked at, so the tab stays on Files.
  editor("x.d.js", " \n\t\n");
  start_run(w_);
  EXPECT_EQ(log_texts().back(), "error: nothing to run — open a macro in the Files tab");
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(w_.current_tab, kFilesTab);

  // With no name and no directive the text is a local run, listed under the name "editor".
  editor("", "qel.log(1)");
  start_run(w_);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].name, "editor");
  EXPECT_EQ(started_[0].source, "qel.log(1)");
  EXPECT_EQ(w_.current_tab, kLogsTab);

  // A browser macro with unsaved changes is refused without a tab switch.
  w_.current_tab = kFilesTab;
  // The unsaved mark matters just on the browser route. A local run gets the editor's text itself,
  // whereas the browser reads the file and would play the older content.
  editor("Tools/check.js", "qel.log(1)", true);
  start_run(w_);
  EXPECT_EQ(
      log_texts().back(),
      "error: Tools/check.js has unsaved changes — Save first: the browser plays the file on disk");
  EXPECT_EQ(w_.current_tab, kFilesTab);

  // Clean, but no side panel connected: refused, and the Logs tab shows it.
  editor("Tools/check.js", "qel.log(1)", false);
  start_run(w_);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
  // rest of the long message is left unchecked.
  EXPECT_EQ(
      log_texts().back().rfind(
          "error: Tools/check.js is a browser macro, but no browser extension is connected", 0),
      0u);
  EXPECT_EQ(w_.current_tab, kLogsTab);
  // Still the one local run: the browser route does not go through the run starter.
  EXPECT_EQ(started_.size(), 1u);

  // With a side panel the extension plays it.
  state_->extension_peers.lock()->push_back(ExtensionPeer{"ext v1", 7, true});
  // The editor still holds the clean Tools/check.js from the step before, so the new peer is the
  // one thing that changed.
  start_run(w_);
  auto br = state_->browser_run.get();
  ASSERT_TRUE(br);
  EXPECT_EQ(br->macro_name, "Tools/check.js");
  // The id is that of the peer added above. stop_run later addresses its message by this id.
  EXPECT_EQ(br->connection_id, 7u);

  // A recorded browser run refuses the next Play.
  editor("a.d.js", "qel.log(2)");
  // The macro is a local one, but start_run checks for a browser run before it works out the
  // route, so both kinds are refused.
  start_run(w_);
  EXPECT_EQ(log_texts().back(), "error: a macro is already running");
  EXPECT_EQ(started_.size(), 1u);
}

// The same message can come from two places: from start_run's own check before the starter is
// asked, and from the branch taken when the starter answers false. The lease decides the wording
// in the second place only.
TEST_F(RunControl, RefusedRunStartNamesItsReason) {
  editor("a.d.js", "qel.log(1)");
  accept_ = false;
  state_->running_flag = true;
  start_run(w_);
  EXPECT_EQ(log_texts().back(), "error: a macro is already running");
  EXPECT_TRUE(started_.empty());  // refused before the run start is asked

  state_->running_flag = false;
  // The flag is off and no check holds the application, so start_run gets as far as the starter,
  // which answers false. With no better reason to give, the log names a running macro.
  start_run(w_);  // the run start itself refuses: a run won the race
  EXPECT_EQ(log_texts().back(), "error: a macro is already running");

  // An end time one hour ahead makes the lease count as alive. Together with the cleared running
  // flag this selects the other message.
  state_->visual_lease.lock()->until = Clock::now() + std::chrono::hours(1);
  start_run(w_);
  EXPECT_EQ(log_texts().back(),
            "error: a visual-compatibility check is using the application — wait for it to finish");
  // A local run that the starter refuses still brings up the Logs tab, where the reason stands.
  EXPECT_EQ(w_.current_tab, kLogsTab);
}

// The stop request for a local run is made in either case; the message to the browser comes on top
// of it when a browser run is recorded.
TEST_F(RunControl, StopRequestsAndTellsTheBrowser) {
  stop_run(*state_);
  EXPECT_TRUE(state_->stop_flag.load());
  EXPECT_EQ(stop_reason(*state_), "Stop button");
  EXPECT_EQ(log_texts().back(), "status: Stop requested");
  // Without a recorded browser run there is no connection to address, so nothing is queued.
  EXPECT_TRUE(state_->outbox.get().empty());

  // The 9 is the connection id, which the queued message has to carry.
  state_->browser_run.set(BrowserRun{"app-1", "web.js", 9});
  stop_run(*state_);
  auto out = state_->outbox.get();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].connection_id, 9u);
  EXPECT_EQ(out[0].message, Json({{"type", "stop"}}));
  EXPECT_EQ(log_texts().back(), "status: Stop sent to the browser");
}

TEST_F(RunControl, OpenMacroReadsOrLeavesTheEditorAlone) {
  macro("tools/a.d.js", "qel.log('a')");
  editor("old.d.js", "old text", true);
  // The file is read before the editor is locked and changed, so a failed read leaves name, text
  // and unsaved mark as they were.
  EXPECT_FALSE(open_macro_in_editor(*state_, "tools/missing.d.js"));
  EXPECT_EQ(state_->editor.get().text, "old text");
  EXPECT_TRUE(state_->editor.get().dirty);
  // Opening by this function replaces unsaved text without asking. Callers that must keep it go
  // through carry_out, which checks the mark first.
  EXPECT_TRUE(open_macro_in_editor(*state_, "tools/a.d.js"));
  auto ed = state_->editor.get();
  EXPECT_EQ(ed.name, "tools/a.d.js");
  EXPECT_EQ(ed.text, "qel.log('a')");
  EXPECT_FALSE(ed.dirty);
}

// Time is passed in as t0 plus an offset, so the 450 ms limit is tested to the millisecond without
// waiting.
TEST_F(RunControl, ClicksOpenThenSwitchOrPlayOnASecondClick) {
  macro("a.d.js", "qel.log('a')");
  macro("b.d.js", "qel.log('b')");
  Instant t0 = Clock::now();
  carry_out(w_, {MacroAction::kClicked, "a.d.js"}, t0);
  EXPECT_EQ(state_->editor.get().name, "a.d.js");
  ASSERT_TRUE(w_.last_row_click);
  // True means the click is still pending, as a second one could yet turn it into a double click.
  // At 450 ms the wait ends, the Macro tab is shown and the answer turns false.
  EXPECT_TRUE(complete_row_click(w_, t0 + std::chrono::milliseconds(449)));
  EXPECT_EQ(w_.current_tab, kFilesTab);
  EXPECT_FALSE(complete_row_click(w_, t0 + std::chrono::milliseconds(450)));
  EXPECT_EQ(w_.current_tab, kMacroTab);
  EXPECT_TRUE(w_.tab_changed);
  EXPECT_FALSE(w_.last_row_click);

  // A second click within 450 ms plays; the Files tab stays shown and no switch follows.
  w_.current_tab = kFilesTab;
  w_.tab_changed = false;
  // The expired click has been cleared above, so the next one counts as a first click.
  Instant t1 = t0 + std::chrono::seconds(5);
  carry_out(w_, {MacroAction::kClicked, "b.d.js"}, t1);
  // start_run switches to the Logs tab by itself; carry_out remembers the tab before the call and
  // puts it back. The pending click is cleared first, so complete_row_click has nothing left to
  // act on.
  carry_out(w_, {MacroAction::kClicked, "b.d.js"}, t1 + std::chrono::milliseconds(449));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].name, "b.d.js");
  EXPECT_EQ(w_.current_tab, kFilesTab);
  EXPECT_FALSE(w_.last_row_click);

  // A click on another row within 450 ms opens that row and restarts the wait.
  Instant t2 = t1 + std::chrono::seconds(5);
  carry_out(w_, {MacroAction::kClicked, "a.d.js"}, t2);
  // Only 100 ms apart, but the names differ, and a double click needs the same row twice.
  carry_out(w_, {MacroAction::kClicked, "b.d.js"}, t2 + std::chrono::milliseconds(100));
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(w_.last_row_click->first, "b.d.js");

  // A click on a file deleted since the scan changes nothing.
  auto pending = w_.last_row_click;
  // A failed open does not record a new click, so the wait for b.d.js goes on from its own time.
  carry_out(w_, {MacroAction::kClicked, "gone.d.js"}, t2 + std::chrono::milliseconds(200));
  EXPECT_EQ(w_.last_row_click, pending);
  EXPECT_EQ(state_->editor.get().name, "b.d.js");
}

// A click may load a file only over a clean editor. With unsaved text, another row is refused and
// the macro's own row is accepted without reading the file again.
TEST_F(RunControl, ClickKeepsUnsavedChanges) {
  macro("a.d.js", "qel.log('a')");
  macro("b.d.js", "qel.log('b')");
  ASSERT_TRUE(open_macro_in_editor(*state_, "a.d.js"));
  state_->editor.lock()->text = "edited";
  state_->editor.lock()->dirty = true;
  Instant t0 = Clock::now();
  carry_out(w_, {MacroAction::kClicked, "b.d.js"}, t0);
  auto ed = state_->editor.get();
  EXPECT_EQ(ed.name, "a.d.js");
  EXPECT_EQ(ed.text, "edited");
  EXPECT_TRUE(ed.dirty);
  EXPECT_EQ(log_texts().back(), "error: a.d.js has unsaved changes — Save first");
  // A refused click must not stay pending, or the Macro tab would come up 450 ms later with a
  // macro the user did not click.
  EXPECT_FALSE(w_.last_row_click);

  // Its own row keeps the edits and still plays them on a double click.
  carry_out(w_, {MacroAction::kClicked, "a.d.js"}, t0);
  // The first click left the edits in place and was recorded, so the second one plays "edited" and
  // not the file's text.
  carry_out(w_, {MacroAction::kClicked, "a.d.js"}, t0 + std::chrono::milliseconds(200));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].source, "edited");
}

// The context menu's Play and Open treat unsaved text as a click on a row does.
TEST_F(RunControl, MenuActionsKeepUnsavedChanges) {
  macro("a.d.js", "qel.log('a')");
  macro("b.d.js", "qel.log('b')");
  // Covers both menu actions on another row and on the macro's own row; plays tells whether the
  // run starter is expected to be called.
  struct Case {
    MacroAction action;
    std::string row;
    bool plays;
  } cases[] = {
      {MacroAction::kPlay, "b.d.js", false},
      {MacroAction::kOpenInMacroTab, "b.d.js", false},
      {MacroAction::kPlay, "a.d.js", true},  // its own row plays the edited text
      {MacroAction::kOpenInMacroTab, "a.d.js", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row + (c.action == MacroAction::kPlay ? " play" : " open"));
    started_.clear();
    // Loads a.d.js again over what the previous case left, then marks it edited, so each case
    // begins from the same state.
    ASSERT_TRUE(open_macro_in_editor(*state_, "a.d.js"));
    state_->editor.lock()->text = "edited";
    state_->editor.lock()->dirty = true;
    w_.current_tab = kFilesTab;
    carry_out(w_, {c.action, c.row}, Clock::now());
    auto ed = state_->editor.get();
    EXPECT_EQ(ed.name, "a.d.js");
    EXPECT_EQ(ed.text, "edited");
    EXPECT_TRUE(ed.dirty);
    if (c.row != "a.d.js") {
      EXPECT_EQ(log_texts().back(), "error: a.d.js has unsaved changes — Save first");
      EXPECT_EQ(w_.current_tab, kFilesTab);
    }
    // Stops the test on a wrong count, since the next check reads started_[0].
    ASSERT_EQ(started_.size(), c.plays ? 1u : 0u);
    if (c.plays) {
      EXPECT_EQ(started_[0].source, "edited");
    }
    if (c.action == MacroAction::kOpenInMacroTab && c.row == "a.d.js") {
      EXPECT_EQ(w_.current_tab, kMacroTab);
    }
  }
}

// A click pending from before a menu action would switch the tab later on its own. Play and Open
// clear it, while showing the folder changes neither editor nor tab and leaves the click to run
// its course.
TEST_F(RunControl, MenuActionsClearAPendingClickExceptShowInFolder) {
  macro("a.d.js", "qel.log('a')");
  std::vector<std::filesystem::path> shown;
  // With this hook set, carry_out calls it directly instead of starting a detached thread, so the
  // log line is there when the call returns. The returned text stands for a failure; nullopt would
  // mean success.
  w_.show_in_folder = [&](const std::filesystem::path& p) -> std::optional<std::string> {
    shown.push_back(p);
    return std::string("xdg-open: not found");
  };
  Instant t0 = Clock::now();
  carry_out(w_, {MacroAction::kClicked, "a.d.js"}, t0);
  carry_out(w_, {MacroAction::kShowInFolder, "a.d.js"}, t0);
  // Still pending, so complete_row_click would go on to show the Macro tab.
  EXPECT_TRUE(w_.last_row_click);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], *resolve_macro_path("a.d.js"));
  EXPECT_EQ(log_texts().back(), "error: could not show a.d.js in its folder: xdg-open: not found");

  carry_out(w_, {MacroAction::kOpenInMacroTab, "a.d.js"}, t0);
  EXPECT_FALSE(w_.last_row_click);
  EXPECT_EQ(w_.current_tab, kMacroTab);

  w_.current_tab = kFilesTab;
  // The open fails because the file does not exist, and the tab is switched only after a
  // successful open.
  carry_out(w_, {MacroAction::kOpenInMacroTab, "deleted.d.js"}, t0);
  EXPECT_EQ(w_.current_tab, kFilesTab);

  // The editor is clean, so the file is read again before the run starts.
  carry_out(w_, {MacroAction::kPlay, "a.d.js"}, t0);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].name, "a.d.js");
}

// The Macro tab's Save of a macro that is a link inside the folder writes the file the link
// names: the link stays, and opening either name shows the saved text.
TEST_F(RunControl, SaveOfALinkedMacroWritesTheFileItNames) {
  namespace fs = std::filesystem;
  auto real = macro("shared/real.d.js", "old");
  // A relative link target is resolved from the folder that holds the link, here the macro folder.
  fs::create_symlink("shared/real.d.js", macros_dir() / "alias.d.js");
  editor("alias.d.js", "saved through the link", true);
  // The save replaces its target by a rename. Done on the link's own path, that would turn the
  // link into a plain file and leave real.d.js with the old text, so the link is followed first.
  save_macro(w_);
  EXPECT_EQ(log_texts().back(), "info: saved alias.d.js");
  EXPECT_TRUE(fs::is_symlink(macros_dir() / "alias.d.js"));
  EXPECT_EQ(read(real), "saved through the link");
  EXPECT_FALSE(state_->editor.get().dirty);

  // A link turned to a file outside the folder is refused and the outside file kept.
  auto outside = home_ / "outside.d.js";
  write(outside, "outside");
  fs::remove(macros_dir() / "alias.d.js");
  fs::create_symlink(outside, macros_dir() / "alias.d.js");
  editor("alias.d.js", "must not leave", true);
  // The refusal comes while the target is being worked out, before anything is written, and the
  // unsaved mark stays on.
  save_macro(w_);
  EXPECT_EQ(log_texts().back(),
            "error: save failed: macro name refused: alias.d.js leads outside the macro folder");
  EXPECT_EQ(read(outside), "outside");
  EXPECT_TRUE(state_->editor.get().dirty);
}

TEST_F(RunControl, SaveWritesThroughARenameAndReportsFailures) {
  // No name: saved as Untitled.js in the macro folder.
  editor("", "one", true);
  // The name is filled in before the path is worked out, so the editor and the log both show
  // Untitled.js afterwards.
  save_macro(w_);
  EXPECT_EQ(read(macros_dir() / "Untitled.js"), "one");
  EXPECT_EQ(state_->editor.get().name, "Untitled.js");
  EXPECT_FALSE(state_->editor.get().dirty);
  EXPECT_EQ(log_texts().back(), "info: saved Untitled.js");

  // Missing sub-folders are created; ".." never leaves the folder.
  editor("new/deeper/m.d.js", "two", true);
  save_macro(w_);
  EXPECT_EQ(read(macros_dir() / "new" / "deeper" / "m.d.js"), "two");
  // The leading ".." parts are dropped instead of being followed, so the file lands directly in
  // the macro folder.
  editor("../../escape.d.js", "three", true);
  save_macro(w_);
  EXPECT_EQ(read(macros_dir() / "escape.d.js"), "three");
  EXPECT_FALSE(std::filesystem::exists(macros_dir().parent_path() / "escape.d.js"));

  // A save that fails part-way (here: the file size limit) leaves the old file whole and the
  // unsaved mark on; the limit holds for root too.
  auto target = macros_dir() / "keep.d.js";
  write(target, "original");
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write fails with EFBIG instead and the save can report it.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Lowers the soft limit alone. The hard limit stays, so an ordinary user may raise the soft one
  // again after the save.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The text has 35 bytes against a limit of 4, so it cannot be written in full.
  editor("keep.d.js", "a replacement longer than the limit", true);
  save_macro(w_);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read(target), "original");
  EXPECT_TRUE(state_->editor.get().dirty);
  // The message holds the failed call and the system's error text; "write" shows that the save
  // broke off before the rename.
  EXPECT_EQ(log_texts().back().rfind("error: save failed: write: File too large", 0), 0u)
      << log_texts().back();
  size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(macros_dir())) {
    // Counts hidden files named after the target, which would be unfinished copies left beside it.
    leftovers += e.path().filename().string().rfind(".keep.d.js.", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(leftovers, 0u);

  // A target that is a folder cannot be replaced.
  std::filesystem::create_directories(macros_dir() / "folder.d.js");
  editor("folder.d.js", "x", true);
  // A folder the user may write to passes the access check, so the failure comes from the last
  // step: a file cannot be renamed over a folder.
  save_macro(w_);
  EXPECT_EQ(log_texts().back().rfind("error: save failed: rename: ", 0), 0u) << log_texts().back();
  EXPECT_TRUE(std::filesystem::is_directory(macros_dir() / "folder.d.js"));

  // A read-only file is not replaced behind its mode (root may write anything).
  ASSERT_EQ(::chmod(target.c_str(), 0400), 0);
  editor("keep.d.js", "replacement", true);
  save_macro(w_);
  // For root, access() reports the read-only file as writable and the save goes ahead, so the
  // outcome is checked for other users only.
  if (::geteuid() != 0) {
    EXPECT_EQ(read(target), "original");
    // No call name precedes the error text, which shows that the refusal came from the access
    // check and not from a started write.
    EXPECT_EQ(log_texts().back().rfind("error: save failed: Permission denied", 0), 0u);
  }
  // The new file is in the list at once.
  bool listed = false;
  // save_macro scans the folder after every attempt, a failed one included, so the list is current
  // although the last saves were refused.
  for (const auto& e : w_.macro_entries) listed = listed || e.name == "new/deeper/m.d.js";
  EXPECT_TRUE(listed);
}

TEST_F(RunControl, DemoMacrosAreWrittenKeptRenamedAndBackedUp) {
  auto dir = demo_macros_dir();
  // The result counts the demo files written: eight into an empty folder, none when the contents
  // already match.
  EXPECT_EQ(write_demo_macros(dir), 8);
  EXPECT_EQ(write_demo_macros(dir), 0);  // unchanged files are left alone

  // CR LF against LF only: neither backed up nor rewritten.
  auto f = dir / "Finder Demo.d.js";
  std::string text = read(f), crlf;
  // Turns each LF into CR LF, as an editor that changes line endings would. Such a file has to
  // count as unchanged, or it would be backed up for no real edit.
  for (char c : text) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  write(f, crlf);
  EXPECT_EQ(write_demo_macros(dir), 0);
  EXPECT_EQ(read(f), crlf);
  EXPECT_FALSE(std::filesystem::exists(dir / "Finder Demo.d.js.bak"));

  // An edited demo is backed up, then rewritten.
  write(f, "my edit");
  // One file is rewritten; the backup is not counted.
  EXPECT_EQ(write_demo_macros(dir), 1);
  EXPECT_EQ(read(dir / "Finder Demo.d.js.bak"), "my edit");
  EXPECT_EQ(read(f), text);

  // Earlier names move to the current ones only when the current one is missing.
  std::filesystem::remove(dir / "Play Chrome Dino Game.d.js");
  write(dir / "dino.d.js", "old dino");
  // The old file first takes the current name. Its content then differs from the demo, so it is
  // handled like an edited one: kept as .bak and replaced, which gives the count of 1.
  EXPECT_EQ(write_demo_macros(dir), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "dino.d.js"));
  EXPECT_EQ(read(dir / "Play Chrome Dino Game.d.js.bak"), "old dino");
  write(dir / "dino.d.js", "old dino");
  // The current name exists by now, so the old file is neither moved nor counted.
  EXPECT_EQ(write_demo_macros(dir), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "dino.d.js"));
  write(dir / "dino_wayland.d.js", "wayland");
  write_demo_macros(dir);
  // Here the moved file keeps its content under the new name and is not replaced by a demo text.
  EXPECT_EQ(read(dir / "Play Chrome Dino Game (Wayland).d.js"), "wayland");
}

}  // namespace
}  // namespace qel::shell

namespace qel::shell {
namespace {

// Builds whole windows with app_new and checks what the arguments, the environment and a stored
// measurement lead to. The window's hooks are swapped for recorders, so no real self-test runs;
// published_ and self_tests_started_ add up over all windows a test creates.
class Construction : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    auto& hooks = window_gui_hooks();
    // Copied before the two hooks are replaced, since hooks refers to the shared object itself and
    // not to a copy.
    saved_ = hooks;
    hooks.publish_measurement = [this](AppState&, const Json& v) { published_.push_back(v); };
    hooks.start_first_self_test = [this](const AppStateHandle&) { ++self_tests_started_; };
  }
  void TearDown() override {
    // The recorders hold a pointer to this fixture, so they must be gone before it is destroyed.
    window_gui_hooks() = saved_;
    test::TempHome::TearDown();
  }
  // The presence of selftest.json is what makes a machine count as measured, even when its content
  // cannot be read.
  void mark_measured(const std::string& text = R"({"capture_fps": 44.0, "os": "linux"})") {
    write(data_dir() / "selftest.json", text);
  }
  // Compares the whole text and leaves the kind aside, and finds the line wherever it stands in
  // the log.
  static bool logged(const AppState& s, const std::string& text) {
    for (const auto& e : s.run_log.get()) {
      if (e.text == text) return true;
    }
    return false;
  }

  // Records the names of the runs the window starts.
  RunStarter starter = [this](const AppStateHandle&, const std::string& name, const std::string&) {
    started.push_back(name);
    return true;
  };
  // Declared after the starter that fills it; the lambda reaches it through this, and not before a
  // run starts.
  std::vector<std::string> started;
  WindowGuiHooks saved_;
  std::vector<Json> published_;
  int self_tests_started_ = 0;
};

constexpr const char* kFirstStartLine =
    "first start on this machine: running the capture/input self-test in 2 s (Settings > Self-test "
    "to repeat)";

TEST_F(Construction, FirstStartMeasuresAndDefersTheNamedRun) {
  auto state = make_app_state(default_settings(), std::nullopt);
  // A value inherited from the surrounding environment could change how the window starts.
  unsetenv("QEL_APP_WINDOW");
  auto file = home_ / "game.d.js";
  write(file, "qel.log(1)");
  // The first string takes the place of the program name, as in argv. The macro lies outside the
  // macro folder, and the editor shows its file name without the path.
  auto w = app_new(state, {"qelvane", "--run", file.string()}, starter);
  EXPECT_TRUE(logged(*state, kFirstStartLine));
  EXPECT_TRUE(logged(*state, "--run game.d.js: starts after the self-test"));
  EXPECT_TRUE(started.empty()) << "the run waits for the self-test";
  EXPECT_TRUE(w->deferred_run_since.has_value());
  EXPECT_EQ(state->editor.get().name, "game.d.js");
  EXPECT_EQ(self_tests_started_, 1);
  // There is no stored measurement in a fresh home, so nothing is published and none is
  // remembered.
  EXPECT_TRUE(published_.empty());
  EXPECT_FALSE(state->self_test.lock()->last_measurement.has_value());
}

// The first-start self-test claims its slot, chooses its beacon colour, then measures: the named
// run waits through all of it, and starts once, after it.
TEST_F(Construction, TheDeferredRunWaitsUntilNoSelfTestHoldsTheMachine) {
  auto state = make_app_state(default_settings(), std::nullopt);
  auto file = home_ / "game.d.js";
  write(file, "qel.log(1)");
  // The hook merely counts the request, so no real test touches the self_test flags and the cases
  // below can set them by hand.
  auto w = app_new(state, {"qelvane", "--run", file.string()}, starter);
  ASSERT_TRUE(w->deferred_run_since.has_value());
  // Later times are offsets from the window's own start of waiting, so no case has to sleep.
  const Instant since = *w->deferred_run_since;
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool claimed, measuring;
    int after_ms;
  };
  // In the first two cases the time is far past 3 s and just the flags hold the run back. In the
  // third the flags are clear and 2000 ms is too early.
  for (const Case& c : {Case{"claimed, choosing the beacon colour", true, false, 5000},
                        Case{"measuring", true, true, 60000},
                        Case{"done, within the first 3 s", false, false, 2000}}) {
    SCOPED_TRACE(c.what);
    {
      // The lock is given back at the end of this block because start_deferred_run_when_due takes
      // it as well.
      auto st = state->self_test.lock();
      st->claimed = c.claimed;
      st->measuring = c.measuring;
    }
    EXPECT_TRUE(start_deferred_run_when_due(*w, since + milliseconds(c.after_ms)));
    EXPECT_TRUE(started.empty());
  }
  {
    auto st = state->self_test.lock();
    st->claimed = st->measuring = false;
  }
  // Both conditions are met: no flag is set and 3500 ms is more than 3 s. False means that nothing
  // is left to wait for.
  EXPECT_FALSE(start_deferred_run_when_due(*w, since + milliseconds(3500)));
  EXPECT_EQ(started, std::vector<std::string>{"game.d.js"});
  EXPECT_FALSE(w->deferred_run_since.has_value());
  // The waiting time was cleared before the run started, so a further call returns at once.
  EXPECT_FALSE(start_deferred_run_when_due(*w, since + milliseconds(4000)));
  EXPECT_EQ(started.size(), 1u) << "the run started twice";
}

TEST_F(Construction, StoredMeasurementIsPublishedAndOnlySelftestRepeatsIt) {
  mark_measured();
  auto state = make_app_state(default_settings(), std::nullopt);
  auto w = app_new(state, {"qelvane"}, starter);
  Json stored = {{"capture_fps", 44.0}, {"os", "linux"}};
  // Published exactly once, with the values parsed from the file.
  EXPECT_EQ(published_, std::vector<Json>{stored});
  EXPECT_EQ(state->self_test.lock()->last_measurement, std::optional<Json>(stored));
  EXPECT_FALSE(logged(*state, kFirstStartLine));
  EXPECT_EQ(self_tests_started_, 0);

  // "--selftest" measures again, without the first-start line; a named run waits for it.
  auto state2 = make_app_state(default_settings(), std::nullopt);
  auto file = home_ / "game.d.js";
  write(file, "qel.log(1)");
  // The stored file is still there, so it is the argument that asks for the new measurement, and
  // the named run is put off just as on a first start.
  auto w2 = app_new(state2, {"qelvane", "--selftest", "--run", file.string()}, starter);
  EXPECT_EQ(self_tests_started_, 1);
  EXPECT_FALSE(logged(*state2, kFirstStartLine));
  EXPECT_TRUE(w2->deferred_run_since.has_value());
  EXPECT_TRUE(started.empty());

  // An unreadable measurement file is passed over, yet the machine counts as measured.
  mark_measured("{not json");
  auto state3 = make_app_state(default_settings(), std::nullopt);
  // The windows above have published the stored values, so the list is emptied to show what the
  // third window adds.
  published_.clear();
  auto w3 = app_new(state3, {"qelvane"}, starter);
  EXPECT_TRUE(published_.empty());
  EXPECT_FALSE(state3->self_test.lock()->last_measurement.has_value());
  EXPECT_FALSE(logged(*state3, kFirstStartLine));
  // The one start counted here belongs to the "--selftest" window.
  EXPECT_EQ(self_tests_started_, 1);
}

TEST_F(Construction, RunArgumentLoadsAndStartsOrLogsTheFailure) {
  mark_measured();
  auto state = make_app_state(default_settings(), std::nullopt);
  unsetenv("QEL_APP_WINDOW");
  // Of two "--run" arguments the first is taken: its failure is the last line in the log, and the
  // second name is not tried in its place.
  auto w =
      app_new(state, {"qelvane", "--run", "/nonexistent/x.d.js", "--run", "other.d.js"}, starter);
  EXPECT_TRUE(started.empty());
  auto log = state->run_log.get();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, "error");
  EXPECT_EQ(log.back().text.rfind("--run /nonexistent/x.d.js: No such file or directory", 0), 0u)
      << log.back().text;
  // The file could not be read, so the editor stays empty and no run brings up the Logs tab.
  EXPECT_EQ(state->editor.get().name, "");
  EXPECT_EQ(w->current_tab, kFilesTab);
  EXPECT_FALSE(w->show_targets);
  EXPECT_EQ(w->minimize_countdown, 0);
  EXPECT_EQ(state->run_vars.get().at("!FRAME_MS"), Json(16.67));
  EXPECT_EQ(w->click_targets.size(), 5u);

  auto file = home_ / "game.d.js";
  write(file, "qel.log(1)");
  // The blanks and the capital letter are deliberate: the value is still understood and the
  // countdown begins at 3, where it was 0 without the variable.
  setenv("QEL_APP_WINDOW", " Minimized ", 1);
  auto w2 = app_new(state, {"qelvane", "--targets", "--run", file.string()}, starter);
  unsetenv("QEL_APP_WINDOW");
  // The machine counts as measured, so the run starts inside app_new and is recorded by the time
  // it returns.
  ASSERT_EQ(started, std::vector<std::string>{"game.d.js"});
  EXPECT_EQ(state->editor.get().text, "qel.log(1)");
  EXPECT_EQ(w2->current_tab, kLogsTab);
  EXPECT_TRUE(w2->show_targets);
  EXPECT_EQ(w2->minimize_countdown, 3);
  // The demo macros are listed at once.
  EXPECT_FALSE(w2->macro_entries.empty());
}

}  // namespace
}  // namespace qel::shell
