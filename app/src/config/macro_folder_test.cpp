/*
 * Exercises the macro folder from end to end: which folder is in use, how a macro name becomes a
 * path inside it, how a macro is written, cleaned up after, listed, sorted and classed as desktop
 * or browser. The fixture points HOME at a temporary folder, and the tests build real files, links
 * and a FIFO there before calling the functions. The folder override is state shared by the whole
 * process, so the fixture clears it before and after each test. The sort and directive tests work
 * on plain strings and need no folder.
 */
#include "config/macro_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <future>
#include <thread>

#include "config/private_home.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class MacroFolder : public test::TempHome {
 protected:
  // Spelled out from the home folder instead of asking macros_dir(), so the tests have an
  // independent value to compare with. It creates nothing; tests that need the folder make it
  // themselves or through write().
  fs::path root() const { return app_home() / "macros"; }
};

TEST_F(MacroFolder, DefaultOverrideAndBlankOverride) {
  EXPECT_EQ(macros_dir(), root());
  EXPECT_TRUE(fs::is_directory(root()));
  // An override of nothing but white space counts as no override, so the default folder is still
  // the answer.
  set_macros_dir_override(" \t ");
  EXPECT_EQ(macros_dir(), root());
  // The spaces in front and the line break behind are trimmed off, as a path pasted into a
  // settings field may carry them.
  set_macros_dir_override("  " + (home_ / "mine").string() + "\n");
  EXPECT_EQ(macros_dir(), home_ / "mine");
  // The test never makes this folder itself, so the calls above must have created it.
  EXPECT_TRUE(fs::is_directory(home_ / "mine"));
  EXPECT_EQ(demo_macros_dir(),
            home_ / "mine" / "Demo and QA Test Scripts" / "Desktop App (high speed)");
  // The demo folder is only named: asking for its path must not leave an empty folder among the
  // user's macros.
  EXPECT_FALSE(fs::exists(demo_macros_dir()));
}

TEST_F(MacroFolder, DataFolders) {
  fs::path data = home_ / ".config" / "Qelvane RPA";
  EXPECT_EQ(data_dir(), data);
  EXPECT_TRUE(fs::is_directory(data / "files"));
  // With the whole tree gone, files_dir() has to create it again; it may not rely on data_dir()
  // having done so earlier.
  fs::remove_all(data);
  EXPECT_EQ(files_dir(), data / "files");
  EXPECT_TRUE(fs::is_directory(data / "files"));
}

TEST_F(MacroFolder, ResolveStaysInsideTheFolder) {
  struct Case {
    const char* name;
    fs::path want;  // relative to the macro folder
  };
  // Backslashes separate like slashes, and "." and ".." parts are dropped, not applied:
  // "a/../b.js" gives a/b.js, not b.js. A drive prefix goes only when a separator follows the
  // colon, so "C:/Windows/x.js" loses "C:" while "D:x.js" stays a plain file name. Other colons
  // are kept, since they are legal in file names here.
  const Case cases[] = {
      {"a/../b.js", "a/b.js"},
      {"..\\..\\x.js", "x.js"},
      {"C:/Windows/x.js", "Windows/x.js"},
      {"/etc/passwd", "etc/passwd"},
      {"./a//b\\.\\c.d.js", "a/b/c.d.js"},
      {"c:\\x.d.js", "x.d.js"},
      {"file.js:stream", "file.js:stream"},
      {"Login: step 1.d.js", "Login: step 1.d.js"},
      {"a.js/b:c.js", "a.js/b:c.js"},
      {"D:x.js", "D:x.js"},
      {"::", "::"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = resolve_macro_path(c.name);
    ASSERT_TRUE(p.ok()) << p.error();
    // Appending an empty path would add a trailing slash, and root() with that slash does not
    // compare equal to root(); the empty name therefore needs its own branch.
    EXPECT_EQ(*p, c.want.empty() ? root() : root() / c.want);
  }
}

TEST_F(MacroFolder, ResolveRefusesLinksOutOfTheFolderAndNul) {
  fs::create_directories(root());
  fs::create_directories(home_ / "outside");
  write(home_ / "outside" / "secret.js", "x");
  fs::create_directory_symlink(home_ / "outside", root() / "out");
  fs::create_symlink(home_ / "outside" / "secret.js", root() / "s.js");
  fs::create_directories(root() / "in");
  fs::create_directory_symlink(root() / "in", root() / "alias");

  // "out/new.js" does not exist yet, so the refusal has to come from the linked folder above it,
  // not from the file. Plain "out" shows that the link itself is refused too.
  for (const char* name : {"out/secret.js", "out/new.js", "s.js", "out"}) {
    SCOPED_TRACE(name);
    auto p = resolve_macro_path(name);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().find("outside the macro folder"), std::string::npos) << p.error();
  }
  // The explicit length of 13 carries the bytes after the NUL into the view; built from the bare
  // literal it would end at "a" and the case would test nothing.
  auto nul = resolve_macro_path(std::string_view("a\0/../../x.js", 13));
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.error().find("NUL"), std::string::npos);

  auto inside = resolve_macro_path("alias/x.js");
  ASSERT_TRUE(inside.ok()) << inside.error();
  // The answer keeps the name as given, with "alias" in it. The link is followed to judge where it
  // leads, not to rewrite the path.
  EXPECT_EQ(*inside, root() / "alias" / "x.js");
}

