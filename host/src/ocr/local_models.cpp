// The local engine's models, loaded once for the process from the installed files: the engine,
// or why it cannot read.
#include "ocr/local_models.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "host/program_log.h"
#include "platform/fd_io.h"

namespace qel::ocr {

namespace {

// The two model files are some megabytes each; a larger file is not one of them.
constexpr size_t kMaxModelFileBytes = size_t(512) << 20;

// Time a reading must have left to load the models first (they take about a second).
constexpr int64_t kModelLoadBudgetMs = 1500;

// Filled once: the engine, or the text of a load that failed for good.
struct SlotContent {
  std::shared_ptr<const LocalEngine> engine;
  std::string error;
};

std::mutex g_slot_mu;

std::shared_ptr<const SlotContent> g_slot;  // guarded by g_slot_mu; never replaced once set

std::shared_ptr<const SlotContent> slot_get() {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  return g_slot;
}

// Stores unless another caller stored first; answers the slot's content.
std::shared_ptr<const SlotContent> slot_fill(std::shared_ptr<const SlotContent> content) {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  if (!g_slot) g_slot = std::move(content);
  return g_slot;
}

Result<std::vector<uchar>> read_model_file(const std::filesystem::path& path) {
  std::string bytes;
  if (auto failed = platform::read_regular_file(path, bytes, kMaxModelFileBytes,
                                                platform::Oversize::kRefuse)) {
    return error(platform::read_failure_text(*failed));
  }
  return std::vector<uchar>(bytes.begin(), bytes.end());
}

std::string missing_models_text(const std::filesystem::path& detection) {
  return "ocr_models_missing: expected " + detection.string() + " and " + kRecognitionModelFile +
         " — install them once with scripts/ocr-models (or call ocr_install_models), or set "
         "QELVANE_OCR_MODELS to their folder";
}

// One line per process in the program's log telling which models the local engine uses, or that
// there are none (results differ much with and without them).
void log_models_once(const std::string& line) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) program_log("info", line);
}

// The engine, an error that ends the request, or (slot left empty) the missing-models text.
Result<std::shared_ptr<const LocalEngine>> engine_from_slot() {
  auto content = slot_get();
  if (!content) {
    std::filesystem::path dir = ocr_models_load_dir();
    std::filesystem::path det = dir / kDetectionModelFile, rec = dir / kRecognitionModelFile;
    std::error_code ec;
    auto exists = [&](const std::filesystem::path& p) {
      return std::filesystem::symlink_status(p, ec).type() !=
                 std::filesystem::file_type::not_found &&
             !ec;
    };
    if (!exists(det) || !exists(rec)) {
      log_models_once("ocr: no local OCR models (looked in " + dir.string() + " and " +
                      shared_ocr_models_dirs().front().string() + "); the local engine is off");
      return error(missing_models_text(det));
    }
    log_models_once("ocr: local OCR models in use: " + det.string() + ", " + rec.string());
    auto fresh = std::make_shared<SlotContent>();
    // The idle engines of the system engine (tens of megabytes) make room for the load, whose
    // file bytes, parsed graphs and first nets are the largest buffers until the reading's
    // detection; the reading builds them again during its recognition, or here when the load
    // fails.
    set_aside_system_engines();
    // Each file is read, then opened to be read again by the nets, one after the other: the
    // bytes read here are not kept.
    auto open_model = [&](const std::filesystem::path& path,
                          const char* what) -> std::shared_ptr<const ModelSource> {
      auto bytes = read_model_file(path);
      if (!bytes) {
        fresh->error = std::string("ocr_failed: load ") + what + " model: " + bytes.error();
        return nullptr;
      }
      std::string why;
      auto source = ModelSource::open_file(path, *bytes, &why);
      if (!source) fresh->error = std::string("ocr_failed: load ") + what + " model: " + why;
      return source;
    };
    auto det_source = open_model(det, "detection");
    auto rec_source = det_source ? open_model(rec, "recognition") : nullptr;
    std::string stage;
    try {
      if (rec_source) {
        auto built = build_local_engine(std::move(det_source), std::move(rec_source), &stage);
        if (built)
          fresh->engine = std::move(built).value();
        else
          fresh->error = "ocr_failed: engine init: " + built.error();
      }
    } catch (const std::exception& e) {
      fresh->error = "ocr_failed: load " + stage + " model: " + e.what();
    }
    if (!fresh->engine) restore_system_engines();
    content = slot_fill(std::move(fresh));
  }
  if (!content->engine) return error(content->error);
  return content->engine;
}

}  // namespace

Result<std::shared_ptr<const LocalEngine>> engine_by(const Deadline& deadline) {
  if (!deadline || slot_get() ||
      *deadline - std::chrono::steady_clock::now() >= std::chrono::milliseconds(kModelLoadBudgetMs))
    return engine_from_slot();
  return std::shared_ptr<const LocalEngine>();
}

}  // namespace qel::ocr
