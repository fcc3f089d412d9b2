// A search for text on the screen: its pattern as the finder holds it, and how near a reading's
// words come to it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"
#include "ocr/ocr.h"

namespace qel::ocr {

std::optional<std::array<double, 4>> four_numbers(const Json* a);

// Letters and digits, lower-cased: how the program's own texts are compared with what was read
// (quotes, brackets and blanks are what recognition gets wrong most).
std::u32string letters_and_digits(std::string_view text);

// The fewest edits that turn `needle` into some run of `hay` (a match may start anywhere).
size_t edits_to_contain(const std::u32string& needle, const std::u32string& hay);

// What one call searches for, shared with its readings (a reading may outlive the call).
struct Search {
  Json reading;  // the request's params without `path` and `content`
  std::string pattern;
  std::u32string pattern32;
  bool case_sensitive = false;
  bool engine_named = false;
  bool near_miss_allowed = false;
  // The program's own window (virtual-screen pixels) and the texts with which it shows this
  // search there; lines read inside the window that hold one of them are its echo, not a find.
  // A search of the desktop never reads the window (it is painted out of the picture); this is
  // for a macro that searches the window itself, whose log may show the search.
  std::optional<std::array<double, 4>> own_window;
  std::vector<std::u32string> own_echoes;  // letters_and_digits
};

bool passed(const Deadline& deadline);

}  // namespace qel::ocr