// A link whose target does not exist yet leads where it points once something is written through
// it, so it is judged by that target like any other link.
TEST_F(MacroFolder, ResolveJudgesDanglingLinksByWhereTheyPoint) {
  fs::create_directories(root() / "sub");
  fs::create_directories(home_ / "outside");
  struct Case {
    const char* link;  // in the macro folder
    fs::path target;   // relative targets are read from the link's folder
    const char* name;  // the macro name given
    bool inside;
  };
  // Relative targets start at the folder holding the link. From macros, "../../outside/rel.js"
  // climbs past qelvane to Desktop and ends at Desktop/outside/rel.js, which is not under macros;
  // the link in sub needs one more ".." to get there. For "gone/x.js" and "dangling-in/x.js" the
  // missing target is a folder in the middle of the name.
  const Case cases[] = {
      {"dl.js", home_ / "outside" / "new.js", "dl.js", false},
      {"rel.js", "../../outside/rel.js", "rel.js", false},
      {"sub/up.js", "../../../outside/up.js", "sub/up.js", false},
      {"gone", home_ / "nowhere", "gone/x.js", false},
      {"chain.js", "dl.js", "chain.js", false},  // a link to the dangling link above
      {"here.js", "sub/later.js", "here.js", true},
      {"dangling-in", "sub/not-yet", "dangling-in/x.js", true},
  };
  for (const Case& c : cases) fs::create_symlink(c.target, root() / c.link);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = resolve_macro_path(c.name);
    if (c.inside) {
      ASSERT_TRUE(p.ok()) << p.error();
    } else {
      ASSERT_FALSE(p.ok()) << *p;
      EXPECT_NE(p.error().find("leads outside the macro folder"), std::string::npos) << p.error();
    }
  }
  // Two links that name each other have no end to judge. Following them must stop with a refusal
  // instead of going round forever.
  fs::create_symlink("loop-b.js", root() / "loop-a.js");
  fs::create_symlink("loop-a.js", root() / "loop-b.js");
  auto loop = resolve_macro_path("loop-a.js");
  ASSERT_FALSE(loop.ok());
  // rfind with position 0 is a starts-with test; only the prefix is held fixed, the reason after
  // it may vary.
  EXPECT_EQ(loop.error().rfind("macro name refused: ", 0), 0u) << loop.error();
}

