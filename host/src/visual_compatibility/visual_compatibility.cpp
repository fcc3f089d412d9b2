// Visual-compatibility reports of this machine and the captures a check takes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "host/capture.h"
#include "host/host.h"
#include "host/image.h"
#include "host/modules.h"
#include "host/settings.h"
#include "host/visual_compatibility.h"
#include "platform/fd_io.h"
#include "platform/saturate.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxReports = 20;
// Measured on the compact JSON of one report, not on the stored file.
constexpr size_t kMaxReportBytes = 200000;
constexpr const char* kInvalidReport =
    "visual compatibility: invalid report or machine identity changed; run the check again";

std::string errno_text(int e) { return std::strerror(e); }

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned number.
uint64_t unix_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Files over 1 << 20 bytes (1 MiB) are refused, not cut short. err is set only on failure, with
// EINVAL when the failure carries no errno, so it is not 0 then.
std::optional<std::string> read_text(const fs::path& p, int& err) {
  std::string text;
  if (auto failed = platform::read_regular_file(p, text, 1 << 20, platform::Oversize::kRefuse)) {
    err = failed->err ? failed->err : EINVAL;
    return std::nullopt;
  }
  return text;
}

// Answers the text that names this machine, made on first use and kept in a file. Later calls
// return the stored bytes untrimmed, so an edit to the file, even an added line end, makes a new
// identity and hides the reports saved under the old one.
Result<std::string> machine_identity(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error(ec.message());
  fs::path file = dir / "visual-machine-id.txt";
  int err = 0;
  if (auto text = read_text(file, err); text && !trim_unicode_ws(*text).empty()) return *text;
  char id[64];
  snprintf(id, sizeof id, "visual-%llx-%x", static_cast<unsigned long long>(unix_ns()),
           static_cast<unsigned>(getpid()));
  // O_EXCL creates the file only if it is absent, so an id that another process stored since the
  // read above is not overwritten; EEXIST leads to reading that file instead.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) return error(errno_text(errno));
    auto again = read_text(file, err);
    if (!again) return error(errno_text(err));
    return *again;
  }
  std::string text = id;
  if (int e = platform::write_all(fd, text)) {
    ::close(fd);
    return error(errno_text(e));
  }
  if (::close(fd) != 0) return error(errno_text(errno));
  return text;
}

std::string path_text(const fs::path& p) {
  // Paths here come from the folders of this user; bytes that are not UTF-8 become U+FFFD.
  return Json::parse(Json(p.string()).dump(-1, ' ', false, Json::error_handler_t::replace))
      .get<std::string>();
}

// Builds the answer for both reading and saving. The identity comes first because stored reports
// count only if their machineId equals it; under another id the list is empty, and the next save
// replaces the old ones. A stored file that cannot be read as JSON is an error, which also stops a
// save from overwriting it.
Result<Json> report_document(HostContext& ctx) {
  fs::path dir = local_app_data_dir();
  auto id = machine_identity(dir);
  if (!id) return error(id.error());
  fs::path file = dir / "visual-compatibility.json";
  Json reports = Json::array();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto stored = read_json_file(file);
    if (!stored) return error(stored.error());
    if (stored->is_object() && !stored->empty()) {
      auto m = stored->find("machineId");
      if (m != stored->end() && m->is_string() && m->get<std::string>() == *id) {
        auto r = stored->find("reports");
        // A matching file without "reports" gives null, which a save treats as an empty list.
        reports = r == stored->end() ? Json(nullptr) : *r;
      }
    }
  }
  auto displays = call_method(ctx, "get_display_list", Json::object());
  if (!displays) return error(displays.error());
  std::string shown = path_text(file);
  return Json{{"displays", *displays},
              {"hostVersion", kVersion},
              {"machineId", *id},
              {"path", shown},
              {"reports", reports}};
}

// A plain cast of a double outside the int32_t range is undefined behaviour, and the numbers of a
// hint come from the caller.
int32_t to_i32(double v) { return saturate_cast<int32_t>(v); }

}  // namespace

