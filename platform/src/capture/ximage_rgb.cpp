#include "ximage_rgb.h"

#include <X11/Xutil.h>
#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11_capture.h"

namespace qel::platform {

void bgrx_row_scalar(const uint8_t* s, uint8_t* d, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    s += 4;
    d += 3;
  }
}

// Sixteen pixels per round: four shuffles of four pixels, their 12-byte results joined into three
// full 16-byte stores. The stores never pass the row's end, so bands of rows converted side by side
// never write into each other's rows.
__attribute__((target("ssse3"))) void bgrx_row_ssse3(const uint8_t* s, uint8_t* d, uint32_t width) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order);
    const __m128i b =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), order);
    const __m128i c =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), order);
    const __m128i e =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
    s += 64;
    d += 48;
  }
  bgrx_row_scalar(s, d, width - x);
}

// Eight pixels per shuffle: each 128-bit half drops its pixels' fourth bytes, a permutation joins
// the two halves' 12 bytes. Each store writes 32 bytes but advances 24, so the loop stops while at
// least 11 pixels (33 bytes) remain, and nothing is written past the row.
__attribute__((target("avx2"))) void bgrx_row_avx2(const uint8_t* s, uint8_t* d, uint32_t width) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  uint32_t x = 0;
  for (; x + 11 <= width; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, order), join));
    s += 32;
    d += 24;
  }
  bgrx_row_scalar(s, d, width - x);
}

namespace {

using vision::RgbImage;

// 32 bpp, depth 24, little-endian: bytes B, G, R, X (the only layout Xvfb and common servers
// give). Other layouts take the XGetPixel path.
bool is_bgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
         img->blue_mask == 0xff && img->byte_order == LSBFirst;
}

using RowFn = void (*)(const uint8_t*, uint8_t*, uint32_t);

RowFn row_converter() {
  static const RowFn fn = __builtin_cpu_supports("avx2")    ? bgrx_row_avx2
                          : __builtin_cpu_supports("ssse3") ? bgrx_row_ssse3
                                                            : bgrx_row_scalar;
  return fn;
}

// Pictures of at least this many pixels are converted by bands of rows, the capturing thread and a
// few helper threads of the capture paths taking bands from one counter. The conversion only moves
// memory, which a few cores already use up; the matching core's pool would wake a thread on every
// core, each of which watches for more work a while after the picture is done.
constexpr uint64_t kSplitPixels = uint64_t(1) << 18;
constexpr uint32_t kBandRows = 32;
constexpr size_t kMaxHelpers = 3;

class BandHelpers {
 public:
  static BandHelpers& get() {
    static BandHelpers* h = new BandHelpers;  // lives for the process, as its threads
    return *h;
  }

  size_t helpers() const { return threads_; }

  // Calls body(b) for every band b in [0, count), the caller taking bands too. A helper joins only
  // while the caller still takes bands: a helper that wakes late finds nothing and costs nothing,
  // and the caller waits only for bands a helper is converting.
  void run(size_t count, const std::function<void(size_t)>& body) {
    std::lock_guard serial(run_mu_);
    Batch batch{&body, count};
    {
      std::lock_guard lk(mu_);
      current_ = &batch;
      ++generation_;
    }
    wake_.notify_all();
    batch.drain();
    std::unique_lock lk(mu_);
    current_ = nullptr;
    done_.wait(lk, [&] { return batch.users == 0; });
  }

 private:
  struct Batch {
    const std::function<void(size_t)>* body;
    size_t count;
    std::atomic<size_t> next{0};
    size_t users = 0;  // helpers converting its bands, under mu_

    void drain() {
      for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) (*body)(i);
    }
  };

  BandHelpers() {
    // The processors this process may run on (an affinity mask or a container's CPU set).
    cpu_set_t set;
    CPU_ZERO(&set);
    const size_t cpus = sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0
                            ? size_t(CPU_COUNT(&set))
                            : std::thread::hardware_concurrency();
    threads_ = std::min(kMaxHelpers, cpus > 1 ? cpus - 1 : 0);
    for (size_t i = 0; i < threads_; ++i) std::thread([this] { work(); }).detach();
  }

  void work() {
    uint64_t seen = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return generation_ != seen; });
      seen = generation_;
      Batch* b = current_;
      if (!b) continue;
      ++b->users;
      lk.unlock();
      b->drain();
      lk.lock();
      if (--b->users == 0) done_.notify_all();
    }
  }

  size_t threads_ = 0;
  std::mutex run_mu_;  // one picture at a time
  std::mutex mu_;
  std::condition_variable wake_, done_;
  Batch* current_ = nullptr;  // under mu_
  uint64_t generation_ = 0;   // under mu_
};

// The one kept pixel buffer, at most the largest picture handed back.
struct SparePixels {
  std::mutex mu;
  std::vector<uint8_t> pixels;
};

SparePixels& spare() {
  static SparePixels* s = new SparePixels;  // lives for the process; threads may capture at exit
  return *s;
}

}  // namespace

void bgrx_rows_to_rgb(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height,
                      uint8_t* dst) {
  const RowFn row = row_converter();
  auto rows = [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y)
      row(src + y * src_stride, dst + size_t(y) * width * 3, width);
  };
  BandHelpers* helpers = uint64_t(width) * height < kSplitPixels ? nullptr : &BandHelpers::get();
  if (!helpers || helpers->helpers() == 0) {
    rows(0, height);
    return;
  }
  const uint32_t bands = (height + kBandRows - 1) / kBandRows;
  helpers->run(bands, [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * kBandRows;
    rows(y0, std::min(height, y0 + kBandRows));
  });
}

RgbImage take_capture_image(uint32_t w, uint32_t h) {
  const size_t n = size_t(w) * h * 3;
  std::vector<uint8_t> px;
  {
    SparePixels& s = spare();
    std::lock_guard lock(s.mu);
    // A buffer more than twice the picture's size is kept for a larger one.
    if (n > 0 && s.pixels.capacity() >= n && s.pixels.capacity() / 2 <= n) {
      px = std::move(s.pixels);
      s.pixels = std::vector<uint8_t>();
    }
  }
  if (px.capacity() < n) return RgbImage(w, h);
  px.resize(n);  // nothing is written when it shrinks
  return RgbImage(w, h, std::move(px));
}

void recycle_capture_pixels(RgbImage&& image) {
  std::vector<uint8_t> px = std::move(image.pixels);
  image = RgbImage();
  if (px.capacity() == 0) return;
  SparePixels& s = spare();
  std::lock_guard lock(s.mu);
  if (px.capacity() > s.pixels.capacity()) std::swap(px, s.pixels);
  // The smaller buffer is freed here.
}

RgbImage ximage_to_rgb(XImage* img, int x, int y, uint32_t w, uint32_t h) {
  RgbImage out = take_capture_image(w, h);
  if (is_bgrx(img)) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(img->data) +
                          size_t(y) * img->bytes_per_line + size_t(x) * 4;
    bgrx_rows_to_rgb(base, size_t(img->bytes_per_line), w, h, out.pixels.data());
    return out;
  }
  auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
    if (mask == 0) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  for (uint32_t r = 0; r < h; ++r) {
    uint8_t* d = out.row(r);
    for (uint32_t c = 0; c < w; ++c) {
      unsigned long p = XGetPixel(img, x + int(c), y + int(r));
      d[3 * c] = channel(p, img->red_mask);
      d[3 * c + 1] = channel(p, img->green_mask);
      d[3 * c + 2] = channel(p, img->blue_mask);
    }
  }
  return out;
}

}  // namespace qel::platform
