// Many extension clients on loopback while a macro logs: every client gets every line once and in
// order, and the sessions' threads and memory are given back when the clients leave.
#include <gtest/gtest.h>

#include <fstream>
#include <semaphore>
#include <sstream>

#include "engine/run.h"
#include "ext/ext_session.h"
#include "ext/fake_extension_client.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 20;
constexpr int kLines = 5000;

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long proc_status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      long v = -1;
      rest >> v;
      return v;
    }
  }
  return -1;
}

using ExtLoad = test::LinkFixture;

struct ClientResult {
  std::vector<int> numbers;  // the N of each "load N" line, in arrival order
  int duplicates = 0;
  bool seq_gap = false;
  std::string gap;  // the first gap seen
  bool admitted = false;
};

void connect_and_leave(uint16_t port, int n) {
  std::vector<std::unique_ptr<test::ExtClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(test::ExtClient::connect(port));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(clients.back()->send(test::hello("tok-1")));
    ASSERT_TRUE(clients.back()->next_of("hello_ok"));
  }
  for (auto& c : clients) c->close();
}

TEST_F(ExtLoad, TwentyClientsEachGetEveryLineOnceInOrder) {
  // The run log is filled to its limit first, so that its size is the same before and after.
  for (size_t i = 0; i < kRunLogLimit; ++i) append_run_log(*state_, "info", "filler");
  // One round of connections first: thread stacks and allocator arenas are then part of the
  // baseline, and only what the load round keeps counts.
  connect_and_leave(port_, kClients);
  ASSERT_TRUE(wait_no_peers());
  // The engine's own helper threads start with the first run and stay.
  ASSERT_TRUE(start_macro_run_plain(state_, "warm.d.js", "qel.log('warm');"));
  ASSERT_TRUE(test::wait_until([&] { return !state_->running_flag.load(); }, 30s));
  const long threads_before = proc_status("Threads");
  ASSERT_TRUE(test::wait_until([&] { return proc_status("Threads") <= threads_before; }, 10s));
  const long rss_before = proc_status("VmRSS");

  std::vector<ClientResult> results(kClients);
  std::atomic<int> tried{0};
  std::atomic<bool> run_over{false};
  std::atomic<bool> given_up{false};  // the test failed before the readers had all they wait for
  // The endpoint lets kMaxAwaitingHello peers wait for their hello at once and closes further
  // ones at accept (a flood guard). On a busy machine twenty peers connecting together can all be
  // waiting before the first hello is read, so the clients greet a few at a time, as a browser's
  // extensions come up; all twenty are connected while the macro logs.
  std::counting_semaphore<kMaxAwaitingHello> greeting(kMaxAwaitingHello / 2);
  std::vector<std::thread> readers;
  // Every reader is joined however the test ends: a failed wait below returns early, and the
  // readers stop waiting for their lines at once.
  struct JoinReaders {
    std::vector<std::thread>& threads;
    std::atomic<bool>& over;
    std::atomic<bool>& given_up;
    ~JoinReaders() {
      given_up = true;
      over = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_readers{readers, run_over, given_up};
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      ClientResult& r = results[i];
      greeting.acquire();
      auto c = test::ExtClient::connect(port_);
      if (c && c->send(test::hello("tok-1"))) r.admitted = c->next_of("hello_ok").has_value();
      greeting.release();
      ++tried;
      if (!r.admitted) return;
      uint64_t last_seq = 0;
      std::vector<bool> seen(kLines, false);
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (static_cast<int>(r.numbers.size()) < kLines && !given_up &&
             std::chrono::steady_clock::now() < deadline) {
        auto m = c->next(1s);
        if (!m) {
          if (c->closed()) break;
          continue;
        }
        if ((*m)["type"] != "log") continue;
        uint64_t seq = (*m)["seq"];
        if (last_seq && seq != last_seq + 1 && !r.seq_gap) {
          r.seq_gap = true;
          r.gap = std::to_string(last_seq) + " then " + std::to_string(seq) + " " + m->dump();
        }
        last_seq = seq;
        const std::string text = (*m)["text"];
        if (text.rfind("load ", 0) != 0) continue;
        int n = std::stoi(text.substr(5));
        if (n >= 0 && n < kLines && seen[n]) ++r.duplicates;
        if (n >= 0 && n < kLines) seen[n] = true;
        r.numbers.push_back(n);
      }
      while (!run_over) std::this_thread::sleep_for(10ms);
      c->close();
    });
  }
  ASSERT_TRUE(test::wait_until([&] { return tried.load() == kClients; }, 60s));
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(results[i].admitted)
        << "client " << i << " was not admitted"
        << (test::lines_told(*state_, "extension endpoint: connection refused: " +
                                          std::to_string(kMaxAwaitingHello) +
                                          " connections are still waiting for their hello") > 0
                ? " (the endpoint refused connections: too many waited for their hello at once)"
                : "");
  }
  // 5000 lines in batches of 100 with a pause of 80 ms: about 4 s of logging.
  ASSERT_TRUE(
      start_macro_run_plain(state_, "load.d.js",
                            "for (var b = 0; b < 50; b++) {\n"
                            "  for (var i = 0; i < 100; i++) qel.log('load ' + (b * 100 + i));\n"
                            "  qel.sleep(80);\n"
                            "}"));
  ASSERT_TRUE(test::wait_until([&] { return !state_->running_flag.load(); }, 60s));
  run_over = true;
  for (auto& t : readers) t.join();

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const ClientResult& r = results[i];
    EXPECT_TRUE(r.admitted);
    EXPECT_FALSE(r.seq_gap) << r.gap;
    EXPECT_EQ(r.duplicates, 0);
    ASSERT_EQ(r.numbers.size(), static_cast<size_t>(kLines));
    for (int n = 0; n < kLines; ++n) {
      if (r.numbers[n] != n) {
        ADD_FAILURE() << "line " << n << " arrived as " << r.numbers[n];
        break;
      }
    }
  }

  ASSERT_TRUE(wait_no_peers());
  EXPECT_TRUE(state_->outbox.get().empty());
  EXPECT_TRUE(test::wait_until([&] { return proc_status("Threads") <= threads_before; }, 10s))
      << proc_status("Threads") << " threads, " << threads_before << " before";
  // The macro run's engine and the clients' buffers may keep a little of what they touched.
  const long rss_after = proc_status("VmRSS");
  RecordProperty("rss_before_kb", std::to_string(rss_before));
  RecordProperty("rss_after_kb", std::to_string(rss_after));
  RecordProperty("threads_before", std::to_string(threads_before));
  RecordProperty("threads_after", std::to_string(proc_status("Threads")));
  EXPECT_LT(rss_after, rss_before + 32 * 1024)
      << "VmRSS " << rss_after << " kB, " << rss_before << " kB before";
}

}  // namespace
}  // namespace qel
