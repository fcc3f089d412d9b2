// The host's side of the text-recognition module: the engine functions the handler, the text
// finder and the screen rules call, forwarded to the module loaded on first use.
//
// The definitions are weak: a program that links the engines themselves (their unit tests) gets
// the engines' own definitions instead.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "host/capture.h"
#include "host/modules.h"
#include "host/params.h"
#include "host/program_log.h"
#include "ocr/ocr.h"
#include "ocr_module/ocr_module.h"

namespace qel::ocr::module {
namespace {

// Beside the running executable, then where the build put it (tests run from other folders).
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0)
    out.push_back(std::filesystem::path(std::string(buf, size_t(n))).parent_path() / kFileName);
#ifdef QEL_OCR_MODULE_BUILD_PATH
  out.emplace_back(QEL_OCR_MODULE_BUILD_PATH);
#endif
  return out;
}

struct Loaded {
  const Table* table = nullptr;
  std::string error;
};

Loaded load() {
  std::string tried;
  for (const auto& path : candidates()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    // Kept for the life of the process; its symbols stay its own.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      return {nullptr,
              "text recognition module: dlopen: " + std::string(why ? why : path.string())};
    }
    auto entry = reinterpret_cast<EntryFn>(dlsym(handle, kEntry));
    if (!entry)
      return {nullptr,
              "text recognition module: dlsym " + std::string(kEntry) + ": " + path.string()};
    const Table* t = entry();
    if (!t || t->abi != kAbi)
      return {nullptr, "text recognition module: wrong version: " + path.string()};
    // The module's lines go where this program's own go.
    t->set_program_log(
        [](std::string_view kind, std::string_view text) { program_log(kind, text); });
    return {t, {}};
  }
  return {nullptr, "text recognition module: not found (" + tried + ")"};
}

}  // namespace

Result<const Table*> table() {
  static const Loaded loaded = load();
  if (!loaded.table) return error(loaded.error);
  return loaded.table;
}

// Whether the module's load, started on a thread of its own at the first call, has ended by
// `until`; it goes on when it has not.
bool loaded_by(std::chrono::steady_clock::time_point until) {
  static const std::shared_future<void> loading = [] {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> f = done->get_future().share();
    std::thread([done] {
      (void)table();
      done->set_value();
    }).detach();
    return f;
  }();
  return loading.wait_until(until) == std::future_status::ready;
}

}  // namespace qel::ocr::module

namespace qel {

HostResult ocr_module_dispatch(HostContext& ctx, std::string_view method, const Json& params) {
  // A text wait's time runs from its arrival: the module's first load is part of it, and a load
  // that a loaded machine stretches past the wait's limit leaves it a miss, answered at the limit
  // (the load goes on for the next call). A wait of no time (timeoutMs 0) reads once, so it waits.
  const auto arrived = std::chrono::steady_clock::now();
  if (method == "wait_for_text" && params.is_object()) {
    const Json* t = param(params, "timeoutMs");
    uint64_t timeout_ms = ocr::kTextWaitDefaultTimeoutMs;
    if (t && t->is_number_unsigned())
      timeout_ms = t->get<uint64_t>();
    else if (t && t->is_number_integer() && t->get<int64_t>() >= 0)
      timeout_ms = uint64_t(t->get<int64_t>());
    const auto limit = arrived + std::chrono::milliseconds(timeout_ms);
    if (timeout_ms > 0 && !ocr::module::loaded_by(limit)) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - arrived);
      Json answer{{"found", false},
                  {"matches", Json::array()},
                  {"elapsedMs", uint64_t(std::max<int64_t>(0, waited.count()))}};
      put_capture_info(answer, ctx.capture->last_capture_info());
      return answer;
    }
  }
  if (auto t = ocr::module::table(); !t) return error("ocr_failed: " + t.error());
  if (method == "wait_for_text")
    return ocr::find_text_on_screen(params, *ctx.capture, ctx.capture_mode, arrived);
  return ocr_dispatch(ctx, method, params);
}

namespace {

// Each name goes through the module's load first.
constexpr HostMethod kMethods[] = {
    {"ocr_image",
     [](const Json& p, HostContext& ctx) { return ocr_module_dispatch(ctx, "ocr_image", p); }},
    {"wait_for_text",
     [](const Json& p, HostContext& ctx) { return ocr_module_dispatch(ctx, "wait_for_text", p); }},
    {"ocr_language_list",
     [](const Json& p, HostContext& ctx) {
       return ocr_module_dispatch(ctx, "ocr_language_list", p);
     }},
    {"ocr_install_models",
     [](const Json& p, HostContext& ctx) {
       return ocr_module_dispatch(ctx, "ocr_install_models", p);
     }},
};

}  // namespace

HostMethods ocr_module_methods() { return kMethods; }

}  // namespace qel

// Without the module (never the case once the dispatcher above has answered) the text helpers
// answer as for an empty text, and the engine calls answer the module's error.
namespace qel::ocr {

#define QEL_OCR_WEAK __attribute__((weak))

QEL_OCR_WEAK HostResult ocr_image_op(const Json& params, const Deadline& deadline) {
  auto t = module::table();
  if (!t) return error("ocr_failed: " + t.error());
  return (*t)->ocr_image_op(params, deadline);
}

QEL_OCR_WEAK HostResult ocr_pixels_op(const Json& params, const RgbImage& image,
                                      const Deadline& deadline) {
  auto t = module::table();
  if (!t) return error("ocr_failed: " + t.error());
  return (*t)->ocr_pixels_op(params, image, deadline);
}

QEL_OCR_WEAK HostResult ocr_pixels_op(const Json& params, const RgbImage& image,
                                      const Deadline& deadline, const LineFilter& wanted) {
  auto t = module::table();
  if (!t) return error("ocr_failed: " + t.error());
  return (*t)->ocr_pixels_lines_op(params, image, deadline, wanted);
}

QEL_OCR_WEAK HostResult install_models(const Json& params) {
  auto t = module::table();
  if (!t) return error("ocr_failed: " + t.error());
  return (*t)->install_models(params);
}

QEL_OCR_WEAK Result<std::vector<std::string>> system_ocr_languages() {
  auto t = module::table();
  if (!t) return error(t.error());
  return (*t)->system_ocr_languages();
}

QEL_OCR_WEAK Json match_ocr_text(const Json& result, const std::string& pattern,
                                 bool case_sensitive, int64_t ox, int64_t oy) {
  auto t = module::table();
  if (!t) return Json::array();
  return (*t)->match_ocr_text(result, pattern, case_sensitive, ox, oy);
}

QEL_OCR_WEAK bool wildcard_match(std::u32string_view pattern, std::u32string_view text) {
  auto t = module::table();
  return t && (*t)->wildcard_match(pattern, text);
}

QEL_OCR_WEAK std::u32string utf8_to_u32(std::string_view s) {
  auto t = module::table();
  if (!t) return {};
  return (*t)->utf8_to_u32(s);
}

QEL_OCR_WEAK std::string u32_to_utf8(std::u32string_view s) {
  auto t = module::table();
  if (!t) return {};
  return (*t)->u32_to_utf8(s);
}

QEL_OCR_WEAK bool is_unicode_space(char32_t c) {
  auto t = module::table();
  return t && (*t)->is_unicode_space(c);
}

QEL_OCR_WEAK std::u32string full_lower(std::u32string_view s, bool per_character) {
  auto t = module::table();
  if (!t) return std::u32string(s);
  return (*t)->full_lower(s, per_character);
}

}  // namespace qel::ocr
