// The system engine's languages: the tessdata files installed and the language tags they answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qel::ocr {

struct TagRow {
  const char* code;
  const char* tag;
};

// Tessdata file names and the language tags they are answered as.
constexpr TagRow kTagTable[] = {
    {"eng", "en-US"},          {"deu", "de-DE"},           {"fra", "fr-FR"}, {"spa", "es-ES"},
    {"ita", "it-IT"},          {"por", "pt-BR"},           {"nld", "nl-NL"}, {"pol", "pl-PL"},
    {"rus", "ru-RU"},          {"ukr", "uk-UA"},           {"ces", "cs-CZ"}, {"slk", "sk-SK"},
    {"dan", "da-DK"},          {"nor", "nb-NO"},           {"swe", "sv-SE"}, {"fin", "fi-FI"},
    {"est", "et-EE"},          {"lav", "lv-LV"},           {"lit", "lt-LT"}, {"hun", "hu-HU"},
    {"ron", "ro-RO"},          {"bul", "bg-BG"},           {"hrv", "hr-HR"}, {"slv", "sl-SI"},
    {"srp", "sr-Cyrl-RS"},     {"srp_latn", "sr-Latn-RS"}, {"ell", "el-GR"}, {"tur", "tr-TR"},
    {"ara", "ar-SA"},          {"heb", "he-IL"},           {"hin", "hi-IN"}, {"tha", "th-TH"},
    {"vie", "vi-VN"},          {"ind", "id-ID"},           {"msa", "ms-MY"}, {"cat", "ca-ES"},
    {"eus", "eu-ES"},          {"glg", "gl-ES"},           {"jpn", "ja-JP"}, {"kor", "ko-KR"},
    {"chi_sim", "zh-Hans-CN"}, {"chi_tra", "zh-Hant-TW"},
};

std::string primary_subtag(std::string_view tag);

std::filesystem::path tessdata_dir();

std::vector<std::string> installed_codes();

// A syntactically plausible BCP 47 tag: letters first, subtags of 1-8 letters or digits.
bool well_formed_tag(std::string_view tag);

std::string unavailable_text(std::string_view wanted);

}  // namespace qel::ocr
