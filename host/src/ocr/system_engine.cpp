// The system OCR engine: Tesseract with the installed tessdata languages.
//
// UI text defeats Tesseract's own binarisation where light text sits on dark ground, so each
// image is first turned into dark-on-light by polarity normalisation against a local background
// estimate and enlarged twice; word boxes are scaled back to the given image's pixels.
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "host/params.h"
#include "ocr/ocr.h"

namespace qel::ocr {

namespace {

constexpr uint32_t kEngineLimit = 10000;  // longest side accepted, pixels
constexpr double kUpscale = 2.0;
constexpr int kBackgroundKernel = 31;   // median window of the background estimate, pixels
constexpr float kMinWordConfidence = 15.0f;  // normalisation turns borders into junk words below this

struct TagRow {
  const char* code;
  const char* tag;
};
// Tessdata file names and the language tags they are answered as.
constexpr TagRow kTagTable[] = {
    {"eng", "en-US"}, {"deu", "de-DE"}, {"fra", "fr-FR"}, {"spa", "es-ES"}, {"ita", "it-IT"},
    {"por", "pt-BR"}, {"nld", "nl-NL"}, {"pol", "pl-PL"}, {"rus", "ru-RU"}, {"ukr", "uk-UA"},
    {"ces", "cs-CZ"}, {"slk", "sk-SK"}, {"dan", "da-DK"}, {"nor", "nb-NO"}, {"swe", "sv-SE"},
    {"fin", "fi-FI"}, {"est", "et-EE"}, {"lav", "lv-LV"}, {"lit", "lt-LT"}, {"hun", "hu-HU"},
    {"ron", "ro-RO"}, {"bul", "bg-BG"}, {"hrv", "hr-HR"}, {"slv", "sl-SI"}, {"srp", "sr-Cyrl-RS"},
    {"srp_latn", "sr-Latn-RS"}, {"ell", "el-GR"}, {"tur", "tr-TR"}, {"ara", "ar-SA"},
    {"heb", "he-IL"}, {"hin", "hi-IN"}, {"tha", "th-TH"}, {"vie", "vi-VN"}, {"ind", "id-ID"},
    {"msa", "ms-MY"}, {"cat", "ca-ES"}, {"eus", "eu-ES"}, {"glg", "gl-ES"}, {"jpn", "ja-JP"},
    {"kor", "ko-KR"}, {"chi_sim", "zh-Hans-CN"}, {"chi_tra", "zh-Hant-TW"},
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string primary_subtag(std::string_view tag) {
  return lower_ascii(tag.substr(0, tag.find('-')));
}

std::filesystem::path tessdata_dir() {
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> installed_codes() {
  std::vector<std::string> codes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tessdata_dir(), ec)) {
    if (e.path().extension() != ".traineddata") continue;
    std::string code = e.path().stem().string();
    // Orientation/script detection and the equation model are no languages.
    if (code == "osd" || code == "equ") continue;
    codes.push_back(code);
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

// A syntactically plausible BCP 47 tag: letters first, subtags of 1-8 letters or digits.
bool well_formed_tag(std::string_view tag) {
  if (tag.empty()) return false;
  size_t start = 0;
  bool first = true;
  while (start <= tag.size()) {
    size_t end = tag.find('-', start);
    if (end == std::string_view::npos) end = tag.size();
    std::string_view sub = tag.substr(start, end - start);
    if (sub.empty() || sub.size() > 8) return false;
    for (char c : sub) {
      bool alpha = std::isalpha(static_cast<unsigned char>(c));
      bool digit = std::isdigit(static_cast<unsigned char>(c));
      if (first ? !alpha : !(alpha || digit)) return false;
    }
    if (first && sub.size() < 2) return false;
    first = false;
    if (end == tag.size()) break;
    start = end + 1;
  }
  return true;
}

std::string unavailable_text(std::string_view wanted) {
  std::string pkg = "tesseract-ocr-" + (wanted.empty() ? std::string("<lang>") : std::string(wanted));
  std::replace(pkg.begin(), pkg.end(), '_', '-');
  return "ocr_language_unavailable: no OCR language pack for the request; see ocr_language_list, "
         "install the Debian package " + pkg;
}

// Initialised engines kept per tessdata code; one caller at a time uses an engine.
class EnginePool {
 public:
  using Api = std::unique_ptr<tesseract::TessBaseAPI>;

  Api acquire(const std::string& code) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& idle = idle_[code];
      if (!idle.empty()) {
        Api api = std::move(idle.back());
        idle.pop_back();
        return api;
      }
    }
    Api api = std::make_unique<tesseract::TessBaseAPI>();
    std::string dir = tessdata_dir().string();
    if (api->Init(dir.c_str(), code.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    api->SetVariable("debug_file", "/dev/null");
    return api;
  }

  void release(const std::string& code, Api api) {
    api->Clear();
    std::lock_guard<std::mutex> lock(mu_);
    idle_[code].push_back(std::move(api));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Api>> idle_;
};

EnginePool& engine_pool() {
  static EnginePool* pool = new EnginePool();  // outlives every caller thread
  return *pool;
}

// Dark text on light ground, whatever the polarity: 255 - |grey - local background|.
cv::Mat normalise_for_tesseract(const RgbImage& img) {
  cv::Mat rgb(int(img.height), int(img.width), CV_8UC3, const_cast<uint8_t*>(img.pixels.data()));
  cv::Mat grey, background, diff, big;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  cv::medianBlur(grey, background, kBackgroundKernel);
  cv::absdiff(grey, background, diff);
  cv::Mat norm = 255 - diff;
  cv::resize(norm, big, cv::Size(), kUpscale, kUpscale, cv::INTER_CUBIC);
  return big;
}

std::string take_text(char* s) {
  std::string out = s ? s : "";
  delete[] s;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

std::string tag_for_tessdata(std::string_view code) {
  for (const auto& row : kTagTable)
    if (code == row.code) return row.tag;
  return std::string(code);
}

std::optional<std::string> tessdata_for_tag(std::string_view tag,
                                            const std::vector<std::string>& installed) {
  std::string want = lower_ascii(tag);
  for (const auto& code : installed)
    if (lower_ascii(tag_for_tessdata(code)) == want) return code;
  std::string primary = primary_subtag(tag);
  for (const auto& code : installed)
    if (primary_subtag(tag_for_tessdata(code)) == primary) return code;
  return std::nullopt;
}

std::vector<std::string> profile_language_tags() {
  std::vector<std::string> tags;
  auto add_locale = [&](std::string loc) {
    loc = loc.substr(0, loc.find_first_of(".@"));
    if (loc.empty() || loc == "C" || loc == "POSIX") return;
    std::replace(loc.begin(), loc.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), loc) == tags.end()) tags.push_back(loc);
  };
  if (const char* v = std::getenv("LANGUAGE"); v && *v) {
    std::string list = v;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      add_locale(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) {
      add_locale(v);
      break;
    }
  }
  if (std::find(tags.begin(), tags.end(), "en-US") == tags.end()) tags.push_back("en-US");
  return tags;
}

Result<std::vector<std::string>> system_ocr_languages() {
  std::vector<std::string> tags;
  for (const auto& code : installed_codes()) tags.push_back(tag_for_tessdata(code));
  return tags;
}

OcrBox rotate_word_rect(const OcrBox& box, double image_w, double image_h, double angle_deg) {
  if (angle_deg == 0.0 || !std::isfinite(angle_deg)) return box;
  double t = angle_deg * M_PI / 180.0, s = std::sin(t), c = std::cos(t);
  double cx = image_w / 2.0, cy = image_h / 2.0;
  const double corners[4][2] = {{box.x, box.y},
                                {box.x + box.width, box.y},
                                {box.x, box.y + box.height},
                                {box.x + box.width, box.y + box.height}};
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const auto& p : corners) {
    double x = cx + (p[0] - cx) * c - (p[1] - cy) * s;
    double y = cy + (p[0] - cx) * s + (p[1] - cy) * c;
    if (!std::isnan(x)) min_x = std::min(min_x, x), max_x = std::max(max_x, x);
    if (!std::isnan(y)) min_y = std::min(min_y, y), max_y = std::max(max_y, y);
  }
  return OcrBox{min_x, min_y, max_x - min_x, max_y - min_y};
}

HostResult system_ocr(const Json& params, const std::vector<uint8_t>& bytes) {
  // 1. Engine for the tag, or for the profile languages.
  std::vector<std::string> installed = installed_codes();
  std::optional<std::string> code;
  std::string wanted;
  if (const Json* l = param(params, "language"); l && l->is_string()) {
    const std::string& tag = l->get_ref<const std::string&>();
    if (!well_formed_tag(tag))
      return error("ocr_failed: language: not a well-formed language tag: '" + tag + "'");
    code = tessdata_for_tag(tag, installed);
    wanted = primary_subtag(tag);
    for (const auto& row : kTagTable)
      if (primary_subtag(row.tag) == wanted) {
        wanted = row.code;
        break;
      }
  } else {
    for (const auto& tag : profile_language_tags()) {
      if ((code = tessdata_for_tag(tag, installed))) break;
    }
    wanted = "eng";
  }
  if (!code) return error(unavailable_text(wanted));
  EnginePool::Api api = engine_pool().acquire(*code);
  if (!api) return error(unavailable_text(*code));
  struct Return {
    const std::string& code;
    EnginePool::Api& api;
    ~Return() { engine_pool().release(code, std::move(api)); }
  } give_back{*code, api};

  // 2. Bitmap.
  auto img = decode_image_bytes(bytes);
  if (!img) return error("bad_image: cannot decode: " + img.error());

  // 3. Size limit.
  if (img->width > kEngineLimit || img->height > kEngineLimit) {
    return error("image_too_large: " + std::to_string(img->width) + "x" +
                 std::to_string(img->height) + " exceeds the OCR engine limit of " +
                 std::to_string(kEngineLimit) + " px per side; tile the image");
  }
  if (img->empty()) return ocr_result_json({});

  // 4. Recognition.
  cv::Mat prepared = normalise_for_tesseract(*img);
  // Tesseract's OpenMP teams cost more than they bring on images of this size, and many times
  // more on a busy machine: this thread recognises alone.
  omp_set_dynamic(1);
  omp_set_num_threads(1);
  api->SetImage(prepared.data, prepared.cols, prepared.rows, 1, int(prepared.step));
  api->SetSourceResolution(int(96 * kUpscale));
  if (api->Recognize(nullptr) != 0) return error("ocr_failed: recognize: Tesseract Recognize failed");
  const double text_angle = 0.0;  // lines come back straight: no deskew is applied

  // 5. Assembly.
  std::vector<OcrLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  bool open_line = false;
  if (it && !it->Empty(tesseract::RIL_WORD)) {
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || !open_line) {
        lines.emplace_back();
        open_line = true;
      }
      std::string text = take_text(it->GetUTF8Text(tesseract::RIL_WORD));
      float conf = it->Confidence(tesseract::RIL_WORD);
      int l = 0, t = 0, r = 0, b = 0;
      if (text.empty() || conf < kMinWordConfidence ||
          !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b))
        continue;
      OcrBox box{l / kUpscale, t / kUpscale, (r - l) / kUpscale, (b - t) / kUpscale};
      box = rotate_word_rect(box, img->width, img->height, text_angle);
      lines.back().words.push_back(OcrWord{std::move(text), box});
    } while (it->Next(tesseract::RIL_WORD));
  }
  // A line whose every word was junk came from borders, not text.
  std::erase_if(lines, [](const OcrLine& l) { return l.words.empty(); });
  for (auto& line : lines) {
    for (size_t i = 0; i < line.words.size(); ++i) {
      if (i) line.text += ' ';
      line.text += line.words[i].text;
    }
  }
  return ocr_result_json(lines);
}

}  // namespace qel::ocr
