// The text of a line the local engine read: its characters settled (signs, quotes, O and zero,
// capitals) and gathered into words with their boxes.
#include <algorithm>
#include <string>
#include <string_view>

#include "ocr/ocr.h"

namespace qel::ocr {

// A digit 0 read inside a word of capital letters is the letter O ("0K" in BUILD-OK-42), one
// between small letters the letter o, a letter O between digits or in a number with a point or a
// separator the digit ("1O5", "$1,299.0O"): the model mixes the two, which differ on screen only
// by their width. Words that hold both letters and other digits ("0x1F", "nvme0n1") are left.
void settle_o_and_zero(std::u32string& word) {
  auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  auto o = [](char32_t c) { return c == U'O' || c == U'o'; };
  // A number with a point or a separator ("$1,299.0O", "4.oo") holds zeros, not letters.
  bool formatted = false, letters = false;
  for (size_t k = 0; k < word.size(); ++k) {
    if ((word[k] == U'.' || word[k] == U',') && k > 0 && k + 1 < word.size() &&
        digit(word[k - 1]) && (digit(word[k + 1]) || o(word[k + 1])))
      formatted = true;
    if (is_letter_or_number(word[k]) && !digit(word[k]) && !o(word[k])) letters = true;
  }
  if (formatted && !letters) {
    for (char32_t& c : word)
      if (o(c)) c = U'0';
    return;
  }
  size_t i = 0;
  while (i < word.size()) {
    if (!is_letter_or_number(word[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    bool lower = false, other_letter = false, other_digit = false;
    for (; j < word.size() && is_letter_or_number(word[j]); ++j) {
      char32_t c = word[j];
      if (c >= U'a' && c <= U'z') lower = true;
      if (c != U'O' && c != U'0') {
        if (c >= U'0' && c <= U'9')
          other_digit = true;
        else
          other_letter = true;
      }
    }
    if (j - i >= 2) {
      // A zero before a capital ("0K"), never one that ends the word ("DB0"); an O between digits.
      if (other_letter && !other_digit && !lower) {
        for (size_t k = i; k + 1 < j; ++k)
          if (word[k] == U'0' && word[k + 1] != U'0') word[k] = U'O';
      } else if (other_letter && !other_digit && lower) {
        // A zero between small letters is the letter ("c0sts", "d0ne"); one at a word's end
        // stays ("eth0").
        auto small = [](char32_t c) { return c >= U'a' && c <= U'z'; };
        for (size_t k = i + 1; k + 1 < j; ++k)
          if (word[k] == U'0' && small(word[k - 1]) && small(word[k + 1])) word[k] = U'o';
      } else if (other_digit && !other_letter) {
        for (size_t k = i + 1; k + 1 < j; ++k)
          if (word[k] == U'O' && word[k - 1] != U'O' && word[k + 1] != U'O') word[k] = U'0';
      }
    }
    i = j;
  }
}

namespace {

bool east_asian_script(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FDF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

// The model learnt Chinese text, where commas, brackets and colons are fullwidth, and reads them so
// in Latin text too ("call(a， b）" in a monospace font): a line without a character of an East
// Asian script shows the ASCII forms.
void latin_signs(std::u32string& line) {
  if (std::any_of(line.begin(), line.end(), east_asian_script)) return;
  for (char32_t& c : line) {
    if (c >= 0xFF01 && c <= 0xFF5E)
      c = c - 0xFEE0;
    else if (c == 0x3000)
      c = U' ';
    else if (c == 0x3002)
      c = U'.';
    else if (c == 0x3001)
      c = U',';
  }
}

// The model reads curly quotes in Latin text mostly as straight ones: an opening one at 14 px and
// more, a closing one hardly ever (the ” of a 10 px “final” scores 0.0005 against 0.99 for ", the
// ’ of ‘last’ 0.07 against 0.91), so "“final"" and "‘last'" come out of one quoted word. A line
// that shows a curly quote or apostrophe is set with curly ones, so there each straight one is
// the curly form its place calls for: opening after a blank, a line's start or an opening
// bracket, else closing (an apostrophe is a closing single quote). A line without a curly one
// keeps its straight ones (code, a shell's output).
void settle_quotes(std::u32string& line) {
  auto curly = [](char32_t c) {
    return c == U'\u201C' || c == U'\u201D' || c == U'\u2018' || c == U'\u2019';
  };
  if (std::none_of(line.begin(), line.end(), curly)) return;
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] != U'"' && line[k] != U'\'') continue;
    const bool opening =
        k == 0 || is_unicode_space(line[k - 1]) ||
        std::u32string_view(U"([{\u201C\u2018").find(line[k - 1]) != std::u32string_view::npos;
    if (line[k] == U'"')
      line[k] = opening ? U'\u201C' : U'\u201D';
    else
      line[k] = opening ? U'\u2018' : U'\u2019';
  }
}

// Capitals read small in a word of capitals ("DoNE", "CsV", "APl"): the small forms of c, o, s,
// v, w, x and z differ from their capitals only in size, and a small l stands as tall as an I. A
// word of at least two capitals whose other letters are all of these is a word of capitals.
void settle_capitals(std::u32string& word) {
  auto upper = [](char32_t c) { return c >= U'A' && c <= U'Z'; };
  auto alike = [](char32_t c) {
    return std::u32string_view(U"cosvwxzl").find(c) != std::u32string_view::npos;
  };
  size_t capitals = 0, small = 0;
  for (char32_t c : word) {
    if (upper(c))
      ++capitals;
    else if (c >= U'a' && c <= U'z') {
      if (!alike(c)) return;
      ++small;
    } else if (is_letter_or_number(c) && !(c >= U'0' && c <= U'9')) {
      return;  // another script's letter
    }
  }
  if (small == 0 || capitals < 2 || capitals < small) return;
  for (char32_t& c : word)
    if (c == U'l')
      c = U'I';
    else if (c >= U'a' && c <= U'z')
      c = c - 0x20;
}

}  // namespace

std::optional<OcrLine> assemble_line(const std::vector<RecognizedChar>& chars_read, double origin_x,
                                     double origin_y) {
  std::u32string all;
  for (const auto& c : chars_read) all.push_back(c.cp);
  if (std::all_of(all.begin(), all.end(), [](char32_t c) { return is_unicode_space(c); }))
    return std::nullopt;
  latin_signs(all);
  settle_quotes(all);
  std::vector<RecognizedChar> chars = chars_read;
  for (size_t k = 0; k < chars.size(); ++k) chars[k].cp = all[k];
  OcrLine line;
  size_t i = 0;
  std::u32string text_of_line;
  while (i < chars.size()) {
    if (chars[i].cp == U' ') {
      text_of_line.push_back(U' ');
      ++i;
      continue;
    }
    size_t j = i;
    while (j < chars.size() && chars[j].cp != U' ') ++j;
    // The line shows the run as read, signs and stops at its ends included ("$1,299.00",
    // "(42)."); the word holds what lies between its first and last letter or number ("1,299.00",
    // "42"), or the whole run when it has none ("--"). A search finds the word in either form
    // (its line tells the signs), and the box stays that of the whole run.
    std::u32string run;
    for (size_t k = i; k < j; ++k) run.push_back(chars[k].cp);
    settle_o_and_zero(run);
    settle_capitals(run);
    text_of_line += run;
    const std::u32string text(without_outer_signs(run));
    int32_t left = chars[i].left, top = chars[i].top, right = chars[i].right,
            bottom = chars[i].bottom;
    for (size_t k = i; k < j; ++k) {
      left = std::min(left, chars[k].left);
      top = std::min(top, chars[k].top);
      right = std::max(right, chars[k].right);
      bottom = std::max(bottom, chars[k].bottom);
    }
    line.words.push_back(OcrWord{
        u32_to_utf8(text),
        OcrBox{origin_x + left, origin_y + top, double(right - left), double(bottom - top)}});
    i = j;
  }
  line.text = u32_to_utf8(text_of_line);
  return line;
}

}  // namespace qel::ocr
