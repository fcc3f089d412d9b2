// find_template on real 1920x1080 screenshots (bench/screens: xterm, xcalc and Mousepad; a Chromium
// form page), one scale, against OpenCV's matchTemplate (TM_CCOEFF_NORMED) plus minMaxLoc on the
// same pictures in the same run:
// - textured cut-outs of 8 to 512 px, each against OpenCV, and every hit of the 512 px one against
//   the exact search;
// - outline patterns (empty boxes, fields, panels, a check box) cut from the form page, each
// against
//   a textured cut-out of the same size, and their answers against the exact search;
// - the search on two cores against all the cores this process may use (the machine may have more
//   online than its affinity mask or CPU set gives it), in child processes bound to those cores,
//   beside what the same cores gain on independent arithmetic and on reading memory, split alike.
// Times are medians of repetitions (a busy machine slows some runs a lot); the CPU times are those
// of all the threads of the process, so a search that spreads over the cores shows its whole work.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "host/image.h"
#include "real_screens.h"
#include "vision/template_match.h"

namespace {

using qel::vision::RgbImage;

RgbImage load_screen(const char* name) {
  RgbImage img = qel::screens::load(name);
  if (img.empty()) std::exit(1);
  return img;
}

const RgbImage& desktop() {
  static RgbImage img = load_screen("desktop-xterm-xcalc-mousepad.png");
  return img;
}
const RgbImage& form() {
  static RgbImage img = load_screen("chromium-form-xcalc.png");
  return img;
}

using qel::screens::exact_answers;
using qel::screens::textured_cut;

constexpr uint32_t kTexturedSizes[] = {8, 16, 32, 64, 128, 192, 256, 512};

const RgbImage& textured_pattern(size_t i) {
  static std::vector<RgbImage> cuts = [] {
    std::vector<RgbImage> v;
    for (uint32_t s : kTexturedSizes) v.push_back(textured_cut(desktop(), s, s, s));
    return v;
  }();
  return cuts[i];
}

// Outlines on the form page: texture only in a thin border, flat inside.
struct Outline {
  const char* what;
  uint32_t x, y, w, h;
};
constexpr Outline kOutlines[] = {
    {"16x16 empty box", 309, 569, 16, 16},
    {"200x30 empty field", 104, 566, 200, 30},
    {"400x300 empty panel", 88, 640, 400, 300},
    {"300x120 rounded panel", 504, 624, 300, 120},
    {"251x23 empty field with margin", 155, 295, 251, 23},
    {"421x66 empty text area", 105, 443, 421, 66},
    {"17x17 check box with margin", 106, 408, 17, 17},
    {"320x140 rounded panel with margin", 494, 614, 320, 140},
    {"24x24 rounded corner of the panel", 502, 622, 24, 24},
    {"40x20 rounded panel's bottom edge", 780, 730, 40, 20},
};

RgbImage outline_pattern(size_t i) {
  const Outline& o = kOutlines[i];
  return qel::vision::copy_subimage(form(), o.x, o.y, o.w, o.h);
}

cv::Mat as_mat(const RgbImage& img) {
  return cv::Mat(int(img.height), int(img.width), CV_8UC3, const_cast<uint8_t*>(img.pixels.data()));
}

void BM_Textured(benchmark::State& st) {
  const RgbImage& p = textured_pattern(size_t(st.range(0)));
  qel::vision::SearchOptions o;
  for (auto _ : st) benchmark::DoNotOptimize(qel::vision::find_template(desktop(), p, o));
}

void BM_OpenCv(benchmark::State& st) {
  const RgbImage& p = textured_pattern(size_t(st.range(0)));
  cv::Mat hay = as_mat(desktop()), pat = as_mat(p), res;
  for (auto _ : st) {
    cv::matchTemplate(hay, pat, res, cv::TM_CCOEFF_NORMED);
    double mx = 0;
    cv::Point loc;
    cv::minMaxLoc(res, nullptr, &mx, nullptr, &loc);
    benchmark::DoNotOptimize(loc);
  }
}

void BM_Outline(benchmark::State& st) {
  const RgbImage p = outline_pattern(size_t(st.range(0)));
  qel::vision::SearchOptions o;
  for (auto _ : st) benchmark::DoNotOptimize(qel::vision::find_template(form(), p, o));
}

// A textured cut-out of the form page of the outline's size.
void BM_TexturedLikeOutline(benchmark::State& st) {
  const Outline& ol = kOutlines[st.range(0)];
  const RgbImage p = textured_cut(form(), ol.w, ol.h, ol.w * 1000 + ol.h);
  qel::vision::SearchOptions o;
  for (auto _ : st) benchmark::DoNotOptimize(qel::vision::find_template(form(), p, o));
}

// The best hit of the exact search: the whole score map, its peaks, the best score first (the first
// in row-major order on equal scores).
qel::vision::TemplateMatch exact_best(const RgbImage& hay, const RgbImage& p, float threshold) {
  auto peaks = qel::vision::find_peaks(qel::vision::ncc_score_map(hay, p), p.width, p.height,
                                       threshold, 0, 0, 1.0f);
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  return peaks.empty() ? qel::vision::TemplateMatch{-1, -1, 0, 0, 0, 0} : peaks[0];
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Milliseconds of the median of `runs` searches, real and CPU time of the process.
struct Timing {
  double real_ms = 0, cpu_ms = 0;
};
Timing median_ms(const RgbImage& hay, const RgbImage& p, int runs) {
  std::vector<double> t, c;
  for (int i = 0; i < runs; ++i) {
    const double c0 = process_cpu_ms();
    const auto a = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qel::vision::find_template(hay, p, {}));
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    c.push_back(process_cpu_ms() - c0);
  }
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  std::nth_element(c.begin(), c.begin() + runs / 2, c.end());
  return {t[size_t(runs / 2)], c[size_t(runs / 2)]};
}

// The processors this process may run on.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return int(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

// Scaling: this binary again, bound to the first `cores` processors, times a few searches.
constexpr const char* kChildFlag = "--qel-scaling-child";
struct ScalingCase {
  const char* what;
  bool outline;
  size_t index;
};
constexpr ScalingCase kScaling[] = {{"32x32 textured", false, 2},
                                    {"128x128 textured", false, 4},
                                    {"256x256 textured", false, 6},
                                    {"400x300 empty panel", true, 2}};

// The machine's own ceiling for work split over `cores` threads, one a core, in the same child:
// independent multiply-adds in registers (nothing shared, no memory), and reading a 64 MB picture
// of memory in parts. A virtual machine's cores may share their physical cores or its memory
// with others, so no split job gains more than these.
double split_ms(int cores, bool memory) {
  static std::vector<uint8_t> big(size_t(64) << 20, 1);
  std::vector<double> out(size_t(cores), 0.0);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < cores; ++t) {
    threads.emplace_back([&, t] {
      if (memory) {
        const size_t part = big.size() / size_t(cores);
        uint64_t sum = 0;
        for (int round = 0; round < 8; ++round) {
          const uint8_t* p = big.data() + part * size_t(t);
          for (size_t i = 0; i < part; i += 64) sum += p[i] + p[i + 32];
        }
        out[size_t(t)] = double(sum);
      } else {
        double a[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        const long n = 400'000'000L / (8L * cores);
        for (long i = 0; i < n; ++i) {
          for (int k = 0; k < 8; ++k) a[k] = a[k] * 0.999999 + 1e-7;
        }
        out[size_t(t)] = a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int scaling_child(int cores) {
  cpu_set_t all, set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(all), &all) != 0) return 1;
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < cores; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &set);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof(set), &set) != 0) return 1;
  for (const ScalingCase& c : kScaling) {
    const RgbImage p = c.outline ? outline_pattern(c.index) : textured_pattern(c.index);
    const RgbImage& hay = c.outline ? form() : desktop();
    median_ms(hay, p, 3);  // warm-up: thread pool, scratch tables
    const Timing t = median_ms(hay, p, 15);
    std::printf("%.4f %.4f\n", t.real_ms, t.cpu_ms);
  }
  split_ms(cores, true);  // the picture's pages touched once
  for (bool memory : {false, true}) {
    std::vector<double> v;
    for (int i = 0; i < 3; ++i) v.push_back(split_ms(cores, memory));
    std::sort(v.begin(), v.end());
    std::printf("%.4f\n", v[1]);
  }
  return 0;
}

// Answers the child's figures, real and CPU time per scaling case (empty on failure).
std::vector<double> run_scaling_child(const char* self, int cores) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    const std::string n = std::to_string(cores);
    execl(self, self, kChildFlag, n.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<double> v;
  for (const char* p = out.c_str(); *p;) {
    char* end = nullptr;
    const double d = std::strtod(p, &end);
    if (end == p) break;
    v.push_back(d);
    p = end;
  }
  return v.size() == 2 * std::size(kScaling) + 2 ? v : std::vector<double>{};
}

// OpenCV's matchTemplate with minMaxLoc on one thread: real and CPU time of the median of `runs`.
Timing opencv_median_ms(const RgbImage& hay, const RgbImage& p, int runs, cv::Point* where) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  std::vector<double> t, c;
  cv::Mat res;
  for (int i = 0; i < runs; ++i) {
    const double c0 = process_cpu_ms();
    const auto a = std::chrono::steady_clock::now();
    cv::matchTemplate(as_mat(hay), as_mat(p), res, cv::TM_CCOEFF_NORMED);
    double mx = 0;
    cv::minMaxLoc(res, nullptr, &mx, nullptr, where);
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    c.push_back(process_cpu_ms() - c0);
  }
  cv::setNumThreads(threads);
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  std::nth_element(c.begin(), c.begin() + runs / 2, c.end());
  return {t[size_t(runs / 2)], c[size_t(runs / 2)]};
}

