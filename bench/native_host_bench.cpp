// The native-messaging host's start: process start to its first answer (get_version), against the
// start of node and of the python3 interpreter (each to its exit), all measured in the same run;
// and the shared libraries the host has loaded when it answers. The python3 found on PATH may be a
// version manager's shell shim that takes ten times the interpreter's own start, so the
// interpreter itself is timed: the system's (/usr/bin/python3, what a native-messaging manifest
// would name), else the one the python3 on PATH runs, asked once for its path.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_report.h"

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
  ok = ok && read_all(c.out, answer.data(), answer.size()) && answer.find("\"result\"") != std::string::npos;
  if (count_libraries) {
    std::ifstream maps("/proc/" + std::to_string(c.pid) + "/maps");
    std::set<std::string> libs;
    for (std::string line; std::getline(maps, line);) {
      auto slash = line.find('/');
      if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libs.insert(line.substr(slash));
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

void BM_NodeStart(benchmark::State& st) { run_to_exit(st, {"node", "-e", ""}); }
void BM_Python3Start(benchmark::State& st) { run_to_exit(st, {g_python3, "-c", ""}); }

}  // namespace

BENCHMARK(BM_NativeHostFirstAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Python3Start)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_host = QEL_APP_BINARY;
  g_python3 = real_python3();
  signal(SIGPIPE, SIG_IGN);
  std::printf("Measured: the host from process start to its answer to get_version; node -e '' and "
              "%s -c '' (the interpreter itself, not a shim on PATH) from process start to exit.\n",
              g_python3.c_str());
  qel::bench::RecordingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  host_round(true);
  std::printf("\nratios:\n");
  rep.ratio("--native-host first answer / node start", "BM_NativeHostFirstAnswer", "BM_NodeStart", "report");
  rep.ratio("--native-host first answer / python3 start", "BM_NativeHostFirstAnswer", "BM_Python3Start", "report");
  std::printf("%-58s %8.3f ms (target <= 30 ms)\n", "--native-host first answer",
              rep.ns("BM_NativeHostFirstAnswer") / 1e6);
  std::printf("%-58s %8zu\n", "shared libraries loaded at the first answer", g_libraries);
  benchmark::Shutdown();
}
