// Every answer of find_template on a table of screens and cut-outs, one line per search, for
// telling two builds of the matching core apart hit for hit: the screenshots of every size class
// (make_sized_screens.sh, in $QEL_BENCH_SCREENS: xterm, xcalc and Mousepad; Chromium with a
// documentation page), square textured cut-outs of 8 to 512 px (two of each, as match_bench takes
// them) and larger ones of other shapes (three of each, those of an eighth of the screen or more),
// at thresholds 0.8 and 0.6. Each hit is its corner and its score to the last bit.
//   match_answers > a.txt   (one build)   match_answers > b.txt   (another)   diff a.txt b.txt
//   match_answers --exact FILTER   the exact search's answers (the whole score map summed
//                                  directly: minutes for a large cut) of the lines holding FILTER
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "host/image.h"
#include "real_screens.h"
#include "vision/template_match.h"

namespace {

using qel::screens::exact_answers;
using qel::vision::RgbImage;
using qel::vision::SearchOptions;
using qel::vision::TemplateMatch;

}  // namespace

int main(int argc, char** argv) {
  const bool exact = argc == 3 && std::strcmp(argv[1], "--exact") == 0;
  const char* filter = exact ? argv[2] : nullptr;
  const char* dir = std::getenv("QEL_BENCH_SCREENS");
  if (!dir) {
    std::fprintf(
        stderr,
        "match_answers: no $QEL_BENCH_SCREENS (bench/screens/make_sized_screens.sh makes them)\n");
    return 1;
  }
  const char* kSizes[] = {"1280x720", "1920x1080", "2560x1440", "3840x2160"};
  const char* kScreens[] = {"desktop", "chromium"};
  struct Cut {
    uint32_t w, h, count;
  };
  std::vector<Cut> cuts;
  for (uint32_t s : {8u, 16u, 32u, 64u, 128u, 192u, 256u, 512u}) cuts.push_back({s, s, 2});
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{340, 340},
                      {384, 384},
                      {400, 300},
                      {640, 200},
                      {700, 400},
                      {600, 450},
                      {720, 360},
                      {1000, 300}}) {
    cuts.push_back({w, h, 3});
  }
  for (const char* size : kSizes) {
    for (const char* kind : kScreens) {
      const std::string path = std::string(dir) + "/" + kind + "-" + size + ".png";
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
      auto pic = qel::decode_picture(bytes.data(), bytes.size());
      if (!pic) {
        std::printf("%s %s: no screenshot (%s)\n", size, kind, path.c_str());
        continue;
      }
      const RgbImage& hay = *pic;
      for (const Cut& c : cuts) {
        // The square ones as match_bench cuts them; the others only where they are large.
        const bool square = c.w == c.h && c.count == 2;
        if (!square && uint64_t(c.w) * c.h * 8 < uint64_t(hay.width) * hay.height) continue;
        if (c.w > hay.width || c.h > hay.height) continue;
        for (uint32_t k = 0; k < c.count; ++k) {
          const uint32_t seed = square ? c.w * 7919 + k * 104729 + hay.width
                                       : c.w * 7919 + c.h * 31 + k * 104729 + hay.width;
          const RgbImage p = qel::screens::textured_cut(hay, c.w, c.h, seed);
          for (float t : {0.8f, 0.6f}) {
            char head[128];
            std::snprintf(head, sizeof head, "%s %s %ux%u cut %u threshold %.1f", size, kind, c.w,
                          c.h, k, t);
            if (filter && !std::strstr(head, filter)) continue;
            SearchOptions o;
            o.threshold = t;
            const auto hits =
                exact ? exact_answers(hay, p, o) : qel::vision::find_template(hay, p, o);
            std::printf("%s: %zu hits", head, hits.size());
            for (const TemplateMatch& m : hits)
              std::printf(" (%d,%d %.9g)", m.x, m.y, double(m.score));
            std::printf("\n");
            std::fflush(stdout);
          }
        }
      }
    }
  }
  return 0;
}