// Every pattern size on screens of every size class (the screenshots of make_sized_screens.sh in
// $QEL_BENCH_SCREENS: xterm, xcalc and Mousepad; Chromium with a documentation page), two cuts of
// each screen: find_template on all the cores this process may use against OpenCV on one, wall and
// CPU time, and whether both answer the same place. Per size class the worst ratios.
void size_classes() {
  const char* dir = std::getenv("QEL_BENCH_SCREENS");
  std::printf(
      "\nsize classes: find_template (all cores) against OpenCV matchTemplate + minMaxLoc on one "
      "thread,\n"
      "medians of 3 searches, two textured cuts of each of two screenshots per size:\n");
  if (!dir) {
    std::printf(
        "  skipped: no $QEL_BENCH_SCREENS (bench/screens/make_sized_screens.sh makes them)\n");
    return;
  }
  const char* kSizes[] = {"1280x720", "1920x1080", "2560x1440", "3840x2160"};
  const char* kScreens[] = {"desktop", "chromium"};
  std::printf("  %-9s %-8s %4s  %10s %10s  %10s  %7s %7s  %s\n", "screen", "shows", "size",
              "ours ms", "ours CPU", "OpenCV ms", "wall", "CPU", "answer");
  for (const char* size : kSizes) {
    double worst_wall = 0, worst_cpu = 0;
    bool any = false;
    for (const char* kind : kScreens) {
      const std::string path = std::string(dir) + "/" + kind + "-" + size + ".png";
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
      auto pic = qel::decode_picture(bytes.data(), bytes.size());
      if (!pic) {
        std::printf("  %-9s %-8s no screenshot (%s)\n", size, kind, path.c_str());
        continue;
      }
      const RgbImage& hay = *pic;
      for (uint32_t s : kTexturedSizes) {
        if (s > hay.width || s > hay.height) continue;
        for (uint32_t cut = 0; cut < 2; ++cut) {
          const RgbImage p = textured_cut(hay, s, s, s * 7919 + cut * 104729 + hay.width);
          median_ms(hay, p, 1);  // warm-up: thread pool, scratch tables
          const Timing ours = median_ms(hay, p, 3);
          cv::Point loc;
          const Timing cv1 = opencv_median_ms(hay, p, 3, &loc);
          const auto hits = qel::vision::find_template(hay, p, {});
          auto shows = [&](int x, int y) {
            return x >= 0 && y >= 0 &&
                   qel::vision::copy_subimage(hay, uint32_t(x), uint32_t(y), p.width, p.height)
                           .pixels == p.pixels;
          };
          const bool same = !hits.empty() && hits[0].x == loc.x && hits[0].y == loc.y;
          const bool both = !hits.empty() && shows(hits[0].x, hits[0].y) && shows(loc.x, loc.y);
          const double wall = ours.real_ms / cv1.real_ms, cpu = ours.cpu_ms / cv1.cpu_ms;
          worst_wall = std::max(worst_wall, wall);
          worst_cpu = std::max(worst_cpu, cpu);
          any = true;
          std::printf("  %-9s %-8s %4u  %10.3f %10.3f  %10.3f  %7.3f %7.3f  %s\n", size, kind, s,
                      ours.real_ms, ours.cpu_ms, cv1.real_ms, wall, cpu,
                      same   ? "same place"
                      : both ? "both show the cut"
                             : "DIFFERENT");
          std::fflush(stdout);
        }
      }
    }
    if (any) {
      std::printf(
          "  %-9s worst: wall %.3f of OpenCV's (target <= 0.2), CPU %.3f of OpenCV's (target <= "
          "1)\n",
          size, worst_wall, worst_cpu);
    }
  }
}

}  // namespace

