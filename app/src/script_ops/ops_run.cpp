// Run-level ops: the run's result value, progress banners, the app version, and the names this
// app answers with a fixed text or with nothing.
#include <algorithm>
#include <cmath>
#include <string>

#include "script_ops/dispatcher.h"
#include "script_ops/op_args.h"
#include "host/host.h"
#include "overlay/overlay_requests.h"

namespace qel {

namespace {

BridgeResult op_macro_result(EngineContext& ctx, const Json& args) {
  const Json* v = arg_value(args, "value");
  // A missing value is stored as null, the same as an explicit null.
  ctx.state->run_result.set(v ? *v : Json(nullptr));
  return Json(nullptr);
}

// Markup removed ("<" up to the next ">", and a stray ">"), white space runs joined by one blank.
std::string banner_text(const std::string& html) {
  std::string plain;
  // Stays true to the end when a "<" is never closed, so "a < b" keeps only "a".
  bool in_tag = false;
  for (char c : html) {
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (c == '<') {
      in_tag = true;
    } else if (c != '>') {
      // Nothing replaces a removed tag, so "a<br>b" becomes "ab". Entities such as &amp; are kept
      // as written.
      plain += c;
    }
  }
  std::string out;
  size_t i = 0;
  // A fixed ASCII list, as std::isspace depends on the locale and is undefined for negative char
  // values, which UTF-8 bytes can be.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < plain.size()) {
    while (i < plain.size() && is_space(plain[i])) ++i;
    size_t j = i;
    while (j < plain.size() && !is_space(plain[j])) ++j;
    // i and j are equal only when white space ran to the end of the text; skipping that case
    // avoids a trailing blank.
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(plain, i, j - i);
    }
    i = j;
  }
  return out;
}

// Text that is empty once the markup is gone, such as "<b></b>", neither logs nor shows anything
// and is not an error.
BridgeResult op_banner(EngineContext& ctx, const Json& args) {
  const std::string text = banner_text(arg_string(args, "html"));
  if (text.empty()) return Json(nullptr);
  double ms = 4000;
  // A numeric durationMs wins over seconds; one of another type is skipped, so seconds still
  // counts. With seconds 2 the banner gets 2000 ms.
  if (auto d = arg_number(args, "durationMs")) {
    ms = *d;
  } else if (auto s = arg_number(args, "seconds")) {
    ms = *s * 1000.0;
  }
  // Must come before the clamp: comparisons with NaN are false, so std::clamp would let it
  // through, and casting NaN to an integer below is undefined.
  if (std::isnan(ms)) ms = 4000;
  // Bounds the time to between half a second and a minute: 0.1 seconds gives 100 and is raised to
  // 500, and infinity becomes 60000. The cast to uint64_t relies on this range.
  ms = std::clamp(ms, 500.0, 60000.0);
  append_run_log(*ctx.state, "info", "banner: " + text);
  overlay_show_banner(text, static_cast<uint64_t>(ms));
  return Json(nullptr);
}

BridgeResult op_app_version(EngineContext&, const Json&) { return Json(kVersion); }

// Fails whatever the arguments are. The error text is what the caller gets back, so it carries the
// working alternative in full.
BridgeResult op_app_run(EngineContext&, const Json&) {
  return error(
      "qel.app.run(...) is a browser-to-desktop call, but the current macro already runs in the "
      "desktop app. Calling another desktop macro by name from a running desktop macro is not "
      "currently supported. For reusable logic within this desktop macro, define a normal "
      "function and call it:\n\nExample in the current .d.js macro:\nfunction runShared(input) { "
      "return { total: input.left + input.right }; }\nvar result = runShared({left: 2, right: "
      "3});\n\nPass values with function arguments and return; qel.args and qel.result do not "
      "create a separate local call. The desktop app does not currently resolve // @include "
      "directives; that feature belongs to the browser runner. Do not substitute "
      "qel.runMacro(...) or qel.run(\"run\", ...), and do not route through the browser to call "
      "back into this waiting app; it will be busy.");
}

BridgeResult op_screenshot(EngineContext&, const Json&) {
  return error(
      "qel.screenshot: use qel.shot.desktop(name) / qel.shot.area(rect, name) in the desktop app");
}

BridgeResult op_ai_computer_use(EngineContext&, const Json&) {
  return error("qel.ai.computerUse: not available in the desktop app yet (ask/find are)");
}

// Answers null, so a macro calling it carries on, unlike the three ops above, which return an
// error.
BridgeResult op_offset_trace(EngineContext&, const Json&) { return Json(nullptr); }

}  // namespace

// The refusing ops are listed as well, so that their own explanations are what a macro gets for
// those names.
QEL_BRIDGE_OPS(run_ops, {
                            {"macroResult", op_macro_result},
                            {"banner", op_banner},
                            {"appVersion", op_app_version},
                            {"appRun", op_app_run},
                            {"screenshot", op_screenshot},
                            {"aiComputerUse", op_ai_computer_use},
                            {"offsetTrace", op_offset_trace},
                        });

}  // namespace qel
