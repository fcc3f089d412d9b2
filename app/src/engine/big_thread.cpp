/*
 * Starts detached pthreads with a caller-chosen stack size. The name and body travel to the new
 * thread in a heap-allocated Start, which that thread frees once it runs.
 */
#include "engine/big_thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace qel {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux refuses a name longer than 15 bytes plus the NUL outright, so a long one is cut rather
  // than lost.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

VoidResult spawn_detached(const std::string& name, std::size_t stack_bytes,
                          std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return error("pthread_attr_init: " + std::string(std::strerror(rc)));
  }
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0 && stack_bytes > 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return error("pthread_attr_setstacksize: " + std::string(std::strerror(rc)));
  }
  auto* start = new Start{name, std::move(body)};
  pthread_t tid;
  rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // thread_main never ran, so its unique_ptr will not free this.
    delete start;
    return error("pthread_create: " + std::string(std::strerror(rc)));
  }
  return ok_status();
}

}  // namespace qel
