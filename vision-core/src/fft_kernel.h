// The loops of the exact cross term by Fourier transforms (see fft_cross.h), included by the
// translation units that build them for one instruction set each: fft_kernel.cpp (the baseline),
// fft_kernel_avx2.cpp and fft_kernel_avx512.cpp. Everything here but the job types has internal
// linkage, so no code built for a wider instruction set can be picked by the linker for another.
//
// A transform runs on a strip of kFftLanes sequences side by side, one sequence per lane: element
// e of the strip holds the e-th value of every sequence, so each butterfly is the same few vector
// operations whatever the length and the stage, and a strip of a picture's columns (or of a
// spectrum's rows) is read and written a cache line at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::vision::detail {

// Sequences per strip.
constexpr uint32_t kFftLanes = 8;
// Doubles of one element: kFftLanes real parts, then kFftLanes imaginary parts.
constexpr uint32_t kFftElement = 2 * kFftLanes;

// One stage of a self-sorting (Stockham) transform of length n: radix p, m = n / (p * s)
// butterflies per lane group, s the product of the radices before it. Per butterfly index j in [0,
// m), p - 1 twiddles exp(-2 pi i j t / (p m)), t = 1 .. p - 1, as (re, im) pairs.
struct FftStage {
  uint32_t p = 0, m = 0, s = 0;
  const double* twiddle = nullptr;
};

// A forward transform (exponent -2 pi i j k / n) of length n, radices 2, 3, 4 and 5.
struct FftPlan {
  uint32_t n = 0;
  const FftStage* stages = nullptr;
  uint32_t stage_count = 0;
};

// The forward transform of every column of a real picture along its rows, for the strip of
// kFftLanes columns from `u0`: column u is byte u of each row (RGB rows: u = 3 x + c), less
// offset[u % 3], and 0 past `rows` and past `cols`. The transform has length 2 M (M = plan.n), the
// picture padded with zeros to 2 M rows; of its spectrum the bins 0 .. M (the others mirror them)
// go to `out` in elements of kFftLanes bins (bin k in lane k % kFftLanes), block by block: the
// element of bins block b of column u at out + (b * cols + u) * kFftElement, so that the transform
// along x reads each block's columns from one stretch of memory.
struct ColumnJob {
  const uint8_t* src = nullptr;
  size_t stride = 0;  // bytes per picture row
  uint32_t rows = 0, cols = 0, u0 = 0;
  double offset[3] = {0, 0, 0};
  FftPlan plan;
  const double* unpack = nullptr;  // exp(-2 pi i k / 2M) for k in [0, M], (re, im) pairs
  double* out = nullptr;
  double* work = nullptr;  // 2 * M + 1 elements of scratch, aligned to 64 bytes
};

// For the spectrum bins of element `block` (bins block * kFftLanes ..): per channel c the transform
// along x (length plan.n) of the haystack's columns 3 x + c (x < hay_w, zero beyond) and of the
// pattern's (x < pat_w), the haystack's times the conjugate of the pattern's summed over the
// channels, and that product transformed back along x. Positions x < out_w of the result go to
// `out` in elements of kFftLanes positions (position x in lane x % kFftLanes), block by block: the
// element of positions block b of bin k at out + (b * bins + k) * kFftElement. Bins past `bins`
// are not written.
struct RowJob {
  const double* hay = nullptr;  // ColumnJob outputs, 3 hay_w and 3 pat_w columns
  const double* pat = nullptr;
  uint32_t hay_w = 0, pat_w = 0;
  uint32_t block = 0, bins = 0;
  FftPlan plan;
  uint32_t out_w = 0;
  double* out = nullptr;
  double* work = nullptr;  // 5 * plan.n elements of scratch, aligned to 64 bytes
};

// The transform back along y of the strip of positions block * kFftLanes .. of RowJob's output
// (bins 0 .. M, M = plan.n, the spectrum of real columns of 2 M rows), times `scale`, rounded to
// the nearest integer; rows y < out_h into `out` (`out_stride` doubles a row, positions x < out_w).
// `deviation` (out) is the largest distance of a value before rounding from its integer.
struct InverseColumnJob {
  const double* in = nullptr;  // RowJob's output
  uint32_t block = 0;
  FftPlan plan;
  const double* unpack = nullptr;  // as ColumnJob's
  double scale = 1;
  uint32_t out_w = 0, out_h = 0;
  double* out = nullptr;
  size_t out_stride = 0;
  double* work = nullptr;  // 2 * M elements of scratch, aligned to 64 bytes
  double deviation = 0;
};