HostResult visual_compat_report(const Json&, HostContext& ctx) { return report_document(ctx); }

// Only the id and the reports are written; displays, version and path are built afresh by
// report_document. The answer is that document with the new list put in, so nothing is read back
// after the write.
HostResult save_visual_compat(const Json& params, HostContext& ctx) {
  auto doc = report_document(ctx);
  if (!doc) return doc;
  Json report = params.is_object() && params.contains("report") ? params["report"] : Json(nullptr);
  // A missing field and a report that is no object both read as null, which fails the checks
  // below: null is neither the id string nor an array.
  auto key = [&](const char* k) {
    return report.is_object() && report.contains(k) ? report[k] : Json(nullptr);
  };
  if (key("machineId") != (*doc)["machineId"] || !key("paths").is_array() ||
      !key("checkedAt").is_string() || report.dump().size() > kMaxReportBytes) {
    return error(kInvalidReport);
  }
  Json list = (*doc)["reports"].is_array() ? (*doc)["reports"] : Json::array();
  // Appended before trimming: 20 stored reports become 21, and the oldest, at the front, goes.
  list.push_back(report);
  while (list.size() > kMaxReports) list.erase(list.begin());
  (*doc)["reports"] = list;
  fs::path file = local_app_data_dir() / "visual-compatibility.json";
  auto written =
      write_json_atomic(file, Json{{"machineId", (*doc)["machineId"]}, {"reports", list}});
  if (!written) return error(written.error());
  return doc;
}

HostResult capture_visual_compat(const Json& params, HostContext& ctx) {
  std::optional<Rect> hint;
  if (params.is_object()) {
    auto h = params.find("displayHint");
    if (h != params.end() && h->is_object()) {
      // The hint counts only if all four values are numbers; otherwise the capture is asked for
      // without one.
      bool ok = true;
      for (const char* k : {"x", "y", "width", "height"})
        ok = ok && h->contains(k) && (*h)[k].is_number();
      if (ok) {
        hint = Rect{to_i32((*h)["x"].get<double>()), to_i32((*h)["y"].get<double>()),
                    to_i32((*h)["width"].get<double>()), to_i32((*h)["height"].get<double>())};
      }
    }
  }
  auto cap = ctx.capture->capture_display_gdi(hint, ctx.capture_mode);
  if (!cap) return error(cap.error());
  auto png = encode_png(cap->image, std::nullopt);
  if (!png) return error("visual capture: " + png.error());
  fs::path file = fs::temp_directory_path() / ("qel-visual-" + std::to_string(getpid()) + "-" +
                                               std::to_string(unix_ns()) + ".png");
  // A new file only: an existing name in the shared temporary folder is never followed.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return error("visual capture: " + errno_text(errno));
  if (int e = platform::write_all(fd, png->data(), png->size())) {
    ::close(fd);
    return error("visual capture: " + errno_text(e));
  }
  ::close(fd);
  std::string path = file.string();
  // A strict dump throws on bytes that are not UTF-8. Trying the path here turns that into an
  // error result.
  try {
    (void)Json(path).dump();
  } catch (const std::exception&) {
    return error("path contains invalid UTF-8 characters");
  }
  // A scale of 1 is 96 dpi, so 1.5 gives 144. JSON has no infinity or NaN, so null takes their
  // place.
  double dpi = cap->display.scale * 96.0;
  return Json{{"dpi", std::isfinite(dpi) ? Json(dpi) : Json(nullptr)},
              {"height", cap->image.height},
              {"hostVersion", kVersion},
              {"path", path},
              {"width", cap->image.width},
              {"x", cap->display.x},
              {"y", cap->display.y}};
}

namespace {

constexpr HostMethod kMethods[] = {
    {"get_visual_compatibility", visual_compat_report},
    {"save_visual_compatibility", save_visual_compat},
    {"capture_visual_compatibility", capture_visual_compat},
};

}  // namespace

HostMethods visual_compatibility_methods() { return kMethods; }

}  // namespace qel
