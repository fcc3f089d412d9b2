// Text recognition through one long-lived native-messaging host, as a browser's or a peer's
// requests meet it, on real screenshots shown full-screen on a private display of their size
// (Chromium pages at 1280x720, 1920x1080 and 2560x1440; desktops of xterm, xcalc and Mousepad at
// 1920x1080), beside the `tesseract` command on the same picture:
//
// - one whole-display pass of the default text wait (`wait_for_text`, no engine named, timeoutMs
//   0, a word that is not there, so that every stage runs) on a screen the host has not read
//   before, and the same pass again on the unchanged screen;
// - the local engine's `ocr_image` of the same picture: its first read, then twice again;
// - the `tesseract` command on the picture (its own start and model load included, as a script
//   would run it), as installed and with OMP_THREAD_LIMIT=1.
//
// Each figure is wall time, the CPU time it cost (the host's, or the command's) and the peak
// resident memory of the host since it started (both engines loaded), or the command's own peak.
// Medians over QEL_TEXT_HOST_ROUNDS rounds (default 3); within a round every screen's host figures
// and the command's are taken one after the other, so that both meet the same load.
//
//   text_host_bench [--words] [FILTER]   FILTER: only screens whose name holds it
//   QEL_OCR_SCREENS=DIR reuses pages rendered before by bench/ocr_screens/render.sh DIR.
//   --words prints, per screen, what each engine reads (to compare builds) instead of timing.
//   --answers prints, per screen, what the default text wait answers (found, and where) for each
//   word the screen shows (the page's own list of words, or what the engines read of a desktop),
//   one search each, after one pass for a word that is not there: to compare two builds' passes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "built_program.h"
#include "host/image.h"
#include "host/json.h"
#include "table_rows.h"
#include "tests/support/probe_window.h"
#include "tests/support/source_tree.h"
#include "tests/support/test_display.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qel::Json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The host process and its pipes.
class Host {
 public:
  Host() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    // QEL_TEXT_HOST_APP names another build of the program (to compare two builds in one run).
    const char* app = std::getenv("QEL_TEXT_HOST_APP") ? std::getenv("QEL_TEXT_HOST_APP")
                                                       : qel::bench::built_program();
    char* args[] = {const_cast<char*>(app), const_cast<char*>("--native-host"), nullptr};
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args, environ) != 0)
      throw std::runtime_error("cannot start the host");
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~Host() {
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  struct Answer {
    Json result;  // the reply's result, or null
    std::string error;
    double wall_ms = 0, cpu_ms = 0;
  };

  Answer call(const std::string& method, const Json& params) {
    const std::string body = Json{{"id", ++id_}, {"method", method}, {"params", params}}.dump();
    const uint32_t n = uint32_t(body.size());
    unsigned char hdr[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    Answer a;
    const double cpu0 = cpu_ms();
    const auto t0 = Clock::now();
    if (write(in_, hdr, 4) != 4 || write(in_, body.data(), n) != ssize_t(n))
      throw std::runtime_error("host gone");
    unsigned char len[4];
    read_all(reinterpret_cast<char*>(len), 4);
    std::string reply(size_t(len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24), '\0');
    read_all(reply.data(), reply.size());
    a.wall_ms = ms_since(t0);
    a.cpu_ms = cpu_ms() - cpu0;
    Json j = Json::parse(reply);
    if (j.contains("result")) a.result = j["result"];
    if (j.contains("error"))
      a.error = j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump();
    return a;
  }

  // User and system time of all the host's threads so far.
  double cpu_ms() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(s.substr(s.rfind(')') + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) ut = std::stoull(f);
      if (i == 15) {
        st = std::stoull(f);
        break;
      }
    }
    return double(ut + st) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  }
  double peak_mb() const { return status_mb("VmHWM:"); }
  double rss_mb() const { return status_mb("VmRSS:"); }

 private:
  double status_mb(const char* key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
    return 0;
  }
  void read_all(char* p, size_t n) {
    while (n > 0) {
      ssize_t k = read(out_, p, n);
      if (k <= 0) throw std::runtime_error("the host gave no answer");
      p += k;
      n -= size_t(k);
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int id_ = 0;
};

struct CliRun {
  double wall_ms = 0, cpu_ms = 0, peak_mb = 0;
  std::string text;
};

// `threads` 0: the command as installed (OpenMP's own choice of threads); else OMP_THREAD_LIMIT.
CliRun run_tesseract(const fs::path& png, const fs::path& out_base, int threads = 0) {
  CliRun r;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env_text.emplace_back(*e);
  if (threads > 0) env_text.push_back("OMP_THREAD_LIMIT=" + std::to_string(threads));
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string in = png.string(), out = out_base.string();
  char* args[] = {const_cast<char*>("tesseract"), const_cast<char*>(in.c_str()),
                  const_cast<char*>(out.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, "tesseract", &fa, nullptr, args, env.data()) != 0)
    throw std::runtime_error("no tesseract");
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.wall_ms = ms_since(t0);
  r.cpu_ms = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
             double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  r.peak_mb = double(ru.ru_maxrss) / 1024.0;
  std::ifstream txt(out + ".txt");
  r.text.assign((std::istreambuf_iterator<char>(txt)), {});
  return r;
}

struct Screen {
  std::string name;
  fs::path png;
  int width = 0, height = 0;
};

std::vector<Screen> screens_of(const fs::path& pages) {
  std::vector<Screen> out;
  auto add = [&](const fs::path& p, const std::string& name) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto info = qel::read_png_info(bytes.data(), bytes.size());
    if (!info) return;
    out.push_back(Screen{name, p, int(info->width), int(info->height)});
  };
  for (const char* page :
       {"docs-light", "docs-dark", "mail-light", "form-light", "dashboard-light"})
    for (const char* size : {"1280x720", "1920x1080", "2560x1440"}) {
      fs::path p = pages / (std::string(page) + "-" + size + ".png");
      if (fs::exists(p)) add(p, std::string("chromium ") + page + " " + size);
    }
  for (const char* desk : {"desktop-xterm-xcalc-mousepad", "chromium-form-xcalc"})
    add((qel::test::source_tree() / "bench" / "screens") / (std::string(desk) + ".png"),
        std::string(desk) + " 1920x1080");
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
  std::map<std::string, std::vector<double>> wall, cpu, peak;
  void add(const std::string& k, double w, double c, double p) {
    wall[k].push_back(w);
    cpu[k].push_back(c);
    peak[k].push_back(p);
  }
};

std::vector<std::string> words_of(const Json& reading) {
  std::vector<std::string> out;
  if (reading.is_object() && reading.contains("lines"))
    for (const auto& line : reading["lines"])
      for (const auto& w : line["words"]) {
        const auto& r = w["rect"];
        char at[64];
        std::snprintf(at, sizeof at, "@%.0f,%.0f", r["x"].get<double>(), r["y"].get<double>());
        out.push_back(w["text"].get<std::string>() + at);
      }
  return out;
}

int run(int argc, char** argv) {
  bool words = false, answers = false;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--words")
      words = true;
    else if (a == "--answers")
      answers = true;
    else
      filter = a;
  }
  words = words || answers;
  signal(SIGPIPE, SIG_IGN);
  if (!std::getenv("QELVANE_OCR_MODELS")) setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  const int rounds = std::max(
      1,
      std::atoi(std::getenv("QEL_TEXT_HOST_ROUNDS") ? std::getenv("QEL_TEXT_HOST_ROUNDS") : "3"));
  fs::path dir = fs::temp_directory_path() / ("qel-text-host-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path pages = dir / "web";
  if (const char* given = std::getenv("QEL_OCR_SCREENS")) {
    pages = given;
  } else {
    std::string cmd =
        "'" + (qel::test::ocr_screen_pages() / "render.sh").string() + "' '" + pages.string() + "'";
    for (const char* p : {"docs", "mail", "form", "dashboard"})
      for (const char* s : {"1280x720:1", "1920x1080:1", "2560x1440:1.5"})
        cmd += std::string(" ") + p + ":light:" + s;
    for (const char* s : {"1280x720:1", "1920x1080:1", "2560x1440:1.5"})
      cmd += std::string(" docs:dark:") + s;
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("rendering the pages failed: " + cmd);
  }
  std::vector<Screen> screens = screens_of(pages);
  if (!filter.empty())
    std::erase_if(screens,
                  [&](const Screen& s) { return s.name.find(filter) == std::string::npos; });
  std::map<std::pair<int, int>, std::vector<Screen>> by_size;
  for (const auto& s : screens) by_size[{s.width, s.height}].push_back(s);

  std::printf("load average at the start: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  Figures fig;
  std::map<std::string, double>
      host_peak;  // per display size: the host's peak over all its requests
  const Json missing{{"text", "NoSuchWordHere"}, {"timeoutMs", 0}};
  for (auto& [size, list] : by_size) {
    qel::test::TestDisplay display({.width = size.first, .height = size.second});
    qel::test::ProbeWindow shown({.x = 0, .y = 0, .width = size.first, .height = size.second});
    // A host of its own each round: every screen is new to it.
    for (int round = 0; round < (words ? 1 : rounds); ++round) {
      Host host;
      // Both engines loaded before any figure, on a small picture of no screen measured.
      {
        std::vector<uint8_t> blank(64 * 32 * 3, 255);
        auto png = qel::encode_png(blank.data(), 64, 32, qel::PngColor::kRgb, std::nullopt);
        const std::string b64 = qel::base64_encode(*png);
        auto a = host.call("ocr_image", Json{{"content", b64}});
        auto b = host.call("ocr_image", Json{{"content", b64}, {"engine", "ocrs"}});
        if (!a.error.empty() || !b.error.empty())
          throw std::runtime_error("engines: " + a.error + " " + b.error);
      }
      for (const Screen& s : list) {
        std::ifstream in(s.png, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto img = qel::decode_picture(bytes.data(), bytes.size());
        if (!img) throw std::runtime_error(s.png.string() + ": " + img.error());
        shown.show_rgb(img->pixels, int(img->width), int(img->height));
        const fs::path& png = s.png;
        if (answers) {
          // The words to look for: the page's list beside its picture, else what either engine
          // reads.
          std::vector<std::string> wanted;
          fs::path tsv = png;
          tsv.replace_extension(".tsv");
          if (std::ifstream list(tsv); list) {
            for (std::string line; std::getline(list, line);)
              if (auto tab = line.find('\t'); tab != std::string::npos && tab > 0)
                wanted.push_back(line.substr(0, tab));
          } else {
            for (const char* engine : {"", "ocrs"}) {
              Json params{{"path", png.string()}};
              if (*engine) params["engine"] = engine;
              auto read = host.call("ocr_image", params);
              for (auto w : words_of(read.result)) wanted.push_back(w.substr(0, w.rfind('@')));
            }
          }
          std::sort(wanted.begin(), wanted.end());
          wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
          std::erase_if(wanted, [](const std::string& w) {
            return w.find_first_of("*? ") != std::string::npos;
          });
          auto pass = host.call("wait_for_text", missing);
          std::printf("== %s\nmissing word found: %s\n", s.name.c_str(),
                      pass.result["found"].dump().c_str());
          for (const auto& w : wanted) {
            auto a = host.call("wait_for_text", Json{{"text", w}, {"timeoutMs", 0}});
            std::printf("%s:", w.c_str());
            if (!a.error.empty())
              std::printf(" error %s", a.error.c_str());
            else
              for (const auto& m : a.result["matches"])
                std::printf(" %s@%s,%s", m.value("text", std::string()).c_str(),
                            m["rect"]["x"].dump().c_str(), m["rect"]["y"].dump().c_str());
            std::printf("\n");
          }
          std::fflush(stdout);
          continue;
        }
        if (words) {
          auto sys = host.call("ocr_image", Json{{"path", png.string()}});
          auto loc = host.call("ocr_image", Json{{"path", png.string()}, {"engine", "ocrs"}});
          std::printf("== %s\nsystem:", s.name.c_str());
          for (const auto& w : words_of(sys.result)) std::printf(" %s", w.c_str());
          std::printf("\nlocal:");
          for (const auto& w : words_of(loc.result)) std::printf(" %s", w.c_str());
          std::printf("\n");
          continue;
        }
        auto pass = host.call("wait_for_text", missing);
        if (!pass.error.empty() || pass.result["found"] != false)
          throw std::runtime_error("wait: " + pass.error + pass.result.dump());
        fig.add(s.name + "|pass first", pass.wall_ms, pass.cpu_ms, host.peak_mb());
        auto again = host.call("wait_for_text", missing);
        fig.add(s.name + "|pass unchanged", again.wall_ms, again.cpu_ms, host.peak_mb());
        for (int k = 1; k <= 3; ++k) {
          auto local = host.call("ocr_image", Json{{"path", png.string()}, {"engine", "ocrs"}});
          if (!local.error.empty()) throw std::runtime_error("local: " + local.error);
          fig.add(s.name + "|local read " + std::to_string(k), local.wall_ms, local.cpu_ms,
                  host.peak_mb());
        }
        auto cli = run_tesseract(png, dir / "cli");
        fig.add(s.name + "|tesseract CLI", cli.wall_ms, cli.cpu_ms, cli.peak_mb);
        // On a loaded machine OpenMP's waiting threads take many times the command's own work.
        auto one = run_tesseract(png, dir / "cli", 1);
        fig.add(s.name + "|CLI, 1 thread", one.wall_ms, one.cpu_ms, one.peak_mb);
      }
      const std::string name = std::to_string(size.first) + "x" + std::to_string(size.second);
      host_peak[name] = std::max(host_peak[name], host.peak_mb());
    }
  }
  if (words) return 0;
  std::printf(
      "\nmedians of %d rounds (wall ms / CPU ms / peak MB: the host's since its start, or the "
      "command's own)\n",
      rounds);
  std::string last;
  const qel::bench::TableRows rows(2, 18);
  for (const auto& [key, walls] : fig.wall) {
    const std::string screen = key.substr(0, key.find('|')), what = key.substr(key.find('|') + 1);
    if (screen != last) std::printf("%s\n", screen.c_str());
    last = screen;
    const std::string cli_key = screen + "|tesseract CLI";
    const std::string one_key = screen + "|CLI, 1 thread";
    std::string against_cli;
    if (what.find("CLI") == std::string::npos && fig.wall.count(cli_key))
      against_cli = qel::bench::TableRows::cell("   %.2fx the CLI, %.2fx on 1 thread",
                                                median(walls) / median(fig.wall[cli_key]),
                                                median(walls) / median(fig.wall[one_key]));
    rows.row(what, "%8.0f ms  cpu %8.0f ms  peak %5.0f MB%s", median(walls), median(fig.cpu[key]),
             median(fig.peak[key]), against_cli.c_str());
  }
  const qel::bench::TableRows totals(0, 0);
  for (const auto& [size, mb] : host_peak)
    totals.row("native host with both engines, " + size + " screens:",
               "peak %.0f MB (goal <= 150 MB)", mb);
  std::printf("load average at the end: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "text_host_bench: %s\n", e.what());
    return 1;
  }
}