// A line break or another control character in a name is refused, wherever it stands.
TEST_F(MacroFolder, ResolveRefusesControlCharacters) {
  write(root() / "inside.js", "x");
  // Breaks at either end matter most: if the name were trimmed before the check, "inside.js\n"
  // would quietly become the existing inside.js.
  for (const char* name : {"inside.js\n", "inside\n", "\ninside.js", "in\rside.js", "a\tb.js",
                           "x\x1b[2J.js", "del\x7f.js"}) {
    SCOPED_TRACE(name);
    auto p = resolve_macro_path(name);
    ASSERT_FALSE(p.ok()) << *p;
    EXPECT_EQ(p.error(), "macro name refused: it holds a control character");
    // The check on its own must agree with the resolver, so a caller can ask for the refusal
    // before it has any path.
    EXPECT_TRUE(macro_name_refusal(name).has_value());
  }
  // Spaces around or within a name are no control characters, and neither are the bytes above 0x7F
  // that make up the UTF-8 "é".
  for (const char* name : {"inside.js", " inside.js ", "caf\xC3\xA9.js", "a b/c.d.js"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(macro_name_refusal(name).has_value());
    EXPECT_TRUE(resolve_macro_path(name).ok());
  }
}

// A macro write never cuts the old file in place: an open reader keeps the old text whole, the
// new text arrives whole, and nothing is left beside it.
TEST_F(MacroFolder, WriteMacroFileReplacesTheFileWhole) {
  // 3 MiB is far more than a stream buffers, so the reader opened next cannot already hold the old
  // text when the write happens. The new text is shorter, so a file cut in place would show up as
  // a short or mixed read.
  write(root() / "big.js", std::string(3 << 20, 'o'));
  std::ifstream held(root() / "big.js", std::ios::binary);
  const std::string fresh(2 << 20, 'n');
  ASSERT_TRUE(write_macro_file(root() / "big.js", fresh).ok());
  std::string old((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old.size(), size_t(3 << 20));
  EXPECT_EQ(old.find_first_not_of('o'), std::string::npos);
  std::ifstream now(root() / "big.js", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, fresh);
  // Counts what is not a folder; a single entry means big.js alone, with no temporary file left
  // behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root())) entries += !e.is_directory();
  EXPECT_EQ(entries, 1u);
  // The write does not make missing parent folders: it fails with ENOENT, which is 2 on Linux, and
  // passes the number on in its message.
  auto missing = write_macro_file(root() / "no-such-folder" / "x.js", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// A macro that is a symbolic link inside the folder (one macro under two names, or in two
// sub-folders) is written through the link: the link stays a link, the file it names gets the
// text, and both names read the same. A link whose end lies outside the folder, also one turned
// there after its name was resolved, is refused and nothing outside changes.
TEST_F(MacroFolder, WritesThroughALinkInsideTheFolder) {
  const fs::path outside = home_ / "outside.js";
  struct Case {
    const char* what;
    const char* name;                                        // the macro written
    std::vector<std::pair<const char*, const char*>> links;  // link name, its target text
    const char* lands;  // where the text must arrive, relative to root()
  } cases[] = {
      {"an absolute link beside its file", "alias.js", {{"alias.js", "ABS:real.js"}}, "real.js"},
      {"a relative link into a sub-folder",
       "alias.js",
       {{"alias.js", "sub/real.js"}},
       "sub/real.js"},
      {"a link in a sub-folder to the folder above",
       "sub/alias.js",
       {{"sub/alias.js", "../real.js"}},
       "real.js"},
      {"a chain of two links", "a.js", {{"a.js", "b.js"}, {"b.js", "real.js"}}, "real.js"},
      {"a link to a file not made yet", "alias.js", {{"alias.js", "later.js"}}, "later.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, since several of them reuse the name alias.js and
    // creating a link fails when the name is taken.
    fs::remove_all(root());
    fs::create_directories(root() / "sub");
    write(root() / "real.js", "old");
    write(root() / "sub" / "real.js", "old");
    for (const auto& [link, target] : c.links) {
      std::string t = target;
      // "ABS:" is this table's own mark for a target that must be absolute: "ABS:real.js" becomes
      // root() / "real.js" once the four marker characters are cut off. Other targets go into the
      // link as they stand.
      fs::path to = t.rfind("ABS:", 0) == 0 ? root() / t.substr(4) : fs::path(t);
      fs::create_symlink(to, root() / link);
    }
    auto path = resolve_macro_path(c.name);
    ASSERT_TRUE(path.ok()) << path.error();
    auto written = write_macro_file(*path, "new");
    ASSERT_TRUE(written.ok()) << written.error();
    // is_symlink() looks at the entry without following it. Had the write put a new file over the
    // link, the name would read "new" here while the file it used to lead to kept "old".
    EXPECT_TRUE(fs::is_symlink(root() / c.name)) << "the link stays a link";
    EXPECT_EQ(read(root() / c.lands), "new");
    EXPECT_EQ(read(root() / c.name), "new");
  }

  // Turned outside between the resolve and the write: refused, the outside file untouched.
  fs::remove_all(root());
  fs::create_directories(root());
  write(root() / "real.js", "old");
  write(outside, "outside");
  fs::create_symlink(root() / "real.js", root() / "turned.js");
  auto path = resolve_macro_path("turned.js");
  ASSERT_TRUE(path.ok()) << path.error();
  // The path resolved above is kept while the link under it is swapped. The earlier answer no
  // longer holds, so write_macro_file() has to judge the link again at the time of writing.
  fs::remove(root() / "turned.js");
  fs::create_symlink(outside, root() / "turned.js");
  auto refused = write_macro_file(*path, "new");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "macro name refused: turned.js leads outside the macro folder");
  EXPECT_EQ(read(outside), "outside");
  EXPECT_TRUE(fs::is_symlink(root() / "turned.js"));
}

TEST_F(MacroFolder, StaleTemporariesOfMacroWritesGoAndNothingElse) {
  // The child exits at once and is reaped, which leaves a process number that belonged to a real
  // process and is now gone. Without waitpid() it would stay a zombie, whose number still counts
  // as in use.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), live = std::to_string(::getpid());
  struct Case {
    fs::path name;  // relative to the macro folder
    bool old;
    bool stays;
  };
  // A temporary is a hidden name made of the macro's name, the writer's process number and six
  // characters. With a dead writer it goes even when fresh; with no number in it, only age can
  // tell, so the fresh one stays. ".notes.txt" is no macro and "toolong" has seven characters, so
  // both stay.
  const Case cases[] = {
      {".a.js." + dead + ".aB3dE9", false, false},
      {"sub/deeper/.b.d.js." + dead + ".Zz0Zz0", false, false},
      {".c.js.q1W2e3", true, false},               // an earlier build's name, old
      {".c.js.r4T5y6", false, true},               // an earlier build's name, fresh
      {".d.js." + live + ".u7I8o9", false, true},  // a live writer's
      {".notes.txt." + dead + ".p0A1s2", false, true},
      {".e.js." + dead + ".toolong", true, true},
      {"e.js." + dead + ".aB3dE9", true, true},  // not hidden: a user's file
  };
  for (const Case& c : cases) {
    write(root() / c.name, "partial");
    if (c.old)
      fs::last_write_time(root() / c.name,
                          fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Three is the number of cases above marked as not staying; the loop after it checks that they
  // were the right three.
  EXPECT_EQ(remove_stale_macro_temporaries(), 3u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root() / c.name), c.stays) << c.name;
}

TEST_F(MacroFolder, ResolveWorksWhenTheFolderItselfIsALink) {
  fs::create_directories(home_ / "real");
  set_macros_dir_override((home_ / "linked").string());
  // Clears the way for the link in case setting the override already made a folder there; on a
  // missing path fs::remove() merely answers false.
  fs::remove(home_ / "linked");
  fs::create_directory_symlink(home_ / "real", home_ / "linked");
  auto p = resolve_macro_path("a.js");
  ASSERT_TRUE(p.ok()) << p.error();
  // The folder is kept as the override spells it, "linked" and not "real". A check comparing real
  // locations must resolve the macro folder as well, or every name in it would seem to lead
  // outside.
  EXPECT_EQ(*p, home_ / "linked" / "a.js");
}

TEST_F(MacroFolder, ListingSkipsHiddenOtherCasesDeepFoldersAndOutsideLinks) {
  write(root() / "sub" / "One.js", "");
  // The ending is compared with its case, so ".JS" is not listed.
  write(root() / "another.JS", "");
  write(root() / ".hidden" / "x.js", "");
  write(root() / ".dot.js", "");
  write(root() / "notes.txt", "");
  // Six folders down is the deepest level still listed; deep7.js, one further, is left out.
  write(root() / "1/2/3/4/5/6/deep6.js", "");
  write(root() / "1/2/3/4/5/6/7/deep7.js", "");
  write(home_ / "outside" / "o.js", "");
  fs::create_symlink(home_ / "outside" / "o.js", root() / "link-out.js");
  fs::create_directory_symlink(home_ / "outside", root() / "dirlink");
  // A link whose end lies inside the folder is listed under its own name, beside the file it leads
  // to.
  fs::create_symlink(root() / "sub" / "One.js", root() / "link-in.js");
  EXPECT_EQ(list_macro_names(),
            (std::vector<std::string>{"1/2/3/4/5/6/deep6.js", "link-in.js", "sub/One.js"}));
}

TEST(MacroSort, LowerCasedBytesAndStableTies) {
  EXPECT_TRUE(by_name_nocase("a.js", "B.js"));
  // Neither order of "A.js" and "a.js" counts as less, which makes them equal to the sort; a
  // stable sort then leaves them as the walk found them.
  EXPECT_FALSE(by_name_nocase("A.js", "a.js"));
  EXPECT_FALSE(by_name_nocase("a.js", "A.js"));
  EXPECT_TRUE(by_name_nocase("ab", "abc"));
  // Both names begin with "ä" once lowered, so "p" before "r" decides.
  EXPECT_TRUE(by_name_nocase("\xC3\x84pfel.js", "\xC3\xA4rger.js"));   // Äpfel before ärger
  EXPECT_EQ(unicode_lower("\xC3\x84\xCE\xA3X"), "\xC3\xA4\xCF\x83x");  // ÄΣX
}

TEST_F(MacroFolder, SortKeepsTheWalkOrderOfEqualNames) {
  // Three names found in one folder; the walk order decides only between a.js and A.js.
  write(root() / "B.js", "");
  write(root() / "a.js", "");
  write(root() / "A.js", "");
  std::vector<std::string> walk;
  list_macros_recursive(root(), root(), 0, walk);
  std::vector<std::string> want = {"B.js"};
  // The file system may hand out names in any order, so the expected list is built from the walk
  // itself. Inserting before the last element keeps B.js at the end: a walk of A.js, B.js, a.js
  // gives A.js, a.js, B.js.
  for (const auto& n : walk) {
    if (n != "B.js") want.insert(want.end() - 1, n);
  }
  EXPECT_EQ(list_macro_names(), want);
}

TEST(MacroDirective, Forms) {
  struct Case {
    const char* source;
    MacroDirective want;
  };
  using D = MacroDirective;
  // The search passes over blank lines, line comments and other directives, and stops at the first
  // real code, a block comment included. A semicolon may be missing only when nothing follows on
  // the line. The last two cases differ by one blank line, which shows that blank lines count
  // towards a limit on how far down a directive is looked for.
  const Case cases[] = {
      {"// c\n\n'use strict';\n\"use desktop-app\";\nrun();", D::kDesktop},
      {"\"use browser\";", D::kBrowser},
      {"  'use desktop-app'  ;  // rest", D::kDesktop},
      {"'use desktop-app';qel.log(1)", D::kDesktop},
      {"\"use desktop-app\"", D::kDesktop},
      {"'use browser';;; ", D::kBrowser},
      {"\"use desktop-app\" // no semicolon", D::kNone},
      {"/* block */\n\"use desktop-app\";", D::kNone},
      {"'use desktop-app\";", D::kNone},
      {"\"use strict\"\n\"use strict\";\n'use browser'", D::kBrowser},
      {"\r\n// x\r\n'use desktop-app';\r\n", D::kDesktop},
      {"\xE3\x80\x80'use browser';", D::kBrowser},
      {"qel.log('use desktop-app');", D::kNone},
      {"\"", D::kNone},
      {"", D::kNone},
      {"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\"use desktop-app\";", D::kDesktop},
      {"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\"use desktop-app\";", D::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(macro_directive(c.source), c.want);
    // The form without a file name must agree with macro_directive(); only the two-argument form
    // also weighs the name.
    EXPECT_EQ(is_desktop_macro(c.source), c.want);
  }
}

TEST(MacroDirective, DesktopByDirectiveElseByName) {
  EXPECT_TRUE(is_desktop_macro("x.js", "'use desktop-app';"));
  // An explicit directive wins over the ".d.js" ending, in both directions.
  EXPECT_FALSE(is_desktop_macro("x.d.js", "\"use browser\";"));
  EXPECT_TRUE(is_desktop_macro("x.d.js", "run();"));
  // The ending is matched without regard to case here, unlike in the listing, but the dot before
  // the "d" is required: "xd.js" is a browser macro.
  EXPECT_TRUE(is_desktop_macro("X.D.JS", ""));
  EXPECT_FALSE(is_desktop_macro("x.js", "run();"));
  EXPECT_FALSE(is_desktop_macro("xd.js", ""));
}

TEST_F(MacroFolder, ScanReadsChangedFilesAndCachesUnchangedOnes) {
  write(root() / "b.js", "'use desktop-app';");
  write(root() / "a.d.js", "\"use browser\";");
  write(root() / "c.d.js", "run();");
  std::vector<MacroEntry> list;
  std::chrono::steady_clock::time_point at{};
  auto before = std::chrono::steady_clock::now();
  scan_macro_list(list, at);
  EXPECT_GE(at, before);
  EXPECT_EQ(list, (std::vector<MacroEntry>{{"a.d.js", false}, {"b.js", true}, {"c.d.js", true}}));

  // New contents under the old stamp: the cache answers without reading the file.
  fs::path b = root() / "b.js";
  auto stamp = fs::last_write_time(b);
  write(b, "'use browser';;;;;;");
  // Writing moved the time stamp, so it is put back; otherwise the scan would notice the change
  // and the cache would not be tested. Element 1 is b.js in the sorted list.
  fs::last_write_time(b, stamp);
  scan_macro_list(list, at);
  EXPECT_TRUE(list[1].desktop);

  // A new stamp: read again.
  fs::last_write_time(b, stamp + std::chrono::seconds(5));
  scan_macro_list(list, at);
  EXPECT_FALSE(list[1].desktop);
}

TEST_F(MacroFolder, ScanDecodesOnlyTheHeadOfBigFiles) {
  // 5000 blanks push the directive past the part of the file the scan reads, so big.js is judged
  // by its name alone. In bad.js the invalid bytes stand before the quote and spoil the directive;
  // in ok.js they come after it and do no harm.
  std::string big(5000, ' ');
  big += "'use desktop-app';";
  write(root() / "big.js", big);
  write(root() / "bad.js", "\xFF\xFE'use desktop-app';");
  write(root() / "ok.js", "'use desktop-app';\xFF");
  std::vector<MacroEntry> list;
  std::chrono::steady_clock::time_point at{};
  scan_macro_list(list, at);
  EXPECT_EQ(list, (std::vector<MacroEntry>{{"bad.js", false}, {"big.js", false}, {"ok.js", true}}));
}

// A FIFO named like a macro (nobody writes it) would hold the listing, and the window with it.
TEST_F(MacroFolder, ScanPassesOverAFifoNamedLikeAMacro) {
  write(root() / "a.js", "'use desktop-app';");
  ASSERT_EQ(::mkfifo((root() / "pipe.d.js").c_str(), 0600), 0);
  // Opening a FIFO to read waits for a writer, so a faulty scan would never return. The thread is
  // detached and shares ownership of the task, which lets the test fail after 10 s while the stuck
  // thread still has valid memory to work on.
  auto scan = std::make_shared<std::packaged_task<std::vector<MacroEntry>()>>([] {
    std::vector<MacroEntry> list;
    std::chrono::steady_clock::time_point at{};
    scan_macro_list(list, at);
    return list;
  });
  auto listed = scan->get_future();
  std::thread([scan] { (*scan)(); }).detach();
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the scan waits on the FIFO";
  // The FIFO is listed, but as a desktop macro by its ".d.js" name alone, since nothing was read
  // from it.
  EXPECT_EQ(listed.get(), (std::vector<MacroEntry>{{"a.js", true}, {"pipe.d.js", true}}));
}

TEST_F(MacroFolder, SettingsFileStampsFollowTheFiles) {
  SettingsFileStamps none = settings_file_stamps();
  // A file that does not exist has an empty stamp, which makes its creation or removal a visible
  // change.
  for (const auto& s : none) EXPECT_FALSE(s.has_value());
  write(app_home() / "keys.json", "{}");
  SettingsFileStamps one = settings_file_stamps();
  EXPECT_FALSE(one[0].has_value());
  // Element 1 belongs to keys.json; the two others stay empty because their files were not made.
  EXPECT_TRUE(one[1].has_value());
  EXPECT_FALSE(one[2].has_value());
  EXPECT_NE(one, none);
  EXPECT_EQ(settings_file_stamps(), one);
}

}  // namespace
}  // namespace qel
