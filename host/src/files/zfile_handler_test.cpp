/*
 * Drives the file-system calls through zfile_dispatch, by method name and JSON parameters, and
 * compares the answers with what is left on disk. Each test gets a fresh fixture with its own
 * temporary folder, filled and read back through plain streams rather than the calls under test.
 * Failures come in two shapes that the cases keep apart: an ordinary answer (false, or errorCode
 * 1) and an error text. The fixture's call() insists on an answer, so cases that expect an error
 * text use zfile_dispatch directly. bounded_call adds a time limit for paths on which a read or
 * write could block.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "host/modules.h"
#include "host/base64.h"
#include "zfile_internal.h"
#include "tests/support/temp_folder.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new object of this class for every test, so no file made by one test is in
// another's folder.
class ZfileTest : public ::testing::Test {
 protected:
  std::string p(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next call looks at it. An existing file is truncated first.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string, so cases that care whether it exists
  // ask fs::exists as well.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An error result is recorded as a test failure with the method and its text, and a null Json is
  // returned so that the test can go on to its next check.
  Json call(std::string_view m, const Json& params) const {
    auto r = zfile_dispatch(m, params);
    EXPECT_TRUE(r.ok()) << m << ": " << r.error();
    return r.ok() ? *r : Json();
  }
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its path from this one.
  qel::test::TempFolder dir_folder_{"qel-zfile"};
  fs::path dir_ = dir_folder_.path();
};

// The order is by byte value: "B" (0x42) comes before "a" (0x61), and "a10" before "a9" because
// '1' is less than '9'. A locale or natural-number sort would fail here.
TEST_F(ZfileTest, ListingsSortByBytesAndCountLinksAsFiles) {
  for (const char* n : {"b", "B", "a10", "a9"}) write(n, "x");
  fs::create_directory(dir_ / "sub");
  // The link points at a folder yet is expected in get_files and not in get_directories: listings
  // go by the entry itself and do not follow it.
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link-to-sub");
  Json files = call("get_files", {{"path", dir_.string()}});
  EXPECT_EQ(files, (Json{{"entries", {"B", "a10", "a9", "b", "link-to-sub"}}, {"errorCode", 0}}));
  Json dirs = call("get_directories", {{"path", dir_.string()}});
  EXPECT_EQ(dirs, (Json{{"entries", {"sub"}}, {"errorCode", 0}}));
  // Compared as text so that an empty folder is seen to give an empty array and not null.
  EXPECT_EQ(json_text(call("get_files", {{"path", p("sub")}})), R"({"entries":[],"errorCode":0})");

  // A folder that cannot be listed is still an answer, with no entries and errorCode 1. "b" is a
  // regular file, so this covers a path that exists but is no folder.
  const Json failed = {{"entries", Json::array()}, {"errorCode", 1}};
  for (const auto& bad : {p("missing"), p("b")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("get_files", {{"path", bad}}), failed);
    EXPECT_EQ(call("get_directories", {{"path", bad}}), failed);
    EXPECT_EQ(call("get_file_system_entries", {{"path", bad}}), failed);
  }
}

// The folder named folder.bin is expected in every row, since the filter applies to files only.
// The file named just "txt" has no dot, so it has no extension and the txt filters leave it out.
TEST_F(ZfileTest, ExtensionFilterKeepsFoldersAndMatchesCaseless) {
  for (const char* n : {"Notes.Txt", "x.tar.gz", "readme", "txt", "photo.ÉTÉ"}) write(n, "");
  fs::create_directory(dir_ / "folder.bin");
  // Leading dots in a filter are ignored, however many, and case is folded beyond ASCII ("été"
  // finds "ÉTÉ"). Elements that are not strings are skipped, so {"gz", 5, null} filters by gz
  // alone. An empty array, or a value that is not an array, means no filter.
  struct Case {
    Json extensions;
    std::vector<std::string> entries;
  } cases[] = {
      {Json::array({"TXT"}), {"Notes.Txt", "folder.bin"}},
      {Json::array({".txt"}), {"Notes.Txt", "folder.bin"}},
      {Json::array({"..txt"}), {"Notes.Txt", "folder.bin"}},
      {Json::array({"gz", 5, nullptr}), {"folder.bin", "x.tar.gz"}},
      {Json::array({"été"}), {"folder.bin", "photo.ÉTÉ"}},
      {Json::array(), {"Notes.Txt", "folder.bin", "photo.ÉTÉ", "readme", "txt", "x.tar.gz"}},
      {Json("txt"), {"Notes.Txt", "folder.bin", "photo.ÉTÉ", "readme", "txt", "x.tar.gz"}},
      {Json(), {"Notes.Txt", "folder.bin", "photo.ÉTÉ", "readme", "txt", "x.tar.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extensions.dump());
    Json params = {{"path", dir_.string()}};
    // The null row leaves the key out altogether, which covers a caller that sends no filter.
    if (!c.extensions.is_null()) params["extensions"] = c.extensions;
    EXPECT_EQ(call("get_file_system_entries", params)["entries"], Json(c.entries));
  }
}

// Unlike the listings, these calls look through a link to its target, so a link to a folder counts
// as a folder and a dangling link counts as neither kind.
TEST_F(ZfileTest, TestsAndInfoFollowLinks) {
  write("f", "12345");
  fs::create_directory(dir_ / "d");
  fs::create_symlink(dir_ / "f", dir_ / "link-f");
  fs::create_directory_symlink(dir_ / "d", dir_ / "link-d");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    const char* name;
    bool file, dir;
  } cases[] = {{"f", true, false},      {"d", false, true},         {"link-f", true, false},
               {"link-d", false, true}, {"dangling", false, false}, {"missing", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("file_exists", {{"path", p(c.name)}}), c.file);
    EXPECT_EQ(call("directory_exists", {{"path", p(c.name)}}), c.dir);
  }
  // Access and modification time are both set to 1704067200 s plus 123456789 ns. The info call
  // answers in whole milliseconds, cut and not rounded up: 1704067200 * 1000 + 123 =
  // 1704067200123.
  struct timespec times[2] = {{1704067200, 123456789}, {1704067200, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, p("f").c_str(), times, 0), 0);
  // Asked through the link, so the time and the length 5 must come from "f" and not from the link
  // itself.
  EXPECT_EQ(call("get_file_system_entry_info", {{"path", p("link-f")}}),
            (Json{{"isDirectory", false}, {"lastWriteTime", 1704067200123u}, {"length", 5u}}));
  // Only isDirectory is compared, because the length of a folder depends on the file system.
  EXPECT_EQ(call("get_file_system_entry_info", {{"path", p("link-d")}})["isDirectory"], true);
  EXPECT_EQ(call("get_file_size", {{"path", p("f")}}), 5u);

  auto missing = zfile_dispatch("get_file_size", {{"path", p("missing")}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The link itself exists, but the call follows it, so the answer is the same error as for a
  // missing file.
  auto info = zfile_dispatch("get_file_system_entry_info", {{"path", p("dangling")}});
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "No such file or directory (os error 2)");
}

TEST_F(ZfileTest, CreatingAndRemoving) {
  write("file", "x");
  // Missing parents are created on the way: neither "a" nor "a/b" exists yet.
  EXPECT_EQ(call("create_directory", {{"path", p("a/b/c")}}), true);
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  // A folder that is already there counts as success, so callers can ask for it without checking
  // first. A file in its place, or as one of its parents, gives false.
  EXPECT_EQ(call("create_directory", {{"path", p("a/b")}}), true);
  EXPECT_EQ(call("create_directory", {{"path", p("file")}}), false);
  EXPECT_EQ(call("create_directory", {{"path", p("file/sub")}}), false);

  // A tree with a read-only folder and a link out of the tree: the link goes, its target stays.
  fs::create_directories(dir_ / "tree/ro");
  write("tree/ro/inner", "x");
  fs::create_directory(dir_ / "outside");
  write("outside/keep", "x");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree/out-link");
  // Without write permission on "ro" an ordinary user cannot unlink "inner", so a plain recursive
  // delete would stop here. The removal has to cope with that and still answer true.
  fs::permissions(dir_ / "tree/ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(call("remove_directory", {{"path", p("tree")}}), true);
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep"));

  // remove_directory refuses a regular file and leaves it in place; deleting files is left to
  // delete_file.
  EXPECT_EQ(call("remove_directory", {{"path", p("file")}}), false);
  EXPECT_TRUE(fs::exists(dir_ / "file"));
  EXPECT_EQ(call("remove_directory", {{"path", p("missing")}}), false);

  // "a" is the folder left from the first call of this test: delete_file refuses folders just as
  // remove_directory refuses files.
  EXPECT_EQ(call("delete_file", {{"path", p("a")}}), false);
  EXPECT_EQ(call("delete_file", {{"path", p("missing")}}), false);
  EXPECT_EQ(call("delete_file", {{"path", p("file")}}), true);
  EXPECT_FALSE(fs::exists(dir_ / "file"));
}

TEST_F(ZfileTest, CopyAndMoveReplaceTargets) {
  write("src", "new");
  write("target", "old");
  EXPECT_EQ(call("copy_file", {{"sourcePath", p("src")}, {"targetPath", p("target")}}), true);
  EXPECT_EQ(read("target"), "new");
  // The target's parent folder is not created for the caller, so the copy answers false.
  EXPECT_EQ(call("copy_file", {{"sourcePath", p("src")}, {"targetPath", p("no-dir/t")}}), false);
  EXPECT_EQ(call("copy_file", {{"sourcePath", p("missing")}, {"targetPath", p("t2")}}), false);

  // The copy above left "new" in the target; putting "old" back makes the move's own replacement
  // visible.
  write("target", "old");
  EXPECT_EQ(call("move_file", {{"sourcePath", p("src")}, {"targetPath", p("target")}}), true);
  EXPECT_EQ(read("target"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "src"));
  // The move just before took "src" away, so a second one has no source and answers false.
  EXPECT_EQ(call("move_file", {{"sourcePath", p("src")}, {"targetPath", p("x")}}), false);

  // The first missing string is the one reported.
  auto r = zfile_dispatch("move_file", {{"targetPath", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Missing string param 'sourcePath'");
  // With sourcePath present, the next missing parameter is the one named.
  r = zfile_dispatch("copy_file", {{"sourcePath", "a"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Missing string param 'targetPath'");
}

// A rename cannot cross file systems, so here the move has to copy the bytes and then delete the
// source. The caller sees the same answer as for a plain move.
TEST_F(ZfileTest, MoveAcrossFileSystemsCopiesAndDeletes) {
  struct stat a {
  }, b{};
  // st_dev identifies the file system that holds a path. When both numbers are equal a rename
  // would do and the copying path would not be reached, so the test is skipped rather than passed.
  if (stat("/dev/shm", &b) != 0 || stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  write("src", "payload");
  // The process id keeps two test runs on one machine from using the same name.
  std::string target = "/dev/shm/qel-zfile-move-" + std::to_string(getpid());
  EXPECT_EQ(call("move_file", {{"sourcePath", p("src")}, {"targetPath", target}}), true);
  EXPECT_FALSE(fs::exists(dir_ / "src"));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload");
  // The target lies outside the temporary folder, so it has to be removed by hand. The checks
  // above are EXPECTs, which do not leave the test, so a failed one still gets here.
  fs::remove(target);
}

TEST_F(ZfileTest, TextFiles) {
  // The text holds a two-byte UTF-8 character and a CR LF pair. Both must reach the disk byte for
  // byte, with no line-ending conversion.
  EXPECT_EQ(call("write_all_text", {{"path", p("t")}, {"content", "h\xC3\xA9\r\n"}}), true);
  EXPECT_EQ(read("t"), "h\xC3\xA9\r\n");
  EXPECT_EQ(call("append_all_text", {{"path", p("t")}, {"content", "more"}}), true);
  EXPECT_EQ(call("read_all_text", {{"path", p("t")}}),
            (Json{{"content", "h\xC3\xA9\r\nmore"}, {"errorCode", 0}}));
  EXPECT_EQ(call("write_all_text", {{"path", p("t")}, {"content", ""}}), true);
  EXPECT_EQ(read("t"), "");
  // Appending to a file that does not exist creates it.
  EXPECT_EQ(call("append_all_text", {{"path", p("new")}, {"content", "x"}}), true);
  EXPECT_EQ(call("write_all_text", {{"path", p("no-dir/t")}, {"content", "x"}}), false);

  // The three bytes are a UTF-8 byte order mark, which is kept as part of the content. The letter
  // after them is z on purpose: a hex digit there would be read as part of the \xBF escape.
  write("bom", "\xEF\xBB\xBFz");
  EXPECT_EQ(call("read_all_text", {{"path", p("bom")}})["content"], "\xEF\xBB\xBFz");
  const Json failed = {{"content", ""}, {"errorCode", 1}};
  // Four ways to be invalid UTF-8: bytes that occur in no sequence, a sequence cut off after its
  // first byte, an encoded surrogate (U+D800), and an overlong form of NUL. The whole read fails
  // with empty content; nothing is replaced or returned in part.
  for (const char* bytes : {"\xFF\xFE", "a\xC3", "\xED\xA0\x80", "\xC0\x80"}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    write("bad", bytes);
    EXPECT_EQ(call("read_all_text", {{"path", p("bad")}}), failed);
  }
  EXPECT_EQ(call("read_all_text", {{"path", p("missing")}}), failed);
  EXPECT_EQ(call("read_all_text", {{"path", dir_.string()}}), failed);
  // A missing parameter is an error text, while a write that fails on disk, as with no-dir above,
  // is the answer false.
  auto r = zfile_dispatch("write_all_text", {{"path", p("t")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Missing string param 'content'");
}

TEST_F(ZfileTest, Base64IsStrict) {
  // "QR==" shows how strict this is: Q and R carry 12 bits, 010000 010001, of which 8 make "A",
  // and the 4 left over are 0001. They must be zero, as in "QQ==". Missing padding, white space,
  // the URL alphabet and text after the padding are refused as well.
  struct Case {
    const char* content;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"", true, ""},
      {"QQ", false, ""},
      {"QQ=", false, ""},
      {"QR==", false, ""},
      {"QU I=", false, ""},
      {"QUI=\n", false, ""},
      {"-_8=", false, ""},
      {"QQ==QQ==", false, ""},
      {"////", true, "\xFF\xFF\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Rewritten for each row, so that a refused text can be seen to leave the old bytes alone: the
    // content must be decoded before the file is opened for writing.
    write("f", "untouched");
    EXPECT_EQ(call("write_all_bytes", {{"path", p("f")}, {"content", c.content}}), c.ok);
    EXPECT_EQ(read("f"), c.ok ? c.bytes : "untouched");
  }
  // Appending zero bytes is valid and still creates the file, while the undecodable "QQ" below
  // must not create one.
  EXPECT_EQ(call("append_all_bytes", {{"path", p("fresh")}, {"content", ""}}), true);
  EXPECT_TRUE(fs::exists(dir_ / "fresh"));
  EXPECT_EQ(call("append_all_bytes", {{"path", p("bad")}, {"content", "QQ"}}), false);
  EXPECT_FALSE(fs::exists(dir_ / "bad"));

  // The length is given because the first byte is zero, which would end a C string at once. The
  // bytes 00 FF 10 split into the 6-bit values 0, 15, 60 and 16, which are A, P, 8 and Q.
  write("bin", std::string("\x00\xFF\x10", 3));
  EXPECT_EQ(call("read_all_bytes", {{"path", p("bin")}}),
            (Json{{"content", "AP8Q"}, {"errorCode", 0}}));
  write("empty", "");
  EXPECT_EQ(call("read_all_bytes", {{"path", p("empty")}}),
            (Json{{"content", ""}, {"errorCode", 0}}));
  // The content is empty here just as for the empty file above; only errorCode tells the two
  // apart.
  EXPECT_EQ(call("read_all_bytes", {{"path", p("missing")}}),
            (Json{{"content", ""}, {"errorCode", 1}}));
}

TEST_F(ZfileTest, RangesAreBoundedAndStartOnlyFromUnsignedIntegers) {
  std::string big(1000000, '\0');
  // Neighbouring bytes differ by 7, so a range that started one byte early or late would not
  // compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write("big", big);
  EXPECT_EQ(call("get_max_file_range", Json::array()), 524288u);

  // Only a non-negative JSON integer sets the start; even 1024.0 is a floating-point value and
  // falls back to 0. The end is the smaller of start + 524288 and the file size: from 524288 that
  // gives 1000000, not 1048576. A start at or past the end of the file yields an empty range that
  // ends where it starts.
  struct Case {
    Json start;
    uint64_t from, to;
  } cases[] = {
      {Json(), 0, 524288},
      {Json(-5), 0, 524288},
      {Json(2.5), 0, 524288},
      {Json(1024.0), 0, 524288},
      {Json("10"), 0, 524288},
      {Json(524288u), 524288, 1000000},
      {Json(999999u), 999999, 1000000},
      {Json(1000000u), 1000000, 1000000},
      {Json(5000000u), 5000000, 5000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.dump());
    Json params = {{"path", p("big")}};
    // The null row sends no rangeStart at all.
    if (!c.start.is_null()) params["rangeStart"] = c.start;
    Json r = call("read_file_range", params);
    EXPECT_EQ(r["rangeStart"], c.from);
    EXPECT_EQ(r["rangeEnd"], c.to);
    auto bytes = base64_decode(r["buffer"].get<std::string>());
    ASSERT_TRUE(bytes);
    // The size check is needed because substr throws for a start beyond the end of the string, as
    // in the 5000000 row.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              c.from < big.size() ? big.substr(c.from, c.to - c.from) : "");
  }
  // This method has no errorCode in its answer, so a file that cannot be opened is reported as an
  // error text.
  auto missing = zfile_dispatch("read_file_range", {{"path", p("missing")}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(ZfileTest, SpecialFoldersAndParameterErrors) {
  // Folder 0 is the home folder and is answered from HOME, so the test points it at its own
  // folder.
  setenv("HOME", dir_.c_str(), 1);
  // Nothing creates this folder, so no user-dirs settings of the person running the test can
  // redirect the Desktop away from its default under HOME.
  setenv("XDG_CONFIG_HOME", p("config").c_str(), 1);
  EXPECT_EQ(call("get_special_folder_path", {{"folder", 0u}}), dir_.string());
  EXPECT_EQ(call("get_special_folder_path", {{"folder", 1u}}), p("Desktop"));

  // A number of the wrong kind (-1, 1.0, or "1" as a string) is reported as missing, while 2 has
  // the right kind and is refused as unknown. Parameters that are null or an array count as having
  // no members. Method names are case-sensitive, and the name is repeated in the error.
  struct Case {
    const char* method;
    Json params;
    const char* text;
  } cases[] = {
      {"get_special_folder_path", {{"folder", 2u}}, "Unknown special folder 2"},
      {"get_special_folder_path", {{"folder", -1}}, "Missing numeric param 'folder'"},
      {"get_special_folder_path", {{"folder", 1.0}}, "Missing numeric param 'folder'"},
      {"get_special_folder_path", {{"folder", "1"}}, "Missing numeric param 'folder'"},
      {"get_special_folder_path", Json(), "Missing numeric param 'folder'"},
      {"get_files", {{"path", 5}}, "Missing string param 'path'"},
      {"read_all_text", Json::array({"path"}), "Missing string param 'path'"},
      {"run_process", Json(), "Missing string param 'fileName'"},
      {"Get_Files", {{"path", "."}}, "Unknown method: Get_Files"},
      {"", Json(), "Unknown method: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.params.dump());
    auto r = zfile_dispatch(c.method, c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  // Without HOME there is no substitute for the home folder: the call gives an error and not an
  // empty path.
  unsetenv("HOME");
  auto none = zfile_dispatch("get_special_folder_path", {{"folder", 0u}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Special folder not available");
}

// The system reads a path only up to a NUL: "a.txt\0.evil" would be a.txt. Every path, program
// name and argument with one is refused before anything is touched.
TEST_F(ZfileTest, NulInAPathProgramOrArgumentIsRefusedBeforeAnythingIsTouched) {
  using namespace std::string_literals;
  write("keep.txt", "keep");
  // The s suffix makes a std::string that knows its length; a plain literal would end at the NUL
  // and the test would pass an ordinary path.
  const std::string keep_nul = p("keep.txt") + "\0.bak"s;
  // The text names the parameter that was refused, so copy_file and move_file tell source from
  // target. run_process uses the prefix run_failed where the file calls use bad_params.
  struct Case {
    const char* method;
    Json params;
    const char* text;
  } cases[] = {
      {"write_all_text",
       {{"path", p("a.txt") + "\0.evil"s}, {"content", "x"}},
       "bad_params: path refused: it holds a NUL character"},
      {"append_all_text",
       {{"path", p("a.txt") + "\0.evil"s}, {"content", "x"}},
       "bad_params: path refused: it holds a NUL character"},
      {"write_all_bytes",
       {{"path", p("a.txt") + "\0.evil"s}, {"content", "QQ=="}},
       "bad_params: path refused: it holds a NUL character"},
      {"delete_file", {{"path", keep_nul}}, "bad_params: path refused: it holds a NUL character"},
      {"remove_directory",
       {{"path", dir_.string() + "\0/x"s}},
       "bad_params: path refused: it holds a NUL character"},
      {"create_directory",
       {{"path", p("new") + "\0x"s}},
       "bad_params: path refused: it holds a NUL character"},
      {"read_all_text", {{"path", keep_nul}}, "bad_params: path refused: it holds a NUL character"},
      {"read_file_range",
       {{"path", keep_nul}},
       "bad_params: path refused: it holds a NUL character"},
      {"file_exists", {{"path", keep_nul}}, "bad_params: path refused: it holds a NUL character"},
      {"get_files",
       {{"path", dir_.string() + "\0x"s}},
       "bad_params: path refused: it holds a NUL character"},
      {"copy_file",
       {{"sourcePath", p("keep.txt")}, {"targetPath", p("copy") + "\0x"s}},
       "bad_params: targetPath refused: it holds a NUL character"},
      {"move_file",
       {{"sourcePath", keep_nul}, {"targetPath", p("moved")}},
       "bad_params: sourcePath refused: it holds a NUL character"},
      {"run_process",
       {{"fileName", "echo\0evil"s}, {"waitForExit", true}},
       "run_failed: fileName refused: it holds a NUL character"},
      {"run_process",
       {{"fileName", "touch"}, {"arguments", p("ran") + "\0x"s}, {"waitForExit", true}},
       "run_failed: arguments refused: it holds a NUL character"},
  };
  for (const auto& c : cases) {
    // The inner brackets are needed: method and " " are both C strings, which cannot be added
    // until one side is a std::string.
    SCOPED_TRACE(c.method + (" " + c.params.dump()));
    auto r = zfile_dispatch(c.method, c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  // The delete and move rows would have taken this file away had their paths been cut at the NUL.
  EXPECT_EQ(read("keep.txt"), "keep");
  // These are the names the refused paths would shorten to, "ran" being the file that touch would
  // have made.
  for (const char* n : {"a.txt", "copy", "moved", "new", "ran"})
    EXPECT_FALSE(fs::exists(dir_ / n)) << n;
  // Content is data, not a path: a NUL in it is written as it is.
  EXPECT_EQ(call("write_all_text", {{"path", p("b.txt")}, {"content", "a\0b"s}}), true);
  EXPECT_EQ(read("b.txt"), "a\0b"s);
}

// Answers the call, or nullopt when it has not answered within `bound` (it is left running).
std::optional<HostResult> bounded_call(std::string m, Json params, std::chrono::seconds bound) {
  // The thread and this function share ownership of the task, so it outlives a return on timeout.
  // The lambda copies the method and parameters for the same reason. The future from std::async
  // would not do: its destructor waits for the call to end.
  auto task = std::make_shared<std::packaged_task<HostResult()>>(
      [m, params] { return zfile_dispatch(m, params); });
  auto answer = task->get_future();
  // Detached because a call stuck on a FIFO may not end, and joining it would hang the test as
  // well.
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// A FIFO nobody writes would hold a read (or a write nobody reads) forever, a device such as
// /dev/zero never ends: what is not a regular file is refused at once.
TEST_F(ZfileTest, SpecialFilesAreRefusedAtOnce) {
  // No other process opens this FIFO, so a plain blocking open for reading or writing would wait
  // for a partner that does not come.
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  const Json no_content = {{"content", ""}, {"errorCode", 1}};
  // Each row fills one of the two optionals. Methods whose answer can express failure use it
  // (false or errorCode 1); read_file_range cannot, so it gives an error text that says what kind
  // of file was found.
  struct Case {
    const char* method;
    std::string path;
    std::optional<Json> answer;      // the answer, or
    std::optional<std::string> why;  // the error text
  } cases[] = {
      {"read_all_text", p("fifo"), no_content, {}},
      {"read_all_bytes", p("fifo"), no_content, {}},
      {"read_file_range", p("fifo"), {}, "not a regular file (a FIFO)"},
      {"write_all_text", p("fifo"), Json(false), {}},
      {"append_all_text", p("fifo"), Json(false), {}},
      {"read_all_bytes", "/dev/zero", no_content, {}},
      {"read_all_text", "/dev/zero", no_content, {}},
      {"read_file_range", "/dev/zero", {}, "not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Json params = {{"path", c.path}};
    // Without content the writing methods would fail on the missing parameter and not reach the
    // check of the file type.
    if (std::string_view(c.method).find("write") != std::string_view::npos ||
        std::string_view(c.method).find("append") != std::string_view::npos) {
      params["content"] = "x";
    }
    auto r = bounded_call(c.method, params, std::chrono::seconds(10));
    // An empty optional means the time ran out; stopping here keeps the lines below from reading
    // it.
    ASSERT_TRUE(r) << "still waiting after 10 s";
    if (c.answer) {
      ASSERT_TRUE(r->ok()) << r->error();
      // The first star opens the optional from bounded_call, the second the HostResult inside it.
      EXPECT_EQ(**r, *c.answer);
    } else {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error(), *c.why);
    }
  }
}

}  // namespace
}  // namespace qel
