// The native-messaging host's start: process start to its first answer (get_version), against the
// start of node and of the python3 interpreter (each to its exit), all measured in the same run;
// and the shared libraries the host has loaded when it answers. The python3 found on PATH may be a
// version manager's shell shim that takes ten times the interpreter's own start, so the
// interpreter itself is timed: the system's (/usr/bin/python3, what a native-messaging manifest
// would name), else the one the python3 on PATH runs, asked once for its path.
//
// get_version loads no engine. The first answers that do, each in a fresh host on a private
// 1920x1080 Xvfb showing a screenshot of real programs (xterm, xcalc, Mousepad): the first
// search_desktop (a 32x32 cut-out of the screen), the first ocr_image of the screenshot with the
// system engine and with the local one, each beside its peer (the tesseract command on the same
// file, with one OpenMP thread; the host's own second answer of the same request), with the host's
// peak memory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "bench_report.h"
#include "built_program.h"
#include "host/base64.h"
#include "host/image.h"
#include "tests/support/probe_window.h"
#include "tests/support/source_tree.h"
#include "tests/support/test_display.h"

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Child spawn_piped(const std::vector<std::string>& argv) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  posix_spawn_file_actions_addclose(&fa, to[1]);
  posix_spawn_file_actions_addclose(&fa, from[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(to[0]);
  close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

std::string g_host;
size_t g_libraries = 0;

// One host process: start, one request, its answer; optionally the libraries it has mapped then.
bool host_round(bool count_libraries) {
  Child c = spawn_piped({g_host, "--native-host"});
  if (c.pid < 0) return false;
  const std::string body = R"({"id":1,"method":"get_version","params":{}})";
  const uint32_t n = uint32_t(body.size());
  unsigned char hdr[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  bool ok = write(c.in, hdr, 4) == 4 && write(c.in, body.data(), n) == ssize_t(n);
  unsigned char len[4];
  ok = ok && read_all(c.out, reinterpret_cast<char*>(len), 4);
  std::string answer(ok ? size_t(len[0] | len[1] << 8 | len[2] << 16 | len[3] << 24) : 0, '\0');
  ok = ok && read_all(c.out, answer.data(), answer.size()) &&
       answer.find("\"result\"") != std::string::npos;
  if (count_libraries) {
    std::ifstream maps("/proc/" + std::to_string(c.pid) + "/maps");
    std::set<std::string> libs;
    for (std::string line; std::getline(maps, line);) {
      auto slash = line.find('/');
      if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
        libs.insert(line.substr(slash));
    }
    g_libraries = libs.size();
  }
  close(c.in);
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return ok;
}

void BM_NativeHostFirstAnswer(benchmark::State& st) {
  for (auto _ : st) {
    if (!host_round(false)) st.SkipWithError("the host gave no answer");
  }
}

void run_to_exit(benchmark::State& st, const std::vector<std::string>& argv) {
  for (auto _ : st) {
    Child c = spawn_piped(argv);
    if (c.pid < 0) {
      st.SkipWithError("cannot start");
      break;
    }
    close(c.in);
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
  }
}

std::string g_python3;

std::string real_python3() {
  std::error_code ec;
  if (std::filesystem::is_regular_file("/usr/bin/python3", ec)) return "/usr/bin/python3";
  std::string path;
  if (FILE* p = popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r")) {
    char buf[4096];
    if (fgets(buf, sizeof buf, p)) path = buf;
    pclose(p);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) path = "python3";
  return path;
}

// One host given `requests` in turn: the milliseconds from its start to each answer (negative where
// an answer did not come or held no result), and its peak memory in MB at the end.
struct Session {
  std::vector<double> answer_ms;
  double peak_mb = 0;
};
Session host_session(const std::vector<std::string>& requests) {
  Session out;
  const auto t0 = std::chrono::steady_clock::now();
  Child c = spawn_piped({g_host, "--native-host"});
  if (c.pid < 0) return out;
  for (const std::string& body : requests) {
    const uint32_t n = uint32_t(body.size());
    unsigned char hdr[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    bool ok = write(c.in, hdr, 4) == 4 && write(c.in, body.data(), n) == ssize_t(n);
    unsigned char len[4];
    ok = ok && read_all(c.out, reinterpret_cast<char*>(len), 4);
    std::string answer(ok ? size_t(len[0] | len[1] << 8 | len[2] << 16 | len[3] << 24) : 0, '\0');
    ok = ok && read_all(c.out, answer.data(), answer.size()) &&
         answer.find("\"result\"") != std::string::npos;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    out.answer_ms.push_back(ok ? ms : -1);
    if (!ok)
      std::fprintf(stderr, "native_host_bench: no result for %.80s: %.200s\n", body.c_str(),
                   answer.c_str());
  }
  std::ifstream status("/proc/" + std::to_string(c.pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) out.peak_mb = std::stod(line.substr(6)) / 1024.0;
  }
  close(c.in);
  close(c.out);
  int status_code = 0;
  waitpid(c.pid, &status_code, 0);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds of one run of a command to its exit.
double command_ms(const std::vector<std::string>& argv) {
  const auto t0 = std::chrono::steady_clock::now();
  Child c = spawn_piped(argv);
  if (c.pid < 0) return -1;
  close(c.in);
  char buf[4096];
  while (read(c.out, buf, sizeof buf) > 0) {
  }
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string request(int id, const char* method, const std::string& params) {
  return std::string("{\"id\":") + std::to_string(id) + ",\"method\":\"" + method +
         "\",\"params\":" + params + "}";
}

// The first answers that load an engine, on a private display, medians of `rounds` fresh hosts
// (interleaved with their peers, so that a change of the machine's load falls on both).
void first_engine_answers(int rounds) {
  const std::string screen_png =
      (qel::test::source_tree() / "bench" / "screens" / "desktop-xterm-xcalc-mousepad.png")
          .string();
  std::ifstream in(screen_png, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  auto pic = qel::decode_picture(reinterpret_cast<const uint8_t*>(png.data()), png.size());
  if (!pic || pic->width != 1920 || pic->height != 1080) {
    std::printf("\nfirst engine answers: no 1920x1080 screenshot at %s\n", screen_png.c_str());
    return;
  }
  if (!std::getenv("QELVANE_OCR_MODELS")) setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  qel::test::TestDisplay display;
  qel::test::ProbeWindow probe({.x = 0, .y = 0, .width = 1920, .height = 1080});
  probe.show_rgb(pic->pixels, 1920, 1080);
  // A 32x32 cut-out of the xterm's listing.
  std::vector<uint8_t> cut;
  for (uint32_t y = 0; y < 32; ++y) {
    const uint8_t* row = pic->pixels.data() + (size_t(100 + y) * 1920 + 60) * 3;
    cut.insert(cut.end(), row, row + 32 * 3);
  }
  const std::string search = request(
      1, "search_desktop",
      "{\"pattern\":{\"data\":\"" + qel::base64_encode(cut) + "\",\"width\":32,\"height\":32}}");
  const std::string path = "\"" + screen_png + "\"";
  const std::string ocr_system = request(2, "ocr_image", "{\"path\":" + path + "}");
  const std::string ocr_local =
      request(3, "ocr_image", "{\"path\":" + path + ",\"engine\":\"ocrs\"}");
  struct Figure {
    const char* what;
    std::string body;
    std::vector<double> first, second, peak;
  };
  Figure figures[] = {{"search_desktop 32x32", search, {}, {}, {}},
                      {"ocr_image, system engine", ocr_system, {}, {}, {}},
                      {"ocr_image, local engine", ocr_local, {}, {}, {}}};
  std::vector<double> version, tesseract;
  for (int r = 0; r < rounds; ++r) {
    Session v = host_session({request(0, "get_version", "{}")});
    if (!v.answer_ms.empty() && v.answer_ms[0] > 0) version.push_back(v.answer_ms[0]);
    for (Figure& f : figures) {
      Session s = host_session({f.body, f.body});
      if (s.answer_ms.size() == 2 && s.answer_ms[0] > 0 && s.answer_ms[1] > 0) {
        f.first.push_back(s.answer_ms[0]);
        f.second.push_back(s.answer_ms[1] - s.answer_ms[0]);
        f.peak.push_back(s.peak_mb);
      }
    }
    // One OpenMP thread: on a loaded machine its default team spins for minutes (2 min against
    // 1.1 s measured at a load of 44 on 8 cores).
    const double t = command_ms({"env", "OMP_THREAD_LIMIT=1", "tesseract", screen_png, "stdout"});
    if (t > 0) tesseract.push_back(t);
  }
  std::printf(
      "\nfirst answers of a fresh host that load an engine, a 1920x1080 screenshot of xterm, xcalc "
      "and Mousepad\n"
      "on a private display (medians of %d fresh hosts, interleaved with the tesseract command):\n",
      rounds);
  const qel::bench::TableRows rows(2, 28);
  rows.row("get_version (no engine)", "%9.1f ms from the host's start", median(version));
  for (const Figure& f : figures) {
    rows.row(f.what,
             "%9.1f ms from the host's start; the same request again %9.1f ms; peak memory %.0f MB",
             median(f.first), median(f.second), median(f.peak));
  }
  const double cli = median(tesseract);
  rows.row("tesseract command, 1 thread",
           "%9.1f ms (the peer of the system engine's first reading)", cli);
  if (cli > 0 && !figures[1].first.empty()) {
    rows.row("ratio", "%9.2f (first ocr_image, system engine / tesseract command)",
             median(figures[1].first) / cli);
  }
  if (cli > 0 && !figures[2].first.empty()) {
    rows.row("ratio", "%9.2f (first ocr_image, local engine / tesseract command)",
             median(figures[2].first) / cli);
  }
  std::fflush(stdout);
  XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
}

void BM_NodeStart(benchmark::State& st) { run_to_exit(st, {"node", "-e", ""}); }
void BM_Python3Start(benchmark::State& st) { run_to_exit(st, {g_python3, "-c", ""}); }

}  // namespace

BENCHMARK(BM_NativeHostFirstAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Python3Start)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_host = qel::bench::built_program();
  g_python3 = real_python3();
  signal(SIGPIPE, SIG_IGN);
  std::printf(
      "Measured: the host from process start to its answer to get_version; node -e '' and "
      "%s -c '' (the interpreter itself, not a shim on PATH) from process start to exit.\n",
      g_python3.c_str());
  qel::bench::RecordingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  host_round(true);
  std::printf("\nratios:\n");
  rep.ratio("--native-host first answer / node start", "BM_NativeHostFirstAnswer", "BM_NodeStart",
            "report");
  rep.ratio("--native-host first answer / python3 start", "BM_NativeHostFirstAnswer",
            "BM_Python3Start", "report");
  const qel::bench::TableRows rows(0, 58);
  rows.row("--native-host first answer", "%8.3f ms (target <= 30 ms)",
           rep.ns("BM_NativeHostFirstAnswer") / 1e6);
  rows.row("shared libraries loaded at the first answer", "%8zu", g_libraries);
  std::fflush(stdout);
  benchmark::Shutdown();
  first_engine_answers(std::getenv("QEL_HOST_ROUNDS") ? std::atoi(std::getenv("QEL_HOST_ROUNDS"))
                                                      : 5);
}
