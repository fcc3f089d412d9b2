// The OCR methods other than the text finder: image recognition by engine, model install.
#include "ocr/ocr.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "host/params.h"
#include "host/settings.h"
#include "ocr/local_pipeline.h"
#include "platform/fd_io.h"
#include "platform/heaps.h"

namespace qel {

namespace {

std::string path_text(const std::filesystem::path& p) {
  return ocr::u32_to_utf8(ocr::utf8_to_u32(p.string()));
}

// Writes under a temporary name beside the target, then renames it over the target, so that a
// concurrent model load sees the old file or the whole new one.
VoidResult write_file_replacing(const std::filesystem::path& path,
                                const std::vector<uint8_t>& bytes) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto failed = platform::replace_file(path, data)) return error(os_error_text(failed->err));
  return ok_status();
}

// Readings run on many threads at once (the block workers of the system engine, the strip
// workers of the local engine, OpenCV's pool) and free large buffers at every poll of a text wait:
// the process's heaps are bounded as the program's main does (platform/heaps.h), also where the
// readings run in a process that started elsewhere (a host the browser started, the benchmarks).
void bound_reading_heaps() {
  static const bool bounded = platform::share_heaps();
  (void)bounded;
}

}  // namespace

namespace ocr {

HostResult install_models(const Json& params) {
  std::filesystem::path folder = ocr::ocr_models_dir();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return error("write_failed: " + path_text(folder) + ": " + os_error_text(ec.value()));
  }
  const std::pair<const char*, const char*> rows[] = {{"detection", ocr::kDetectionModelFile},
                                                      {"recognition", ocr::kRecognitionModelFile}};
  std::vector<uint8_t> models[2];
  for (size_t i = 0; i < 2; ++i) {
    const char* key = rows[i].first;
    const Json* v = params.is_object() && !params.empty() ? param(params, key) : nullptr;
    if (!v || !v->is_string())
      return error(std::string("bad_params: missing '") + key + "' (base64 model bytes)");
    auto bytes = base64_decode(v->get_ref<const std::string&>());
    if (!bytes)
      return error(std::string("bad_params: ") + key + " base64 decode failed: " + bytes.error());
    models[i] = std::move(bytes).value();
  }
  // Models are installed only as a pair that loads: a file that does not would stop the local
  // engine until somebody replaced it, and one new file beside an old one pairs models that were
  // never meant to go together. Nothing is written before both are known good.
  {
    std::string stage;
    try {
      auto built =
          build_local_engine(std::vector<uchar>(models[0].begin(), models[0].end()),
                             std::vector<uchar>(models[1].begin(), models[1].end()), &stage);
      if (!built) return error("bad_params: the models make no engine: " + built.error());
    } catch (const std::exception& e) {
      return error("bad_params: the " + (stage.empty() ? std::string("engine's") : stage) +
                   " model does not load: " + e.what());
    }
  }
  // The old detection model comes back when the recognition model cannot be written.
  const std::filesystem::path det_path = folder / rows[0].second;
  std::string old_detection;
  const bool had_detection = !platform::read_regular_file(det_path, old_detection);
  Json installed = Json::array();
  for (size_t i = 0; i < 2; ++i) {
    std::filesystem::path path = folder / rows[i].second;
    if (auto w = write_file_replacing(path, models[i]); !w) {
      if (i == 1) {
        if (had_detection)
          (void)platform::replace_file(det_path, old_detection);
        else
          ::unlink(det_path.c_str());
      }
      return error("write_failed: " + path_text(path) + ": " + w.error());
    }
    installed.push_back(Json{{"path", path_text(path)}, {"bytes", uint64_t(models[i].size())}});
  }
  return Json{{"installed", std::move(installed)}};
}

HostResult ocr_image_op(const Json& params, const Deadline& deadline) {
  bound_reading_heaps();
  HostResult answer = [&]() -> HostResult {
    if (const Json* e = param(params, "engine");
        e && e->is_string() && e->get_ref<const std::string&>() == "ocrs")
      return local_ocr_image(params, deadline);
    auto bytes = read_image_input(params);
    if (!bytes) return error(bytes.error());
    return system_ocr(params, *bytes, deadline);
  }();
  release_reading_memory();
  return answer;
}

void release_reading_memory() {
  // A reading frees tens of megabytes in many threads' heaps (images, layer outputs, line crops);
  // without this the process keeps them as its own between readings.
  ::malloc_trim(0);
}

HostResult ocr_pixels_op(const Json& params, const RgbImage& image, const Deadline& deadline) {
  return ocr_pixels_op(params, image, deadline, LineFilter());
}

HostResult ocr_pixels_op(const Json& params, const RgbImage& image, const Deadline& deadline,
                         const LineFilter& wanted) {
  bound_reading_heaps();
  if (const Json* e = param(params, "engine");
      e && e->is_string() && e->get_ref<const std::string&>() == "ocrs")
    return local_ocr_pixels(image, deadline, wanted);
  return system_ocr(params, image, deadline);
}

}  // namespace ocr

}  // namespace qel
