// find_template against OpenCV's matchTemplate (TM_CCOEFF_NORMED) plus minMaxLoc on the same
// 1920x1080 RGB haystack.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <random>

#include "bench_report.h"
#include "vision/template_match.h"

namespace {

using qel::vision::RgbImage;

// Screen-like content: a light background, flat panels, and small text-like blocks.
RgbImage screen_like(uint32_t w, uint32_t h) {
  std::mt19937 rng(42);
  RgbImage img(w, h);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = 235;
  auto fill = [&](uint32_t x, uint32_t y, uint32_t bw, uint32_t bh, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t j = y; j < std::min(h, y + bh); ++j)
      for (uint32_t i = x; i < std::min(w, x + bw); ++i) {
        uint8_t* p = img.row(j) + 3 * size_t(i);
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
  };
  for (int k = 0; k < 300; ++k) {
    fill(rng() % w, rng() % h, 20 + rng() % 300, 10 + rng() % 120, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
  }
  for (int k = 0; k < 20000; ++k) {
    uint8_t c = uint8_t(rng() % 120);
    fill(rng() % w, rng() % h, 2 + rng() % 6, 2 + rng() % 9, c, c, c);
  }
  return img;
}

const RgbImage& haystack() {
  static RgbImage img = screen_like(1920, 1080);
  return img;
}

struct Size {
  uint32_t w, h, x, y;
};
constexpr Size kSizes[] = {{32, 32, 1301, 702}, {64, 64, 517, 233}, {200, 100, 1009, 611}};

RgbImage pattern(const Size& s) { return qel::vision::copy_subimage(haystack(), s.x, s.y, s.w, s.h); }

cv::Mat as_mat(const RgbImage& img) {
  return cv::Mat(int(img.height), int(img.width), CV_8UC3, const_cast<uint8_t*>(img.pixels.data()));
}

void BM_FindTemplate(benchmark::State& st) {
  const Size& s = kSizes[st.range(0)];
  RgbImage p = pattern(s);
  qel::vision::SearchOptions o;
  o.multi_scale = st.range(1) != 0;
  for (auto _ : st) benchmark::DoNotOptimize(qel::vision::find_template(haystack(), p, o));
}

void BM_OpenCv(benchmark::State& st) {
  const Size& s = kSizes[st.range(0)];
  RgbImage p = pattern(s);
  cv::setNumThreads(st.range(1) ? 1 : -1);
  cv::Mat hay = as_mat(haystack()), pat = as_mat(p), res;
  for (auto _ : st) {
    cv::matchTemplate(hay, pat, res, cv::TM_CCOEFF_NORMED);
    double mx = 0;
    cv::Point loc;
    cv::minMaxLoc(res, nullptr, &mx, nullptr, &loc);
    benchmark::DoNotOptimize(loc);
  }
  cv::setNumThreads(-1);
}

}  // namespace

BENCHMARK(BM_FindTemplate)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCv)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("haystack 1920x1080 RGB; OpenCV %s, %d threads by default\n", CV_VERSION, cv::getNumThreads());
  // Same best match?
  for (const Size& s : kSizes) {
    RgbImage p = pattern(s);
    auto ours = qel::vision::find_template(haystack(), p, {});
    cv::Mat res;
    cv::matchTemplate(as_mat(haystack()), as_mat(p), res, cv::TM_CCOEFF_NORMED);
    double mx = 0;
    cv::Point loc;
    cv::minMaxLoc(res, nullptr, &mx, nullptr, &loc);
    bool same = !ours.empty() && ours[0].x == loc.x && ours[0].y == loc.y;
    std::printf("%ux%u: find_template best (%d,%d) %.4f, OpenCV best (%d,%d) %.4f: %s\n", s.w, s.h,
                ours.empty() ? -1 : ours[0].x, ours.empty() ? -1 : ours[0].y, ours.empty() ? 0.0 : ours[0].score,
                loc.x, loc.y, mx, same ? "same best match" : "DIFFERENT");
  }
  // Exact cut-outs with texture, 40 per size, found at their place by each (score >= 0.99 for ours).
  // A place showing the same pixels counts as the cut-out's place.
  auto shows = [](const RgbImage& p, int x, int y) {
    return x >= 0 && y >= 0 && qel::vision::copy_subimage(haystack(), uint32_t(x), uint32_t(y), p.width, p.height).pixels == p.pixels;
  };
  std::printf("\nexact cut-outs found at their place (40 per size):\n");
  for (uint32_t size : {8u, 12u, 16u, 24u, 32u, 64u}) {
    std::mt19937 rng(size);
    int tried = 0, ours_found = 0, cv_found = 0;
    while (tried < 40) {
      uint32_t x = rng() % (1920 - size), y = rng() % (1080 - size);
      RgbImage p = qel::vision::copy_subimage(haystack(), x, y, size, size);
      cv::Mat pm = as_mat(p);
      cv::Scalar mean, dev;
      cv::meanStdDev(pm, mean, dev);
      if (dev[0] + dev[1] + dev[2] < 30) continue;
      ++tried;
      auto ours = qel::vision::find_template(haystack(), p, {});
      ours_found += !ours.empty() && ours[0].score >= 0.99f && shows(p, ours[0].x, ours[0].y);
      cv::Mat res;
      cv::matchTemplate(as_mat(haystack()), pm, res, cv::TM_CCOEFF_NORMED);
      double mx = 0;
      cv::Point loc;
      cv::minMaxLoc(res, nullptr, &mx, nullptr, &loc);
      cv_found += shows(p, loc.x, loc.y);
    }
    std::printf("%2ux%-2u  find_template %2d of 40, OpenCV %2d of 40 (target 40)\n", size, size, ours_found, cv_found);
  }
  qel::bench::RecordingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nratios (find_template time / OpenCV time):\n");
  const char* names[] = {"32x32", "64x64", "200x100"};
  for (int i = 0; i < 3; ++i) {
    std::string one = "BM_FindTemplate/" + std::to_string(i) + "/0";
    std::string five = "BM_FindTemplate/" + std::to_string(i) + "/1";
    std::string cvd = "BM_OpenCv/" + std::to_string(i) + "/0";
    std::string cv1 = "BM_OpenCv/" + std::to_string(i) + "/1";
    rep.ratio((std::string(names[i]) + " one scale vs OpenCV (default threads)").c_str(), one, cvd, "<= 1.0");
    rep.ratio((std::string(names[i]) + " one scale vs OpenCV (1 thread)").c_str(), one, cv1, "<= 1.0");
    rep.ratio((std::string(names[i]) + " five scales vs OpenCV (default threads)").c_str(), five, cvd, "report");
  }
  std::printf("%-58s %8.3f ms (target <= 5 ms)\n", "find_template 32x32 one scale", rep.ns("BM_FindTemplate/0/0") / 1e6);
  benchmark::Shutdown();
}
