// The file-system handler: the router's default. Answers the file methods and run_process; every
// other name is unknown.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/base64.h"
#include "host/modules.h"
#include "host/params.h"
#include "host/settings.h"
#include "host/utf8.h"
#include "platform/fd_io.h"
#include "zfile_internal.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The most bytes one read_file_range call returns, 512 KiB; as base64 that is 699052 characters.
// Callers can ask for it with get_max_file_range.
constexpr uint64_t kMaxRange = 524288;

// Owns a descriptor.
struct FdCloser {
  // Negative means there is nothing to close, as after a failed open. The struct must not be
  // copied, or both copies would close the same descriptor.
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The answer of methods that report failure inside a successful result: errorCode is 0 or 1, and
// the member is present either way, so callers pass an empty value on failure.
Json status_object(const char* member, Json value, bool ok) {
  return Json{{"errorCode", ok ? 0u : 1u}, {member, std::move(value)}};
}

// An entry is a folder when it is a directory itself, not a link to one.
enum class Kind { kFile, kFolder };

struct Entry {
  std::string name;
  Kind kind;
};

// Appends the entries of the folder to `out` in the order the system gives them; callers sort.
// False means the folder could not be opened.
bool list_entries(const std::string& path, std::vector<Entry>& out) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  int dfd = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = Kind::kFile;
    // A link has its own type here, so a link to a folder stays kFile.
    if (e->d_type == DT_DIR) {
      kind = Kind::kFolder;
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report the type. The lookup goes through the open folder and does
      // not follow links, to match the d_type case.
      struct stat st {};
      if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) kind = Kind::kFolder;
    }
    // The name is copied because the next readdir may overwrite the entry it points into.
    out.push_back({std::string(name), kind});
  }
  closedir(dir);
  return true;
}

Json sorted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // byte order: "B" < "a10" < "a9" < "b"
  return json_string_array(names);
}

// Lower case by Unicode rules in ICU's default locale. Bytes that are not UTF-8 turn into
// replacement characters, so the result serves for comparing only and is never returned as a name.
std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// The file list is everything that is not a folder, so links, FIFOs and devices are in it too.
HostResult list_directory_names(const Json& params, bool folders_wanted) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  std::vector<Entry> entries;
  if (!list_entries(*path, entries)) return status_object("entries", Json::array(), false);
  std::vector<std::string> names;
  for (auto& e : entries) {
    if ((e.kind == Kind::kFolder) == folders_wanted) names.push_back(std::move(e.name));
  }
  return status_object("entries", sorted_names(std::move(names)), true);
}

// The extension filter applies to files only; folders are kept whatever their name. Names are
// returned in their original case.
HostResult get_file_system_entries(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  std::vector<std::string> exts;
  if (const Json* list = param(params, "extensions"); list && list->is_array()) {
    for (const Json& x : *list) {
      // Items that are not text are skipped. If none is left, the filter is empty and every entry
      // is kept.
      if (!x.is_string()) continue;
      std::string_view s = x.get_ref<const std::string&>();
      while (!s.empty() && s.front() == '.') s.remove_prefix(1);
      // Exactly one dot is put in front: "TXT", ".txt" and "..txt" all become ".txt", so "mytxt"
      // does not match. "tar.gz" works as well, since only the end of the name is compared.
      exts.push_back("." + unicode_lower(s));
    }
  }
  std::vector<Entry> entries;
  if (!list_entries(*path, entries)) return status_object("entries", Json::array(), false);
  std::vector<std::string> names;
  for (auto& e : entries) {
    bool keep = exts.empty() || e.kind == Kind::kFolder;
    if (!keep) {
      std::string lower = unicode_lower(e.name);
      keep = std::any_of(exts.begin(), exts.end(),
                         [&](const std::string& x) { return lower.ends_with(x); });
    }
    if (keep) names.push_back(std::move(e.name));
  }
  return status_object("entries", sorted_names(std::move(names)), true);
}

// Milliseconds since 1970 (0 before it).
uint64_t unix_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  // The fraction is cut, not rounded: 1 s and 999999999 ns give 1999.
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

HostResult get_file_system_entry_info(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  struct stat st {};
  // stat follows links, so a link to a folder is a directory here although the listings count it
  // as a file. A dangling link is an error.
  if (::stat(path->c_str(), &st) != 0) return error(os_error_text(errno));
  return Json{{"isDirectory", S_ISDIR(st.st_mode)},
              {"lastWriteTime", unix_ms(st.st_mtim)},
              {"length", static_cast<uint64_t>(st.st_size)}};
}

HostResult get_file_size(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return error(os_error_text(errno));
  return Json(static_cast<uint64_t>(st.st_size));
}

// With `folder` false, anything that exists and is not a directory counts, a device too. Links are
// followed, and every stat failure, also one for lack of permission, answers false.
HostResult exists_test(const Json& params, bool folder) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return Json(false);
  return Json(S_ISDIR(st.st_mode) == folder);
}

