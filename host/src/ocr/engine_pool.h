// The system engine's Tesseract engines, kept set up per language for the readings to borrow.
#pragma once

#include <tesseract/baseapi.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ocr/ocr.h"
#include "ocr/system_languages.h"

namespace qel::ocr {

constexpr size_t kMaxWorkers = 4;  // blocks recognised at the same time, one engine each

// The processors this process may run on (a CPU affinity mask may allow fewer than the machine
// has): more recognising threads than that take turns, each with an engine of its own to set up.
size_t usable_cores();

class EnginePool;

EnginePool& engine_pool();

// Initialised engines kept per tessdata code; one caller at a time uses an engine.
class EnginePool {
 public:
  using Api = std::unique_ptr<tesseract::TessBaseAPI>;

  Api acquire(const std::string& code) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // An engine being built again (see restore) is ready sooner than a new one.
      changed_.wait(lock, [&] { return !idle_[code].empty() || building_[code] == 0; });
      auto& idle = idle_[code];
      if (!idle.empty()) {
        Api api = std::move(idle.back());
        idle.pop_back();
        ++in_use_[code];
        return api;
      }
      // One set aside comes back as this one.
      if (auto it = aside_.find(code); it != aside_.end() && it->second > 0) --it->second;
    }
    Api api = make(code);
    if (api) {
      std::lock_guard<std::mutex> lock(mu_);
      ++in_use_[code];
    }
    return api;
  }

  // An engine holds its language's model (tens of megabytes): no more stay idle, over every
  // language and every caller, than one reading uses at once. One past that is freed (after the
  // lock is given back).
  void release(const std::string& code, Api api) {
    api->Clear();
    Api dropped;
    std::lock_guard<std::mutex> lock(mu_);
    if (in_use_[code] > 0) --in_use_[code];
    if (idle_count() >= kMaxWorkers) {
      dropped = std::move(api);
    } else {
      idle_[code].push_back(std::move(api));
    }
    changed_.notify_all();
  }

  // Frees the idle engines (10-15 MB each), to be built again by restore().
  void set_aside() {
    std::map<std::string, std::vector<Api>> dropped;  // freed after the lock is given back
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [code, engines] : idle_) aside_[code] += engines.size();
    dropped.swap(idle_);
  }

  // Builds again, one thread each, the engines set aside, and answers at once; they join the
  // idle ones as they are ready (a caller waiting for one takes the first).
  void restore() {
    std::map<std::string, size_t> todo;
    {
      std::lock_guard<std::mutex> lock(mu_);
      todo.swap(aside_);
      for (const auto& [code, n] : todo) building_[code] += n;
    }
    build(todo);
  }

  // Builds, one thread each, the engines that `code` lacks for `n` readers at once (idle, in use,
  // set aside or being built), and answers at once: a first reading's workers then take them as
  // they are ready, and later readings find them idle, instead of each worker setting one up
  // (150-500 ms) while the first reads the blocks alone.
  // Answers whether it started any.
  bool warm(const std::string& code, size_t n) {
    std::map<std::string, size_t> todo;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const size_t have = idle_[code].size() + in_use_[code] + aside_[code] + building_[code];
      if (have >= n) return false;
      todo[code] = n - have;
      building_[code] += n - have;
    }
    build(todo);
    return true;
  }

 private:
  // Builds the engines counted in building_ (with mu_ free).
  void build(const std::map<std::string, size_t>& todo) {
    std::lock_guard<std::mutex> lock(builders_mu_);
    // Builds that a reading with a deadline left running are waited for at exit at the latest
    // (registered after the libraries' own teardown, so it runs before it).
    static const bool joined_at_exit = [] {
      return std::atexit([] { engine_pool().join_restore(std::nullopt); }) == 0;
    }();
    (void)joined_at_exit;
    for (const auto& [code, n] : todo)
      for (size_t i = 0; i < n; ++i)
        builders_.emplace_back([this, code] {
          Api api = make(code);
          Api dropped;
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (api && idle_count() < kMaxWorkers)
              idle_[code].push_back(std::move(api));
            else
              dropped = std::move(api);
          }
          dropped.reset();
          std::lock_guard<std::mutex> lock(mu_);
          --building_[code];
          changed_.notify_all();
        });
  }

 public:
  size_t aside() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& [code, count] : aside_) n += count;
    return n;
  }

  // Waits for the engines restore() is building (a library torn down at exit under a thread in
  // Tesseract's set-up would crash the program).
  size_t idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_count();
  }

  // With `until`, only up to then: builds still running go on, to be joined by a later call.
  void join_restore(const Deadline& until) {
    if (until) {
      std::unique_lock<std::mutex> lock(mu_);
      auto none_building = [&] {
        return std::all_of(building_.begin(), building_.end(),
                           [](const auto& b) { return b.second == 0; });
      };
      if (!changed_.wait_until(lock, *until, none_building)) return;
    }
    std::vector<std::thread> builders;
    {
      std::lock_guard<std::mutex> lock(builders_mu_);
      builders.swap(builders_);
    }
    for (auto& t : builders) t.join();
  }

 public:
  size_t built() const { return built_.load(); }

 private:
  Api make(const std::string& code) {
    built_.fetch_add(1);
    Api api = std::make_unique<tesseract::TessBaseAPI>();
    std::string dir = tessdata_dir().string();
    if (api->Init(dir.c_str(), code.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    api->SetVariable("debug_file", "/dev/null");
    return api;
  }
  size_t idle_count() const {  // with mu_ held
    size_t idle = 0;
    for (const auto& [c, engines] : idle_) idle += engines.size();
    return idle;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Api>> idle_;
  std::map<std::string, size_t> aside_;     // engines freed by set_aside, per code
  std::map<std::string, size_t> building_;  // engines restore() or warm() is building, per code
  std::map<std::string, size_t> in_use_;    // engines acquired and not released, per code
  std::atomic<size_t> built_{0};            // engines set up, ever
  std::mutex builders_mu_;
  std::vector<std::thread> builders_;  // restore()'s threads, until joined
};

}  // namespace qel::ocr
