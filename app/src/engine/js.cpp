/*
 * Carries text, JSON values and errors between C++ and the JavaScriptCore C API. Text passes
 * through UTF-16 in both directions, with broken input replaced instead of refused, and JSON
 * passes as text through the engine's own parser and serializer. The error functions turn a thrown
 * value into display text and look for its script line, first in the stack frames and then in the
 * value's own properties. Conversions that may throw collect the exception in a local and pass it
 * on only when they fail.
 */
#include "engine/js.h"

#include <cmath>

namespace qel::js {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // For U+1F600 the remainder is 0xF600: its top bits 0x3D give 0xD83D and its low ten bits
    // 0x200 give 0xDE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // No input byte yields more than one UTF-16 unit (four bytes give two), so this reservation is
  // enough.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t c = 0;
    if (b < 0x80) {
      len = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      c = b & 0x07;
    }
    // A stray continuation byte, or a byte from 0xF8 up, leaves len at 0 and fails here, as does a
    // sequence running past the end.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
      } else {
        c = (c << 6) | (cb & 0x3F);
      }
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
               (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) {
      ok = false;
    }
    if (!ok) {
      append_utf16(out, kReplacement);
      // Only one byte is skipped, so a valid character right after a bad lead byte is still
      // decoded, and each leftover continuation byte gets its own replacement.
      ++i;
      continue;
    }
    append_utf16(out, c);
    i += len;
  }
  return out;
}

std::string utf16_to_utf8(const char16_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      // The pair 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra ++i then steps
      // over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

String::String(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16(utf8);
  s_ = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(u.data()), u.size());
}

String::~String() {
  if (s_) JSStringRelease(s_);
}

std::string String::utf8() const { return to_utf8(s_); }

std::string to_utf8(JSStringRef s) {
  if (!s) return {};
  return utf16_to_utf8(reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(s)),
                       JSStringGetLength(s));
}

std::optional<std::string> to_string(JSContextRef ctx, JSValueRef v, JSValueRef* exception) {
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
  if (exc || !s) {
    if (s) JSStringRelease(s);
    *exception = exc;
    return std::nullopt;
  }
  // Adopts the copied reference, so it is released once the result is built.
  String owner(s);
  return owner.utf8();
}

JSValueRef from_json(JSContextRef ctx, const Json& v) {
  String text(json_text(v));
  JSValueRef out = JSValueMakeFromJSONString(ctx, text.get());
  // Text the engine's parser rejects becomes a JavaScript null, which a caller cannot tell from a
  // JSON null.
  return out ? out : JSValueMakeNull(ctx);
}

std::optional<Json> to_json(JSContextRef ctx, JSValueRef v, JSValueRef* exception) {
  // A null pointer counts as undefined: native_set passes one when the script gave no second
  // argument.
  if (!v || JSValueIsUndefined(ctx, v)) return Json(nullptr);
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueCreateJSONString(ctx, v, 0, &exc);
  if (exc) {
    if (s) JSStringRelease(s);
    *exception = exc;
    return std::nullopt;
  }
  // No string and no exception means JSON.stringify dropped the value, as it does a function.
  if (!s) return Json(nullptr);
  String owner(s);
  auto parsed = parse_json(owner.utf8());
  // Text that parse_json refuses also answers null, and *exception stays untouched.
  if (!parsed) return Json(nullptr);
  return std::move(parsed).value();
}

JSValueRef make_string_value(JSContextRef ctx, std::string_view utf8) {
  String s(utf8);
  return JSValueMakeString(ctx, s.get());
}

JSValueRef make_error(JSContextRef ctx, std::string_view message) {
  JSValueRef arg = make_string_value(ctx, message);
  JSValueRef exc = nullptr;
  JSObjectRef err = JSObjectMakeError(ctx, 1, &arg, &exc);
  // If no Error object could be made, the bare message string is returned, which can be thrown
  // just as well.
  return err ? static_cast<JSValueRef>(err) : arg;
}