void fft_columns(const ColumnJob& job);
void fft_rows(const RowJob& job);
void fft_inverse_columns(InverseColumnJob& job);
void fft_columns_avx2(const ColumnJob& job);
void fft_rows_avx2(const RowJob& job);
void fft_inverse_columns_avx2(InverseColumnJob& job);
void fft_columns_avx512(const ColumnJob& job);
void fft_rows_avx512(const RowJob& job);
void fft_inverse_columns_avx512(InverseColumnJob& job);

}  // namespace qel::vision::detail

#ifdef QEL_FFT_KERNEL_BODY

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

// The element type is wider than the baseline's registers; every function taking or answering one
// has internal linkage, so no calling convention between builds is at stake.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qel::vision::detail {
namespace {

// A strip's lanes are worked in parts of one register each (a vector type wider than the registers
// is built and taken apart through memory, and a butterfly of several such values spills): every
// step is lane by lane, so the parts go one after the other.
#if defined(__AVX512F__)
constexpr uint32_t kNative = 8;
#elif defined(__AVX__)
constexpr uint32_t kNative = 4;
#else
constexpr uint32_t kNative = 2;
#endif
constexpr uint32_t kParts = kFftLanes / kNative;
typedef double Native __attribute__((vector_size(kNative * sizeof(double))));

// The lanes of one part of an element: real and imaginary parts.
struct Cx {
  Native re, im;
};

inline Native load_native(const double* p) {
  Native v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_native(double* p, const Native& v) { std::memcpy(p, &v, sizeof v); }

// Element e of a buffer of elements, part `part`.
inline Cx load(const double* buf, size_t e, uint32_t part) {
  const double* p = buf + e * kFftElement + part * kNative;
  return {load_native(p), load_native(p + kFftLanes)};
}
inline void store(double* buf, size_t e, uint32_t part, const Cx& v) {
  double* p = buf + e * kFftElement + part * kNative;
  store_native(p, v.re);
  store_native(p + kFftLanes, v.im);
}

inline Cx add(const Cx& a, const Cx& b) { return {a.re + b.re, a.im + b.im}; }
inline Cx sub(const Cx& a, const Cx& b) { return {a.re - b.re, a.im - b.im}; }
// a times -i.
inline Cx mul_neg_i(const Cx& a) { return {a.im, -a.re}; }
// a times the scalar complex (wr, wi).
inline Cx mul(const Cx& a, double wr, double wi) {
  return {a.re * wr - a.im * wi, a.re * wi + a.im * wr};
}
inline Cx scale(const Cx& a, double f) { return {a.re * f, a.im * f}; }

// The DFT of p values in place (forward sign).
template <uint32_t P>
inline void butterfly(Cx* a) {
  if constexpr (P == 2) {
    const Cx t = a[1];
    a[1] = sub(a[0], t);
    a[0] = add(a[0], t);
  } else if constexpr (P == 3) {
    constexpr double kSin = 0.86602540378443864676;  // sin(2 pi / 3)
    const Cx s = add(a[1], a[2]), d = sub(a[1], a[2]);
    const Cx m = sub(a[0], scale(s, 0.5));
    const Cx r = scale(mul_neg_i(d), kSin);
    a[0] = add(a[0], s);
    a[1] = add(m, r);
    a[2] = sub(m, r);
  } else if constexpr (P == 4) {
    const Cx t0 = add(a[0], a[2]), t1 = sub(a[0], a[2]);
    const Cx t2 = add(a[1], a[3]), t3 = mul_neg_i(sub(a[1], a[3]));
    a[0] = add(t0, t2);
    a[2] = sub(t0, t2);
    a[1] = add(t1, t3);
    a[3] = sub(t1, t3);
  } else {
    static_assert(P == 5);
    constexpr double kC1 = 0.30901699437494742410;   // cos(2 pi / 5)
    constexpr double kC2 = -0.80901699437494742410;  // cos(4 pi / 5)
    constexpr double kS1 = 0.95105651629515357212;   // sin(2 pi / 5)
    constexpr double kS2 = 0.58778525229247312917;   // sin(4 pi / 5)
    const Cx s1 = add(a[1], a[4]), d1 = sub(a[1], a[4]);
    const Cx s2 = add(a[2], a[3]), d2 = sub(a[2], a[3]);
    const Cx m1 = add(a[0], add(scale(s1, kC1), scale(s2, kC2)));
    const Cx m2 = add(a[0], add(scale(s1, kC2), scale(s2, kC1)));
    const Cx r1 = mul_neg_i(add(scale(d1, kS1), scale(d2, kS2)));
    const Cx r2 = mul_neg_i(sub(scale(d1, kS2), scale(d2, kS1)));
    a[0] = add(a[0], add(s1, s2));
    a[1] = add(m1, r1);
    a[4] = sub(m1, r1);
    a[2] = add(m2, r2);
    a[3] = sub(m2, r2);
  }
}

// One Stockham stage of one part: y[q + s (p j + t)] = w^(j t) sum_r x[q + s (j + r m)] e^(-2 pi i
// r t / p).
template <uint32_t P>
inline void stage(const FftStage& st, const double* __restrict x, double* __restrict y,
                  uint32_t part) {
  const uint32_t m = st.m, s = st.s;
  for (uint32_t j = 0; j < m; ++j) {
    const double* tw = st.twiddle + 2 * size_t(P - 1) * j;
    const size_t in = size_t(s) * j, out = size_t(s) * P * j;
    for (uint32_t q = 0; q < s; ++q) {
      Cx a[P];
      for (uint32_t r = 0; r < P; ++r) a[r] = load(x, in + q + size_t(s) * m * r, part);
      butterfly<P>(a);
      store(y, out + q, part, a[0]);
      if (j == 0) {
        for (uint32_t t = 1; t < P; ++t) store(y, out + q + size_t(s) * t, part, a[t]);
      } else {
        for (uint32_t t = 1; t < P; ++t) {
          store(y, out + q + size_t(s) * t, part, mul(a[t], tw[2 * (t - 1)], tw[2 * (t - 1) + 1]));
        }
      }
    }
  }
}

// The forward transform of the n elements at `a`, every part, `b` n elements of scratch; answers
// where the result lies (a or b).
inline double* transform(const FftPlan& plan, double* a, double* b) {
  for (uint32_t part = 0; part < kParts; ++part) {
    double* x = a;
    double* y = b;
    for (uint32_t k = 0; k < plan.stage_count; ++k) {
      const FftStage& st = plan.stages[k];
      switch (st.p) {
        case 2: stage<2>(st, x, y, part); break;
        case 3: stage<3>(st, x, y, part); break;
        case 4: stage<4>(st, x, y, part); break;
        default: stage<5>(st, x, y, part); break;
      }
      std::swap(x, y);
    }
  }
  return plan.stage_count % 2 == 0 ? a : b;
}

typedef int64_t NativeIndex __attribute__((vector_size(kNative * sizeof(int64_t))));

// Rows i and i + d of a square of kNative x kNative values with their off-diagonal d x d blocks
// exchanged; done for d = kNative / 2 .. 1, the square is transposed.
template <uint32_t D>
inline void exchange_blocks(Native* r) {
  NativeIndex lo, hi;
  for (uint32_t l = 0; l < kNative; ++l) {
    lo[l] = (l & D) ? int64_t(kNative + l - D) : int64_t(l);
    hi[l] = (l & D) ? int64_t(kNative + l) : int64_t(l + D);
  }
  for (uint32_t i = 0; i < kNative; ++i) {
    if (i & D) continue;
    const Native a = r[i], b = r[i + D];
    r[i] = __builtin_shuffle(a, b, lo);
    r[i + D] = __builtin_shuffle(a, b, hi);
  }
}

inline void transpose_native(Native* r) {
  if constexpr (kNative >= 8) exchange_blocks<4>(r);
  if constexpr (kNative >= 4) exchange_blocks<2>(r);
  exchange_blocks<1>(r);
}

// The kFftLanes elements at `in` (element e, lane l) into out_rows[l] (element l's lane e): a
// transposition of kFftLanes x kFftLanes values, real and imaginary parts alike, in squares of one
// register's lanes.
inline void transpose_block(const double* in, double* const* out_rows) {
  for (uint32_t half = 0; half < 2; ++half) {     // real parts, then imaginary parts
    for (uint32_t bi = 0; bi < kParts; ++bi) {    // the lanes' part (rows of the result)
      for (uint32_t bj = 0; bj < kParts; ++bj) {  // the elements' part (columns of the result)
        Native r[kNative];
        for (uint32_t e = 0; e < kNative; ++e) {
          r[e] = load_native(in + size_t(bj * kNative + e) * kFftElement + half * kFftLanes +
                             bi * kNative);
        }
        transpose_native(r);
        for (uint32_t l = 0; l < kNative; ++l) {
          store_native(out_rows[bi * kNative + l] + half * kFftLanes + bj * kNative, r[l]);
        }
      }
    }
  }
}

inline void columns(const ColumnJob& job) {
  const uint32_t M = job.plan.n;
  double* z = job.work;
  double* scratch = z + size_t(M) * kFftElement;
  // Rows 2 n and 2 n + 1 as the real and imaginary parts of element n: the transform of half the
  // length gives both halves' spectra at once.
  const uint32_t lanes = std::min(kFftLanes, job.cols - job.u0);
  double offset[kFftLanes];
  for (uint32_t l = 0; l < kFftLanes; ++l) offset[l] = job.offset[(job.u0 + l) % 3];
  auto row_values = [&](uint32_t r, double* dst) {
    if (r >= job.rows) {
      std::fill(dst, dst + kFftLanes, 0.0);
      return;
    }
    const uint8_t* p = job.src + job.stride * r + job.u0;
    // Rows lie a page or so apart, where the processor does not fetch ahead by itself.
    if (r + 16 < job.rows) __builtin_prefetch(p + 16 * job.stride);
    if (lanes == kFftLanes) {
      for (uint32_t l = 0; l < kFftLanes; ++l) dst[l] = double(p[l]) - offset[l];
    } else {
      for (uint32_t l = 0; l < kFftLanes; ++l) dst[l] = l < lanes ? double(p[l]) - offset[l] : 0.0;
    }
  };
  for (uint32_t n = 0; n < M; ++n) {
    row_values(2 * n, z + size_t(n) * kFftElement);
    row_values(2 * n + 1, z + size_t(n) * kFftElement + kFftLanes);
  }
  const double* Z = transform(job.plan, z, scratch);
  double* X = Z == z ? scratch : z;  // the bins, M + 1 of them, in the other buffer
  // Bin k of the whole length from bins k and M - k of the half: E + exp(-2 pi i k / 2M) O, with E
  // and O the spectra of the even and the odd rows.
  for (uint32_t part = 0; part < kParts; ++part) {
    const Cx z0 = load(Z, 0, part);
    store(X, 0, part, {z0.re + z0.im, Native{}});
    store(X, M, part, {z0.re - z0.im, Native{}});
    for (uint32_t k = 1; k < M; ++k) {
      const Cx a = load(Z, k, part), b = load(Z, M - k, part);
      const Cx e = {(a.re + b.re) * 0.5, (a.im - b.im) * 0.5};
      const Cx o = {(a.im + b.im) * 0.5, (b.re - a.re) * 0.5};
      store(X, k, part, add(e, mul(o, job.unpack[2 * k], job.unpack[2 * k + 1])));
    }
  }
  // Transposed: each column's bins in elements of their own.
  double* rows[kFftLanes];
  double sink[kFftElement];
  double block[kFftLanes * kFftElement];
  for (uint32_t kb = 0; kb * kFftLanes <= M; ++kb) {
    const double* from = X + size_t(kb) * kFftLanes * kFftElement;
    const uint32_t have = std::min(kFftLanes, M + 1 - kb * kFftLanes);
    if (have < kFftLanes) {
      std::fill(block, block + kFftLanes * kFftElement, 0.0);
      std::copy(from, from + size_t(have) * kFftElement, block);
      from = block;
    }
    double* at = job.out + (size_t(kb) * job.cols + job.u0) * kFftElement;
    for (uint32_t l = 0; l < kFftLanes; ++l)
      rows[l] = l < lanes ? at + size_t(l) * kFftElement : sink;
    transpose_block(from, rows);
  }
}

inline void rows(const RowJob& job) {
  const uint32_t n = job.plan.n;
  const size_t len = size_t(n) * kFftElement;
  double* a = job.work;
  double* b = a + len;
  double* c = b + len;
  double* d = c + len;
  double* sum = d + len;
  std::fill(sum, sum + len, 0.0);
  auto load_spectrum = [&](double* dst, const double* spec, uint32_t width, uint32_t ch) {
    const double* first = spec + (size_t(job.block) * 3 * width + ch) * kFftElement;
    for (uint32_t x = 0; x < width; ++x) {
      std::memcpy(dst + size_t(x) * kFftElement, first + size_t(3) * x * kFftElement,
                  kFftElement * sizeof(double));
    }
    std::fill(dst + size_t(width) * kFftElement, dst + len, 0.0);
  };
  for (uint32_t ch = 0; ch < 3; ++ch) {
    load_spectrum(a, job.hay, job.hay_w, ch);
    const double* f = transform(job.plan, a, b);
    load_spectrum(c, job.pat, job.pat_w, ch);
    const double* g = transform(job.plan, c, d);
    // The product with the conjugate, its real and imaginary parts exchanged for the transform back
    // (the inverse transform is the forward one of the exchanged values, exchanged again).
    for (uint32_t part = 0; part < kParts; ++part) {
      for (uint32_t x = 0; x < n; ++x) {
        const Cx fv = load(f, x, part), gv = load(g, x, part);
        Cx acc = load(sum, x, part);
        acc.im += fv.re * gv.re + fv.im * gv.im;
        acc.re += fv.im * gv.re - fv.re * gv.im;
        store(sum, x, part, acc);
      }
    }
  }
  const double* r = transform(job.plan, sum, a);
  // Back to real and imaginary parts, transposed: each bin's positions in elements of their own.
  const uint32_t k0 = job.block * kFftLanes;
  const uint32_t lanes = std::min(kFftLanes, job.bins - k0);
  double sink[kFftElement];
  double block[kFftLanes * kFftElement];
  for (uint32_t xb = 0; xb * kFftLanes < job.out_w; ++xb) {
    for (uint32_t e = 0; e < kFftLanes; ++e) {
      const uint32_t x = xb * kFftLanes + e;
      double* dst = block + size_t(e) * kFftElement;
      if (x < job.out_w) {
        const double* src = r + size_t(x) * kFftElement;
        std::copy(src + kFftLanes, src + kFftElement, dst);
        std::copy(src, src + kFftLanes, dst + kFftLanes);
      } else {
        std::fill(dst, dst + kFftElement, 0.0);
      }
    }
    double* at = job.out + (size_t(xb) * job.bins + k0) * kFftElement;
    double* rows_at[kFftLanes];
    for (uint32_t l = 0; l < kFftLanes; ++l)
      rows_at[l] = l < lanes ? at + size_t(l) * kFftElement : sink;
    transpose_block(block, rows_at);
  }
}

inline void inverse_columns(InverseColumnJob& job) {
  const uint32_t M = job.plan.n;
  double* z = job.work;
  double* scratch = z + size_t(M) * kFftElement;
  const double* first = job.in + size_t(job.block) * (M + 1) * kFftElement;
  // The half-length spectrum whose transform back holds the even rows in its real parts and the
  // odd rows in its imaginary parts, from bins k and M - k: E + i O, E = X[k] + conj(X[M - k]) and
  // O = (X[k] - conj(X[M - k])) exp(+2 pi i k / 2M) (twice each: the scale takes it back). Stored
  // exchanged for the transform back.
  for (uint32_t part = 0; part < kParts; ++part) {
    for (uint32_t k = 0; k < M; ++k) {
      const Cx a = load(first, k, part), b = load(first, M - k, part);
      const Cx e = {a.re + b.re, a.im - b.im};
      const Cx o = mul(Cx{a.re - b.re, a.im + b.im}, job.unpack[2 * k], -job.unpack[2 * k + 1]);
      store(z, k, part, {e.im + o.re, e.re - o.im});  // e + i o, exchanged
    }
  }
  const double* r = transform(job.plan, z, scratch);
  const uint32_t x0 = job.block * kFftLanes;
  const uint32_t lanes = std::min(kFftLanes, job.out_w - x0);
  double deviation = 0;
  auto put = [&](uint32_t y, const double* v) {
    if (y >= job.out_h) return;
    double* out = job.out + size_t(y) * job.out_stride + x0;
    for (uint32_t l = 0; l < lanes; ++l) {
      const double s = v[l] * job.scale;
      const double i = std::nearbyint(s);
      deviation = std::max(deviation, std::fabs(s - i));
      out[l] = i;
    }
  };
  for (uint32_t k = 0; k < M && 2 * k < job.out_h; ++k) {
    const double* e = r + size_t(k) * kFftElement;
    put(2 * k, e + kFftLanes);  // the real part, exchanged
    put(2 * k + 1, e);          // the imaginary part
  }
  job.deviation = deviation;
}

}  // namespace
}  // namespace qel::vision::detail

#endif  // QEL_FFT_KERNEL_BODY
