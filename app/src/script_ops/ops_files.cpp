// Files of macros: screenshots saved as PNG, text files, the list of the files folder, and the
// clipboard text. Every name is one entry of the files folder (files_path).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "script_ops/dispatcher.h"
#include "script_ops/files.h"
#include "script_ops/host_call.h"
#include "script_ops/op_args.h"
#include "config/macro_folder.h"
#include "host/capture.h"
#include "host/image.h"
#include "host/settings.h"
#include "host/utf8.h"
#include "platform/fd_io.h"
#include "shared/app_state.h"
#include "platform/saturate.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

// Picks the file name that the screenshot ops also return to the script. A missing or non-string
// name gives the default; "a.jpg" becomes "a.jpg.png", while "A.PNG" stays as it is because the
// ending is compared on a lower-cased copy.
std::string shot_name(const Json& args) {
  const Json* n = arg_value(args, "name");
  std::string name = n && n->is_string() ? n->get<std::string>() : "__qel_shot.png";
  std::string lower = name;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of UTF-8 names can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  // The length test comes first, as size() - 4 would wrap round for a shorter name.
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".png") != 0) name += ".png";
  return name;
}

Result<std::string> read_whole(const fs::path& path) {
  std::string bytes;
  // The call returns the failure, so a filled optional is the error path and bytes is used only
  // when it is empty.
  if (auto failed = platform::read_regular_file(path, bytes))
    return error(platform::read_failure_text(*failed));
  return bytes;
}

// Refuses anything but a regular file (or a name not yet taken): the folder itself and the data
// folder above it must never be written over, a FIFO never waited on, a device never written, and
// a link never followed out of the files folder. The text names what the entry is.
VoidResult require_regular_or_absent(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report a regular target as
  // acceptable. Any lstat failure counts as absent.
  if (::lstat(path.c_str(), &st) != 0) return ok_status();
  if (S_ISREG(st.st_mode)) return ok_status();
  if (S_ISDIR(st.st_mode)) return error(os_error_text(EISDIR));
  const char* kind =
      S_ISLNK(st.st_mode) ? "a symbolic link" : platform::special_file_kind(st.st_mode);
  // The error number is 0 because lstat succeeded; the entry is refused for its kind, not for a
  // failed call.
  return error(platform::read_failure_text({"lstat", 0, kind}));
}

void log_saved(AppState& state, const char* what, uint32_t w, uint32_t h, const std::string& name,
               const fs::path& path) {
  append_run_log(state, "echo",
                 std::string(what) + ": saved " + std::to_string(w) + "x" + std::to_string(h) +
                     "px as '" + name + "' (" + path.string() + ")");
}