// Real time, the CPU time of every thread, the median of five repetitions.
BENCHMARK(BM_Textured)
    ->DenseRange(0, int(std::size(kTexturedSizes)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_OpenCv)
    ->DenseRange(0, int(std::size(kTexturedSizes)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_Outline)->DenseRange(0, int(std::size(kOutlines)) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TexturedLikeOutline)
    ->DenseRange(0, int(std::size(kOutlines)) - 1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0) return scaling_child(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  const unsigned cpus = unsigned(sysconf(_SC_NPROCESSORS_ONLN));
  const int usable = usable_cpus();
  std::printf(
      "find_template (one scale, threshold 0.8) on real 1920x1080 screenshots of xterm, xcalc, "
      "Mousepad and a\n"
      "Chromium form page, against OpenCV %s matchTemplate TM_CCOEFF_NORMED + minMaxLoc (%d "
      "threads) in the\n"
      "same run; %u processors online, %d of them usable by this process.\n",
      CV_VERSION, cv::getNumThreads(), cpus, usable);
  std::printf(
      "BM_Textured/i and BM_OpenCv/i: textured cut-out of the xterm/xcalc/Mousepad screen, side");
  for (uint32_t s : kTexturedSizes) std::printf(" %u", s);
  std::printf(" (i = 0..%zu)\n", std::size(kTexturedSizes) - 1);
  std::printf(
      "BM_Outline/i and BM_TexturedLikeOutline/i: on the form page, outline i and a textured "
      "cut-out of its size:\n");
  for (size_t i = 0; i < std::size(kOutlines); ++i)
    std::printf("  %zu: %s at (%u,%u)\n", i, kOutlines[i].what, kOutlines[i].x, kOutlines[i].y);

  std::printf("\nbest match of the textured cut-outs, find_template and OpenCV:\n");
  for (size_t i = 0; i < std::size(kTexturedSizes); ++i) {
    const RgbImage& p = textured_pattern(i);
    auto ours = qel::vision::find_template(desktop(), p, {});
    cv::Mat res;
    cv::matchTemplate(as_mat(desktop()), as_mat(p), res, cv::TM_CCOEFF_NORMED);
    double mx = 0;
    cv::Point loc;
    cv::minMaxLoc(res, nullptr, &mx, nullptr, &loc);
    const bool same = !ours.empty() && ours[0].x == loc.x && ours[0].y == loc.y;
    // The screen may show the cut-out's pixels at more than one place (repeated text).
    auto shows = [&](int x, int y) {
      return x >= 0 && y >= 0 &&
             qel::vision::copy_subimage(desktop(), uint32_t(x), uint32_t(y), p.width, p.height)
                     .pixels == p.pixels;
    };
    const bool both_exact = !ours.empty() && shows(ours[0].x, ours[0].y) && shows(loc.x, loc.y);
    std::printf("  %3ux%-3u find_template (%d,%d) %.4f, OpenCV (%d,%d) %.4f: %s\n", p.width,
                p.height, ours.empty() ? -1 : ours[0].x, ours.empty() ? -1 : ours[0].y,
                ours.empty() ? 0.0 : ours[0].score, loc.x, loc.y, mx,
                same         ? "same place"
                : both_exact ? "both show the cut-out's pixels"
                             : "DIFFERENT");
  }
  {
    // Every hit, not only the best: a coarse screen that crowds its checks round the best place
    // misses the others. The exact search of a 512 px pattern is long (seconds): the largest only.
    const size_t last = std::size(kTexturedSizes) - 1;
    const RgbImage& p = textured_pattern(last);
    const auto ours = qel::vision::find_template(desktop(), p, {});
    const auto exact = exact_answers(desktop(), p, {});
    std::printf(
        "  %ux%u every hit of find_template against the exact search (whole score map): %zu and "
        "%zu hits: %s\n",
        p.width, p.height, ours.size(), exact.size(), ours == exact ? "same" : "DIFFERENT");
  }
  std::printf(
      "\noutlines: best hit of find_template against the exact search (whole score map):\n");
  for (size_t i = 0; i < std::size(kOutlines); ++i) {
    const RgbImage p = outline_pattern(i);
    auto ours = qel::vision::find_template(form(), p, {});
    const auto exact = exact_best(form(), p, 0.8f);
    const bool same = !ours.empty() && ours[0].x == exact.x && ours[0].y == exact.y &&
                      ours[0].score == exact.score;
    std::printf("  %-32s (%d,%d) %.6f, exact (%d,%d) %.6f: %s\n", kOutlines[i].what,
                ours.empty() ? -1 : ours[0].x, ours.empty() ? -1 : ours[0].y,
                ours.empty() ? 0.0 : ours[0].score, exact.x, exact.y, exact.score,
                same ? "same" : "DIFFERENT");
  }
  std::fflush(stdout);

  qel::bench::RecordingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf(
      "\ntextured cut-outs, find_template time / OpenCV time (medians of 5 repetitions; CPU of all "
      "threads):\n");
  const auto textured = [](const char* kind, size_t i) {
    return std::string(kind) + "/" + std::to_string(i) + "/repeats:5/process_time/real_time";
  };
  const qel::bench::TableRows table(0, 24), scaling(2, 24);
  for (size_t i = 0; i < std::size(kTexturedSizes); ++i) {
    const std::string label =
        std::to_string(kTexturedSizes[i]) + "x" + std::to_string(kTexturedSizes[i]) + " vs OpenCV";
    const std::string ours = textured("BM_Textured", i), cv = textured("BM_OpenCv", i);
    if (rep.ns(ours) <= 0 || rep.ns(cv) <= 0) {
      table.not_measured(label);
      continue;
    }
    table.row(label, "%6.3f (%8.3f ms / %8.3f ms; target <= 0.1), CPU %6.3f (%8.3f ms / %8.3f ms)",
              rep.ns(ours) / rep.ns(cv), rep.ns(ours) / 1e6, rep.ns(cv) / 1e6,
              rep.cpu_ns(ours) / rep.cpu_ns(cv), rep.cpu_ns(ours) / 1e6, rep.cpu_ns(cv) / 1e6);
  }
  table.row("find_template 32x32", "%8.3f ms (target <= 3 ms), CPU %.3f ms",
            rep.ns(textured("BM_Textured", 2)) / 1e6, rep.cpu_ns(textured("BM_Textured", 2)) / 1e6);
  std::printf("\noutline time / textured cut-out of the same size:\n");
  for (size_t i = 0; i < std::size(kOutlines); ++i) {
    rep.ratio(kOutlines[i].what, "BM_Outline/" + std::to_string(i),
              "BM_TexturedLikeOutline/" + std::to_string(i), "<= 2");
  }
  std::fflush(stdout);
  size_classes();
  std::fflush(stdout);
  // Rounds of 2 cores then all, so that a change of the machine's load falls on both; per case the
  // median of the rounds' medians.
  std::printf(
      "\nscaling, median of 15 searches in a child process bound to 2 and to %d processors (all "
      "this process\n"
      "may use), three rounds:\n",
      usable);
  std::vector<std::vector<double>> two, all;
  for (int round = 0; round < 3; ++round) {
    two.push_back(run_scaling_child(argv[0], 2));
    all.push_back(run_scaling_child(argv[0], usable));
  }
  auto median_of = [](const std::vector<std::vector<double>>& rounds, size_t k) {
    std::vector<double> v;
    for (const auto& r : rounds) {
      if (r.empty()) return -1.0;
      v.push_back(r[k]);
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (size_t i = 0; i < std::size(kScaling); ++i) {
    const double t2 = median_of(two, 2 * i), tn = median_of(all, 2 * i);
    const double c2 = median_of(two, 2 * i + 1), cn = median_of(all, 2 * i + 1);
    if (t2 < 0 || tn < 0) {
      scaling.not_measured(kScaling[i].what);
      continue;
    }
    scaling.row(kScaling[i].what,
                "2 cores %8.3f ms (CPU %7.3f), %d cores %8.3f ms (CPU %7.3f): speed-up %.2f "
                "(target near %.1f)",
                t2, c2, usable, tn, cn, t2 / tn, usable / 2.0);
  }
  const char* kSplit[] = {"machine: arithmetic", "machine: reading memory"};
  for (size_t i = 0; i < 2; ++i) {
    const double t2 = median_of(two, 2 * std::size(kScaling) + i),
                 tn = median_of(all, 2 * std::size(kScaling) + i);
    if (t2 < 0 || tn < 0) continue;
    scaling.row(kSplit[i],
                "2 cores %8.3f ms, %d cores %8.3f ms: speed-up %.2f (the ceiling of any job split "
                "over the cores)",
                t2, usable, tn, t2 / tn);
  }
  benchmark::Shutdown();
}
