// Small owners and conversions over the JavaScriptCore C API. Strings cross the boundary as UTF-16
// so that embedded NULs and characters beyond the BMP survive; every JSStringRef has an owner.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"

namespace qel::js {

std::u16string utf8_to_utf16(std::string_view text);         // invalid sequences become U+FFFD
std::string utf16_to_utf8(const char16_t* chars, size_t n);  // lone surrogates become U+FFFD

// Owns one JSStringRef.
class String {
 public:
  explicit String(std::string_view utf8);
  explicit String(JSStringRef adopted) : s_(adopted) {}
  ~String();
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  JSStringRef get() const { return s_; }
  std::string utf8() const;

 private:
  JSStringRef s_ = nullptr;
};

std::string to_utf8(JSStringRef s);

// JavaScript ToString of a value. On a throwing conversion answers nullopt with *exception set.
std::optional<std::string> to_string(JSContextRef ctx, JSValueRef v, JSValueRef* exception);

// A JSON value as an engine value (through the engine's JSON parser, so key order is kept).
JSValueRef from_json(JSContextRef ctx, const Json& v);

// The engine's JSON.stringify of a value, parsed back. Undefined (and what JSON.stringify drops,
// such as functions) becomes null. A throwing conversion (cycles) answers nullopt with *exception.
std::optional<Json> to_json(JSContextRef ctx, JSValueRef v, JSValueRef* exception);

// new Error(message)
JSValueRef make_error(JSContextRef ctx, std::string_view message);

// The display text of a thrown value: String(value), e.g. "Error: boom" or "TypeError: ...".
// Syntax errors add the line the engine reports.
std::string exception_text(JSContextRef ctx, JSValueRef exception);

// The line of the innermost frame of the script evaluated under `script_url`, read from an
// engine stack text (frames "function@url:line:column", innermost first; native frames carry no
// line). nullopt when no frame is from that script.
std::optional<long long> frame_line(std::string_view stack, std::string_view script_url);

// The line in the script `script_url` where a thrown value arose: its innermost frame of that
// script (a prelude function that threw is passed over, its caller in the script counts), else
// the value's own line when the engine placed it in that script (a syntax error has no stack).
// nullopt for a thrown value that is no object, or that no frame ties to the script.
std::optional<long long> line_in_script(JSContextRef ctx, JSValueRef exception,
                                        std::string_view script_url);

// exception_text for an error of the script `script_url`, ending in " (line N)" where
// line_in_script knows N: the same form for syntax and runtime errors.
std::string exception_text_in(JSContextRef ctx, JSValueRef exception, std::string_view script_url);

JSValueRef make_string_value(JSContextRef ctx, std::string_view utf8);

}  // namespace qel::js