HostResult create_directory(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  if (path->empty()) return Json(false);
  std::error_code ec;
  fs::create_directories(*path, ec);
  struct stat st {};
  // A folder that was already there answers true as well; the stat confirms that the path now
  // leads to a directory.
  return Json(!ec && ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Removes everything below the folder `dfd`, links as links. Entries whose folder forbids writing
// (the owner's own read-only folders) are made writable first.
bool remove_tree_at(int parent, const char* name) {
  struct stat st {};
  // An entry that has vanished counts as removed, here and at the unlinkat below.
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  // The owner needs all three bits to list the folder and remove its entries. The result is not
  // checked: if the folder stays closed, openat or the removal of an entry fails.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(parent, name, st.st_mode | S_IRWXU, 0);
  // O_NOFOLLOW makes this fail if the entry has become a link since it was looked at, so the
  // removal does not wander into the link's target.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    // fdopendir takes over the descriptor only when it succeeds, so it had to be closed by hand
    // here.
    return false;
  }
  // The names are collected first because deleting entries during readdir may or may not change
  // what it still returns.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  bool ok = true;
  // The call stands before `ok` so that a failure does not stop the rest: as much as possible is
  // removed. `fd` belongs to `dir`, hence closedir comes after the loop.
  for (const auto& n : names) ok = remove_tree_at(fd, n.c_str()) && ok;
  closedir(dir);
  if (!ok) return false;
  // A folder must be empty before it can go, so this comes last.
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

HostResult remove_directory(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  struct stat st {};
  // lstat sees a link itself, so a link to a folder is refused here and is removed by delete_file
  // instead. A missing folder answers false, unlike within remove_tree_at.
  if (lstat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Json(false);
  return Json(remove_tree_at(AT_FDCWD, path->c_str()));
}

HostResult delete_file(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  struct stat st {};
  if (lstat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Json(false);
  // Removes the link, not the file it leads to.
  return Json(::unlink(path->c_str()) == 0);
}

bool copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Follows links, so a link to a regular file is copied by content. A FIFO or device is turned
  // away before it is opened.
  if (!fs::is_regular_file(from, ec)) return false;
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

// Both paths are read before anything is changed, so a bad parameter leaves the files alone.
HostResult copy_or_move_file(const Json& params, bool move) {
  auto from = read_string_param(params, "sourcePath");
  if (!from) return std::move(from).take_error();
  auto to = read_string_param(params, "targetPath");
  if (!to) return std::move(to).take_error();
  if (!move) return Json(copy_file(*from, *to));
  // rename replaces an existing target file and moves folders too. The fallback takes regular
  // files only, so a folder cannot be moved to another file system.
  if (::rename(from->c_str(), to->c_str()) == 0) return Json(true);
  // Across file systems (or any other refusal): copy, then delete the source.
  if (!copy_file(*from, *to)) return Json(false);
  // The source goes only after a complete copy. If it cannot be deleted, the answer is false and
  // both files exist.
  return Json(::unlink(from->c_str()) == 0);
}

bool write_file(const std::string& path, std::string_view bytes, bool append) {
  // A FIFO (read or not) or a device is refused rather than waited on or written. A whole write
  // replaces the old file in one step (old or new, never torn); an append adds to it in place.
  if (!append) return !platform::replace_regular_file(path, bytes);
  // Both platform calls give a value that tests true on failure, hence the negation.
  return !platform::write_regular_file(path, bytes, platform::WriteMode::kAppend);
}

HostResult write_text_file(const Json& params, bool append) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  auto content = read_string_param(params, "content");
  if (!content) return std::move(content).take_error();
  return Json(write_file(*path, *content, append));
}

HostResult write_base64_file(const Json& params, bool append) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  auto content = read_string_param(params, "content");
  if (!content) return std::move(content).take_error();
  auto bytes = base64_decode(*content);
  // Decoding comes before writing, so malformed base64 answers false and leaves an existing file
  // as it was.
  if (!bytes) return Json(false);
  return Json(write_file(*path, std::string(bytes->begin(), bytes->end()), append));
}

// Only regular files: a device such as /dev/zero would never end, a FIFO might never answer.
bool read_whole(const std::string& path, std::string& out) {
  return !platform::read_regular_file(path, out);
}

// Text that is not valid UTF-8 gets the same answer as an unreadable file, errorCode 1 with empty
// content; nothing is replaced. read_all_bytes can still fetch such a file.
HostResult read_all_text(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  std::string bytes;
  if (!read_whole(*path, bytes) || !is_valid_utf8(bytes))
    return status_object("content", "", false);
  return status_object("content", std::move(bytes), true);
}

HostResult read_all_bytes(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  std::string bytes;
  if (!read_whole(*path, bytes)) return status_object("content", "", false);
  return status_object("content", base64_encode(bytes), true);
}

// Reads one piece of a file; the caller goes on from rangeEnd. For 600000 bytes, start 0 gives
// rangeEnd 524288, and the next call returns the remaining 75712 bytes with rangeEnd 600000.
HostResult read_file_range(const Json& params) {
  auto path = read_string_param(params, "path");
  if (!path) return std::move(path).take_error();
  uint64_t start = 0;
  // A missing, negative or non-integer rangeStart reads from 0.
  if (const Json* s = param(params, "rangeStart"); s && s->is_number_unsigned()) {
    start = s->get<uint64_t>();
  }
  // Without blocking: a FIFO without a writer must not hold the caller in open().
  FdCloser f{::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return error(os_error_text(errno));
  struct stat st {};
  // Asks about the open descriptor, so type and size belong to the file that is read even if the
  // path is replaced meanwhile.
  if (fstat(f.fd, &st) != 0) return error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return error(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return error(
        platform::read_failure_text({"fstat", 0, platform::special_file_kind(st.st_mode)}));
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // At or past the end the answer is an empty buffer with rangeEnd equal to rangeStart. The test
  // also keeps size - start below from wrapping around.
  if (size <= start) return Json{{"buffer", ""}, {"rangeEnd", start}, {"rangeStart", start}};
  uint64_t len = std::min(size - start, kMaxRange);
  std::string bytes(len, '\0');
  uint64_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked for, so the loop continues at start + done, which
    // stays below the file size.
    ssize_t n = ::pread(f.fd, bytes.data() + done, len - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(os_error_text(errno));
    // The file became shorter after fstat; an error is given rather than a buffer padded with
    // zeros.
    if (n == 0) return error("failed to fill whole buffer");
    done += static_cast<uint64_t>(n);
  }
  return Json{{"buffer", base64_encode(bytes)}, {"rangeEnd", start + len}, {"rangeStart", start}};
}

HostResult get_special_folder_path(const Json& params) {
  const Json* f = param(params, "folder");
  // Negative numbers and fractions also end here, as they are not unsigned.
  if (!f || !f->is_number_unsigned()) return error("Missing numeric param 'folder'");
  uint64_t n = f->get<uint64_t>();
  if (n > 1) return error("Unknown special folder " + std::to_string(n));
  auto known = platform::known_folders();
  const auto& folder = n == 0 ? known.profile : known.desktop;
  if (!folder || folder->empty()) return error("Special folder not available");
  return Json(folder->string());
}

// Every file method refuses a path holding a NUL before it touches the file system; run_process
// takes a program and its arguments, not paths, and is not checked.
template <HostResult (*F)(const Json&)>
HostResult with_paths_checked(const Json& params, HostContext&) {
  if (auto refused = nul_refusal(params, {"path", "sourcePath", "targetPath"})) {
    return error("bad_params: " + *refused);
  }
  return F(params);
}

// Maps method names to functions of one signature. The captureless lambdas fix the flag that tells
// two methods apart and can be template arguments; run_process is entered directly because it
// needs the HostContext. A new method that takes paths should go through with_paths_checked.
constexpr HostMethod kMethods[] = {
    {"get_files", with_paths_checked<[](const Json& p) { return list_directory_names(p, false); }>},
    {"get_directories",
     with_paths_checked<[](const Json& p) { return list_directory_names(p, true); }>},
    {"get_file_system_entries", with_paths_checked<get_file_system_entries>},
    {"get_file_system_entry_info", with_paths_checked<get_file_system_entry_info>},
    {"file_exists", with_paths_checked<[](const Json& p) { return exists_test(p, false); }>},
    {"directory_exists", with_paths_checked<[](const Json& p) { return exists_test(p, true); }>},
    {"create_directory", with_paths_checked<create_directory>},
    {"remove_directory", with_paths_checked<remove_directory>},
    {"delete_file", with_paths_checked<delete_file>},
    {"copy_file", with_paths_checked<[](const Json& p) { return copy_or_move_file(p, false); }>},
    {"move_file", with_paths_checked<[](const Json& p) { return copy_or_move_file(p, true); }>},
    {"read_all_text", with_paths_checked<read_all_text>},
    {"write_all_text", with_paths_checked<[](const Json& p) { return write_text_file(p, false); }>},
    {"append_all_text", with_paths_checked<[](const Json& p) { return write_text_file(p, true); }>},
    {"read_all_bytes", with_paths_checked<read_all_bytes>},
    {"write_all_bytes",
     with_paths_checked<[](const Json& p) { return write_base64_file(p, false); }>},
    {"append_all_bytes",
     with_paths_checked<[](const Json& p) { return write_base64_file(p, true); }>},
    {"get_file_size", with_paths_checked<get_file_size>},
    {"get_max_file_range",
     with_paths_checked<[](const Json&) { return HostResult(Json(kMaxRange)); }>},
    {"read_file_range", with_paths_checked<read_file_range>},
    {"get_special_folder_path", with_paths_checked<get_special_folder_path>},
    {"run_process", run_process},
};

}  // namespace

// The table has static storage, so it stays valid for the whole run.
HostMethods files_methods() { return kMethods; }

// Looks the name up in the same table without being given a HostContext.
HostResult zfile_dispatch(std::string_view method, const Json& params) {
  return answer_from(kMethods, method, params);
}

}  // namespace qel