namespace {

// Exceptions from the conversion or from a getter are not reported, so inspecting one error does
// not raise another.
JSValueRef property(JSContextRef ctx, JSValueRef v, const char* name) {
  JSObjectRef obj = JSValueToObject(ctx, v, nullptr);
  if (!obj) return nullptr;
  String key(name);
  return JSObjectGetProperty(ctx, obj, key.get(), nullptr);
}

std::optional<std::string> string_property(JSContextRef ctx, JSValueRef v, const char* name) {
  JSValueRef p = property(ctx, v, name);
  // Only a value that is already a string is accepted, so no toString written by the script runs
  // here.
  if (!p || !JSValueIsString(ctx, p)) return std::nullopt;
  JSValueRef exc = nullptr;
  return to_string(ctx, p, &exc);
}

std::optional<long long> whole_number(std::string_view digits) {
  // Fifteen digits stay far below the long long limit of about 9.2e18, so the loop cannot
  // overflow.
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  long long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<long long> frame_line(std::string_view stack, std::string_view script_url) {
  // An empty url would match the tail of every frame.
  if (script_url.empty()) return std::nullopt;
  size_t start = 0;
  while (start < stack.size()) {
    size_t end = stack.find('\n', start);
    std::string_view frame =
        stack.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moves on before any of the checks below, so a skipped frame cannot stall the loop.
    start = end == std::string_view::npos ? stack.size() : end + 1;
    // "<where>:<line>:<column>", where <where> is "<function>@<url>" or the url alone. The url is
    // matched as the frame's whole tail, since a macro's name may hold '@' and ':' itself.
    size_t col_colon = frame.rfind(':');
    if (col_colon == std::string_view::npos || col_colon == 0 ||
        !whole_number(frame.substr(col_colon + 1)))
      continue;
    size_t line_colon = frame.rfind(':', col_colon - 1);
    if (line_colon == std::string_view::npos) continue;
    auto line = whole_number(frame.substr(line_colon + 1, col_colon - line_colon - 1));
    if (!line) continue;
    std::string_view where = frame.substr(0, line_colon);
    if (where.size() < script_url.size() ||
        where.substr(where.size() - script_url.size()) != script_url)
      continue;
    if (where.size() > script_url.size() && where[where.size() - script_url.size() - 1] != '@')
      continue;
    return line;
  }
  return std::nullopt;
}

std::optional<long long> line_in_script(JSContextRef ctx, JSValueRef exception,
                                        std::string_view script_url) {
  if (!exception || !JSValueIsObject(ctx, exception) || script_url.empty()) return std::nullopt;
  if (auto stack = string_property(ctx, exception, "stack")) {
    if (auto line = frame_line(*stack, script_url)) return line;
  }
  // A missing sourceURL is nullopt, which compares unequal to any string, so the line property is
  // trusted only when the engine named this script.
  if (string_property(ctx, exception, "sourceURL") != std::string(script_url)) return std::nullopt;
  JSValueRef line = property(ctx, exception, "line");
  if (!line || !JSValueIsNumber(ctx, line)) return std::nullopt;
  const double n = JSValueToNumber(ctx, line, nullptr);
  // Must come before the cast, since converting NaN or infinity to an integer is undefined
  // behaviour.
  if (!std::isfinite(n) || n < 1) return std::nullopt;
  return static_cast<long long>(n);
}

std::string exception_text_in(JSContextRef ctx, JSValueRef exception, std::string_view script_url) {
  if (!exception) return "unknown error";
  JSValueRef exc = nullptr;
  // If the value's own toString throws, that second exception is dropped and the fallback text is
  // used.
  std::string text = to_string(ctx, exception, &exc).value_or("unknown error");
  if (auto line = line_in_script(ctx, exception, script_url))
    text += " (line " + std::to_string(*line) + ")";
  return text;
}

std::string exception_text(JSContextRef ctx, JSValueRef exception) {
  if (!exception) return "unknown error";
  JSValueRef exc = nullptr;
  std::string text = to_string(ctx, exception, &exc).value_or("unknown error");
  // Unlike exception_text_in, no script url is compared here, so the line counts within whichever
  // source failed to parse.
  if (JSValueIsObject(ctx, exception) && text.rfind("SyntaxError", 0) == 0) {
    JSObjectRef obj = JSValueToObject(ctx, exception, nullptr);
    String line_name("line");
    JSValueRef line = JSObjectGetProperty(ctx, obj, line_name.get(), nullptr);
    if (line && JSValueIsNumber(ctx, line)) {
      const double n = JSValueToNumber(ctx, line, nullptr);
      if (std::isfinite(n)) text += " (line " + std::to_string(static_cast<long long>(n)) + ")";
    }
  }
  return text;
}

}  // namespace qel::js