// Here the host writes the PNG to the given path, and the file is then read back to learn its
// width and height for the log line. A file that cannot be read or parsed therefore fails the op
// even though the capture call succeeded.
BridgeResult op_shot_desktop(EngineContext& ctx, const Json& args) {
  const std::string name = shot_name(args);
  (void)files_folder();
  auto path = files_path(name);
  if (!path) return error(path.error());
  auto answer = host_call(*ctx.state, "capture_desktop", Json{{"path", path->string()}});
  if (!answer) return error(answer.error());
  auto bytes = read_whole(*path);
  if (!bytes) return error(bytes.error());
  auto info = read_png_info(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  if (!info) return error(info.error());
  log_saved(*ctx.state, "shot.desktop", info->width, info->height, name, *path);
  return Json(name);
}

// Rounding comes before narrowing, so 10.6 becomes 11; a bare cast would cut the fraction off and
// is undefined for values out of range. Positions use the signed form because a display may lie
// left of or above the origin.
int32_t to_i32(double v) { return saturate_cast<int32_t>(round_half_away(v)); }
uint32_t to_u32(double v) { return saturate_cast<uint32_t>(round_half_away(v)); }

// Unlike op_shot_desktop, this captures into memory and writes the PNG itself, so the size for the
// log comes from the image and nothing is read back.
BridgeResult op_shot_area(EngineContext& ctx, const Json& args) {
  const Json* rect = arg_value(args, "rect");
  // parse_area_arg takes null as "no area", which is fine for an optional area but not here, where
  // the rectangle is required.
  if (!rect || rect->is_null())
    return error("qel.shot.area: area needs numeric x, y, width, height");
  // Wrapping keeps the parsed value an object whatever the script passed: a rect of 5 is then
  // reported as lacking numeric members, not as being of the wrong type.
  Json wrapped{{"rect", *rect}};
  auto area = parse_area_arg(&wrapped, "qel.shot.area");
  if (!area) return error(area.error());
  if (!*area) return error("qel.shot.area: area needs numeric x, y, width, height");
  const std::string name = shot_name(args);
  (void)files_folder();
  auto path = files_path(name);
  if (!path) return error(path.error());
  Area phys = points_rect_to_physical(ctx.state->display_list.get(ctx.state->host), **area);
  auto shot = capture_area(to_i32(phys.x), to_i32(phys.y), to_u32(phys.width), to_u32(phys.height));
  if (!shot) return error(shot.error());
  // Done just before the write, so that what is checked is as close as possible to what is
  // written. On refusal, kind is the failed result and its error describes the entry.
  if (auto kind = require_regular_or_absent(*path); !kind)
    return error("save_failed: " + kind.error());
  auto saved = save_png_file(*path, shot->image.pixels.data(), shot->image.width,
                             shot->image.height, PngColor::kRgb, 96.0);
  if (!saved) {
    const std::string& e = saved.error();
    // rfind with position 0 is a starts-with test; the prefix is added only when missing, so the
    // script sees it once.
    return error(e.rfind("save_failed: ", 0) == 0 ? e : "save_failed: " + e);
  }
  log_saved(*ctx.state, "shot.area", shot->image.width, shot->image.height, name, *path);
  return Json(name);
}

// Tries the name as given and, only if it has no dot, with .txt and then .csv: "log" tries log,
// log.txt, log.csv. A candidate that is refused, not a regular file, unreadable or not UTF-8 is
// passed over, so all these cases end in the same final error.
BridgeResult op_text_read(EngineContext&, const Json& args) {
  const std::string file = arg_string(args, "file");
  std::vector<std::string> candidates{file};
  if (file.find('.') == std::string::npos) {
    candidates.push_back(file + ".txt");
    candidates.push_back(file + ".csv");
  }
  (void)files_folder();
  for (const auto& c : candidates) {
    auto path = files_path(c);
    if (!path) continue;
    std::error_code ec;
    // With ec given, an entry that cannot be examined answers false instead of throwing.
    if (!fs::is_regular_file(*path, ec)) continue;
    auto text = read_whole(*path);
    if (text && is_valid_utf8(*text)) return Json(*text);
  }
  return error("qel.text.read: no stored file named '" + file + "'");
}

// Returns the name actually used, which the script needs because .txt is added when the name has
// no dot: "notes" becomes "notes.txt", but "v1.2" stays. A missing or non-string text is written
// as an empty one.
BridgeResult op_text_write(EngineContext&, const Json& args) {
  const Json* f = arg_value(args, "file");
  std::string name = f && f->is_string() ? f->get<std::string>() : "out.txt";
  if (name.find('.') == std::string::npos) name += ".txt";
  (void)files_folder();
  auto path = files_path(name);
  if (!path) return error(path.error());
  if (auto kind = require_regular_or_absent(*path); !kind) return error(kind.error());
  const std::string text = arg_string(args, "text");
  if (auto failed = platform::replace_regular_file(*path, text)) {
    // An empty not_regular means a system call failed and err holds its number; otherwise the
    // message is about what kind of entry is there.
    return error(failed->not_regular.empty() ? os_error_text(failed->err)
                                             : platform::read_failure_text(*failed));
  }
  return Json(name);
}

// Lists every entry, subfolders and links included. If the folder cannot be opened the result is
// an empty list, not an error.
BridgeResult op_files_list(EngineContext&, const Json&) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(files_folder(), ec), end;
  // increment(ec) is used in place of ++, which would throw on a read error; an error ends the
  // loop and keeps the names found so far.
  for (; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The comparison is by
  // bytes: "B" comes before "a".
  std::sort(names.begin(), names.end());
  Json list = Json::array();
  for (auto& n : names) list.push_back(n);
  return list;
}

// A name files_path refuses answers false, not an error. status follows links, so a link with no
// target counts as missing here although op_files_remove can still delete it; a folder counts as
// existing.
BridgeResult op_files_exists(EngineContext&, const Json& args) {
  (void)files_folder();
  auto path = files_path(arg_string(args, "name"));
  if (!path) return Json(false);
  std::error_code ec;
  auto st = fs::status(*path, ec);
  return Json(!ec && st.type() != fs::file_type::not_found);
}

BridgeResult op_files_remove(EngineContext&, const Json& args) {
  (void)files_folder();
  auto path = files_path(arg_string(args, "name"));
  if (!path) return error("qel.files.remove: " + path.error());
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is not taken for a folder and can
  // be removed.
  auto st = fs::symlink_status(*path, ec);
  if (ec || st.type() == fs::file_type::not_found)
    return error("qel.files.remove: " + os_error_text(ENOENT));
  if (st.type() == fs::file_type::directory)
    return error("qel.files.remove: " + os_error_text(EISDIR));
  // Any other entry is one name of the folder: a link goes (never what it points to), and so does
  // a FIFO or a socket left there.
  if (::unlink(path->c_str()) != 0) return error("qel.files.remove: " + os_error_text(errno));
  return Json(true);
}

BridgeResult op_clipboard_read(EngineContext& ctx, const Json&) {
  auto answer = host_call(*ctx.state, "read_clipboard_text", Json::object());
  if (!answer) return error("qel.clipboard.read: " + answer.error());
  return *answer;
}

// A missing or non-string text is sent as an empty string. The host's answer is dropped, whereas
// op_clipboard_read passes it on unchanged.
BridgeResult op_clipboard_write(EngineContext& ctx, const Json& args) {
  auto answer =
      host_call(*ctx.state, "write_clipboard_text", Json{{"text", arg_string(args, "text")}});
  if (!answer) return error("qel.clipboard.write: " + answer.error());
  return Json(nullptr);
}

}  // namespace

// The functions above have internal linkage, so an op left out of this table cannot be reached
// from other files.
QEL_BRIDGE_OPS(file_ops, {
                             {"shotDesktop", op_shot_desktop},
                             {"shotArea", op_shot_area},
                             {"textRead", op_text_read},
                             {"textWrite", op_text_write},
                             {"filesList", op_files_list},
                             {"filesExists", op_files_exists},
                             {"filesRemove", op_files_remove},
                             {"clipboardRead", op_clipboard_read},
                             {"clipboardWrite", op_clipboard_write},
                         });

}  // namespace qel
