// The system engine's Tesseract engines, kept set up per language for the readings to borrow.
#include "ocr/engine_pool.h"

#include <sched.h>

#include <algorithm>

namespace qel::ocr {

size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

EnginePool& engine_pool() {
  static EnginePool* pool = new EnginePool();  // outlives every caller thread
  return *pool;
}

void set_aside_system_engines() { engine_pool().set_aside(); }

void restore_system_engines() { engine_pool().restore(); }

size_t system_engines_aside() { return engine_pool().aside(); }

void await_system_engines(const Deadline& until) { engine_pool().join_restore(until); }

size_t system_engines_idle() { return engine_pool().idle(); }

size_t system_engines_built() { return engine_pool().built(); }

}  // namespace qel::ocr
