#include "fft_cross.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "fft_kernel.h"
#include "search_common.h"
#include "vision/parallel.h"

namespace qel::vision::detail {
namespace {

// The smallest n >= least with no prime factor above 5.
uint32_t smooth_at_least(uint32_t least) {
  for (uint32_t n = std::max<uint32_t>(1, least);; ++n) {
    uint32_t r = n;
    for (uint32_t p : {2u, 3u, 5u}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return n;
  }
}

// A plan's stages and twiddles, the radices 4 first, then 2, 3 and 5.
struct OwnedPlan {
  std::vector<FftStage> stages;
  std::vector<double> twiddles;
  FftPlan view() const { return {n, stages.data(), uint32_t(stages.size())}; }
  uint32_t n = 0;
};

OwnedPlan make_plan(uint32_t n) {
  OwnedPlan plan;
  plan.n = n;
  std::vector<uint32_t> radices;
  uint32_t r = n;
  while (r % 4 == 0) {
    radices.push_back(4);
    r /= 4;
  }
  for (uint32_t p : {2u, 3u, 5u}) {
    while (r % p == 0) {
      radices.push_back(p);
      r /= p;
    }
  }
  std::vector<size_t> offsets;
  uint32_t s = 1;
  for (uint32_t p : radices) {
    const uint32_t m = n / (s * p);
    offsets.push_back(plan.twiddles.size());
    // exp(-2 pi i j t / (p m)), the angle's integer part reduced first so that it stays exact.
    const uint64_t len = uint64_t(p) * m;
    for (uint32_t j = 0; j < m; ++j) {
      for (uint32_t t = 1; t < p; ++t) {
        const double a = 2.0 * std::numbers::pi * double((uint64_t(j) * t) % len) / double(len);
        plan.twiddles.push_back(std::cos(a));
        plan.twiddles.push_back(-std::sin(a));
      }
    }
    plan.stages.push_back({p, m, s, nullptr});
    s *= p;
  }
  for (size_t k = 0; k < plan.stages.size(); ++k)
    plan.stages[k].twiddle = plan.twiddles.data() + offsets[k];
  return plan;
}

// Room for elements, aligned to a cache line.
struct alignas(64) Element {
  double d[kFftElement];
};

double* work_room(size_t elements) {
  thread_local std::vector<Element> room;
  if (room.size() < elements) room.resize(elements);
  return room.data()->d;
}

// The spectra of the haystack's and the pattern's columns and the bins' rows after the transform
// along x: tens of megabytes, held for one search only (a process that searches for a large
// pattern now and then should not keep them). They are not cleared: every element is written by
// the pass that makes it before a later pass reads it, and clearing them on the calling thread
// first cost as much wall time as the column pass itself; so their pages are first touched by the
// workers that fill them, side by side.
struct FftScratch {
  std::unique_ptr<Element[]> hay, pat, rows;
};

double* room_of(std::unique_ptr<Element[]>& v, size_t doubles) {
  v = std::make_unique_for_overwrite<Element[]>((doubles + kFftElement - 1) / kFftElement);
  return v.get()->d;
}

}  // namespace

uint32_t fft_width(uint32_t W) { return smooth_at_least(W); }
uint32_t fft_height(uint32_t H) { return 2 * smooth_at_least((H + 1) / 2); }

uint64_t fft_cross_work(uint32_t W, uint32_t H, uint32_t, uint32_t) {
  const double n = double(fft_width(W)) * double(fft_height(H));
  return uint64_t(11 * 2.5 * n * std::log2(n) / 2);
}

bool fft_build_runs(FftBuild build) {
  switch (build) {
    case FftBuild::kAvx512: return has_avx512();
    case FftBuild::kAvx2: return has_avx2() && __builtin_cpu_supports("fma");
    default: return true;
  }
}

namespace {

FftBuild widest_build() {
  static const FftBuild best = fft_build_runs(FftBuild::kAvx512) ? FftBuild::kAvx512
                               : fft_build_runs(FftBuild::kAvx2) ? FftBuild::kAvx2
                                                                 : FftBuild::kBaseline;
  return best;
}

bool cross_by_transforms(const RgbImage& hay, const RgbImage& pat, FftCross& out, FftBuild set,
                         const SideWork& side);

}  // namespace

bool fft_cross(const RgbImage& hay, const RgbImage& pat, FftCross& out) {
  return cross_by_transforms(hay, pat, out, widest_build(), SideWork());
}

bool fft_cross(const RgbImage& hay, const RgbImage& pat, FftCross& out, const SideWork& side) {
  return cross_by_transforms(hay, pat, out, widest_build(), side);
}

bool fft_cross(const RgbImage& hay, const RgbImage& pat, FftCross& out, FftBuild set) {
  return cross_by_transforms(hay, pat, out, set, SideWork());
}

namespace {

// The transforms of one search: the plans along both axes, the factors that unpack a real
// transform from a complex one of half its length, and the scratch of the spectra.
struct Transforms {
  uint32_t Nx, Ny, M;
  OwnedPlan along_y, along_x;
  std::vector<double> unpack;
  FftScratch scratch;
};

// The pattern's channel sums and sums of squares into `out`, with its rounded channel means as
// its centre; answers its energy about that centre.
double centred_pattern(const RgbImage& pat, FftCross& out) {
  const uint32_t w = pat.width, h = pat.height;
  // The pattern less its rounded channel means: whole numbers still, and small. Its channel sums
  // and sums of squares, exact in integers, by bands of rows on the pool.
  constexpr uint32_t kSumBands = 16;
  uint64_t band_sums[kSumBands][6] = {};
  const uint32_t rows_per_band = (h + kSumBands - 1) / kSumBands;
  parallel_for(kSumBands, [&](size_t b) {
    uint64_t* t = band_sums[b];
    for (uint32_t y = uint32_t(b) * rows_per_band; y < std::min(h, uint32_t(b + 1) * rows_per_band);
         ++y) {
      const uint8_t* r = pat.row(y);
      for (uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const uint64_t v = r[3 * size_t(x) + size_t(c)];
          t[c] += v;
          t[3 + c] += v * v;
        }
      }
    }
  });
  uint64_t* sums = out.sums;
  uint64_t* squares = out.squares;
  for (int c = 0; c < 3; ++c) sums[c] = squares[c] = 0;
  for (const uint64_t* t : band_sums) {
    for (int c = 0; c < 3; ++c) {
      sums[c] += t[c];
      squares[c] += t[3 + c];
    }
  }
  const double n = double(w) * double(h);
  // The energy about the rounded means, sum (v - m)^2 = Q - 2 m S + n m^2, exact in doubles.
  double pat_energy = 0;
  for (int c = 0; c < 3; ++c) {
    const double m = std::round(double(sums[c]) / n);
    out.centre[c] = m;
    pat_energy += double(squares[c]) - 2.0 * m * double(sums[c]) + n * m * m;
  }
  return pat_energy;
}

// Whether the transforms of a W x H haystack sized Nx x Ny keep every cross sum with a pattern of
// `pat_energy` within a quarter of a whole number.
bool exact_enough(uint32_t W, uint32_t H, uint32_t Nx, uint32_t Ny, double pat_energy) {
  // A transform's rounding error, relative to the 2-norms of what it transforms, grows with
  // log2 of its length times the unit roundoff, by a small constant; a cross sum is at most the
  // product of the two pictures' norms (Cauchy-Schwarz), and the error of each is bounded by that
  // product times the error of the five transforms it passes through. The constant here is
  // several times what the analyses give, and the values seen are thousands of times smaller.
  const double hay_norm = 255.0 * std::sqrt(3.0 * double(W) * double(H));
  const double log_n = std::log2(double(Nx) * double(Ny));
  const double bound = hay_norm * std::sqrt(pat_energy) * std::numeric_limits<double>::epsilon() *
                       16.0 * (log_n + 1.0);
  return bound < 0.25;
}

// The column transforms of the haystack and of the centred pattern, bins 0 .. M of each column of
// the RGB rows into `hay_spec` and `pat_spec`.
void column_spectra(const RgbImage& hay, const RgbImage& pat, const FftCross& out, FftBuild set,
                    const Transforms& t, double* hay_spec, double* pat_spec) {
  const uint32_t W = hay.width, w = pat.width, M = t.M;
  const OwnedPlan& along_y = t.along_y;
  const std::vector<double>& unpack = t.unpack;
  // Strips side by side in one task, so that a cache line of a picture's row is fetched once for
  // all the strips that read it.
  constexpr uint32_t kStripsPerTask = 64 / kFftLanes;
  const uint32_t hay_tasks =
      (3 * W + kFftLanes * kStripsPerTask - 1) / (kFftLanes * kStripsPerTask);
  const uint32_t pat_tasks =
      (3 * w + kFftLanes * kStripsPerTask - 1) / (kFftLanes * kStripsPerTask);
  parallel_for(size_t(hay_tasks) + pat_tasks, [&](size_t k) {
    ColumnJob job;
    const bool of_hay = k < hay_tasks;
    const RgbImage& img = of_hay ? hay : pat;
    job.src = img.pixels.data();
    job.stride = size_t(img.width) * 3;
    job.rows = img.height;
    job.cols = 3 * img.width;
    if (!of_hay) {
      for (int c = 0; c < 3; ++c) job.offset[c] = out.centre[c];
    }
    job.plan = along_y.view();
    job.unpack = unpack.data();
    job.out = of_hay ? hay_spec : pat_spec;
    job.work = work_room(2 * size_t(M) + 1);
    const uint32_t first = uint32_t(of_hay ? k : k - hay_tasks) * kStripsPerTask * kFftLanes;
    for (uint32_t u0 = first; u0 < std::min(job.cols, first + kStripsPerTask * kFftLanes);
         u0 += kFftLanes) {
      job.u0 = u0;
      switch (set) {
        case FftBuild::kAvx512: fft_columns_avx512(job); break;
        case FftBuild::kAvx2: fft_columns_avx2(job); break;
        default: fft_columns(job); break;
      }
    }
  });
}

// Per bin the row transforms of both spectra multiplied and transformed back along x, into
// `rows`; the side work shares the pool.
void row_products(const double* hay_spec, const double* pat_spec, uint32_t W, uint32_t w,
                  uint32_t bin_blocks, FftBuild set, const Transforms& t, const SideWork& side,
                  FftCross& out, double* rows) {
  const uint32_t Nx = t.Nx, M = t.M;
  const OwnedPlan& along_x = t.along_x;
  parallel_for(bin_blocks + side.count, [&](size_t b) {
    if (b >= bin_blocks) {
      side.task(b - bin_blocks);
      return;
    }
    RowJob job;
    job.hay = hay_spec;
    job.pat = pat_spec;
    job.hay_w = W;
    job.pat_w = w;
    job.block = uint32_t(b);
    job.bins = M + 1;
    job.plan = along_x.view();
    job.out_w = out.map_w;
    job.out = rows;
    job.work = work_room(5 * size_t(Nx));
    switch (set) {
      case FftBuild::kAvx512: fft_rows_avx512(job); break;
      case FftBuild::kAvx2: fft_rows_avx2(job); break;
      default: fft_rows(job); break;
    }
  });
}

// The inverse column transforms of `rows` into out.centred; false when a value lies a quarter
// or more from a whole number.
bool inverse_columns(const double* rows, uint32_t x_blocks, FftBuild set, const Transforms& t,
                     FftCross& out) {
  const uint32_t Nx = t.Nx, Ny = t.Ny, M = t.M;
  const OwnedPlan& along_y = t.along_y;
  const std::vector<double>& unpack = t.unpack;
  out.centred.resize(size_t(out.map_w) * out.map_h);
  std::vector<double> deviation(x_blocks, 0.0);
  parallel_for(x_blocks, [&](size_t b) {
    InverseColumnJob job;
    job.in = rows;
    job.block = uint32_t(b);
    job.plan = along_y.view();
    job.unpack = unpack.data();
    job.scale = 1.0 / (double(Nx) * double(Ny));
    job.out_w = out.map_w;
    job.out_h = out.map_h;
    job.out = out.centred.data();
    job.out_stride = out.map_w;
    job.work = work_room(2 * size_t(M));
    switch (set) {
      case FftBuild::kAvx512: fft_inverse_columns_avx512(job); break;
      case FftBuild::kAvx2: fft_inverse_columns_avx2(job); break;
      default: fft_inverse_columns(job); break;
    }
    deviation[b] = job.deviation;
  });
  return *std::max_element(deviation.begin(), deviation.end()) < 0.25;
}

bool cross_by_transforms(const RgbImage& hay, const RgbImage& pat, FftCross& out, FftBuild set,
                         const SideWork& side) {
  const uint32_t W = hay.width, H = hay.height, w = pat.width, h = pat.height;
  if (pat.empty() || w > W || h > H) return false;
  const uint32_t Nx = fft_width(W), Ny = fft_height(H), M = Ny / 2;
  out.map_w = W - w + 1;
  out.map_h = H - h + 1;
  if (!exact_enough(W, H, Nx, Ny, centred_pattern(pat, out))) return false;

  Transforms t{
      Nx, Ny, M, make_plan(M), make_plan(Nx), std::vector<double>(2 * size_t(M) + 2), FftScratch()};
  for (uint32_t k = 0; k <= M; ++k) {
    const double a = std::numbers::pi * double(k) / double(M);
    t.unpack[2 * size_t(k)] = std::cos(a);
    t.unpack[2 * size_t(k) + 1] = -std::sin(a);
  }
  // Per column of the RGB rows its bins 0 .. M in elements of kFftLanes bins.
  const uint32_t bin_blocks = (M + 1 + kFftLanes - 1) / kFftLanes;
  double* hay_spec = room_of(t.scratch.hay, size_t(3) * W * bin_blocks * kFftElement);
  double* pat_spec = room_of(t.scratch.pat, size_t(3) * w * bin_blocks * kFftElement);
  column_spectra(hay, pat, out, set, t, hay_spec, pat_spec);
  // Per bin its positions x < map_w in elements of kFftLanes positions.
  const uint32_t x_blocks = (out.map_w + kFftLanes - 1) / kFftLanes;
  double* rows = room_of(t.scratch.rows, size_t(M + 1) * x_blocks * kFftElement);
  row_products(hay_spec, pat_spec, W, w, bin_blocks, set, t, side, out, rows);
  return inverse_columns(rows, x_blocks, set, t, out);
}

}  // namespace

}  // namespace qel::vision::detail
