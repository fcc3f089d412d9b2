#include "engine/natives.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "script_ops/dispatcher.h"
#include "engine/engine_context.h"
#include "engine/js.h"
#include "engine/run_vars.h"

namespace qel {

namespace {

// Runs a native's body: a C++ exception must not unwind through the engine's frames. It becomes a
// pending panic (the run ends with it) and a script error here.
template <class F>
JSValueRef guarded(JSContextRef ctx, JSValueRef* exception, F&& body) {
  if (auto panic = pending_panic()) {
    *exception = js::make_error(ctx, "internal error (panic): " + *panic);
    return JSValueMakeUndefined(ctx);
  }
  try {
    return body();
  } catch (const std::exception& e) {
    set_pending_panic(e.what());
  } catch (...) {
    set_pending_panic("unknown panic");
  }
  *exception = js::make_error(ctx, "internal error (panic): " + *pending_panic());
  return JSValueMakeUndefined(ctx);
}

// ToString of argument i ("undefined" when missing); nullopt when the conversion threw.
std::optional<std::string> js_arg_string(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                                         size_t i, JSValueRef* exception) {
  if (i >= argc) return std::string("undefined");
  return js::to_string(ctx, argv[i], exception);
}

// Cuts to n code points of UTF-8 and adds "…" when longer.
std::string cut_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i)) + "…";
      ++count;
    }
  }
  return std::string(s);
}

// A screen read's colour list as an engine array, each distinct colour made once and shared by
// its pixels: a patch holds a few dozen colours in thousands of pixels, and as JSON text it cost
// more than the capture (dumped, widened and parsed again, one string per pixel). Null when the
// list holds anything but strings (it then goes as JSON with the rest).
JSValueRef shared_string_array(JSContextRef ctx, const Json& list) {
  const auto& items = list.get_ref<const Json::array_t&>();
  for (const Json& item : items) {
    if (!item.is_string()) return nullptr;
  }
  std::unordered_map<std::string_view, JSValueRef> made;
  std::vector<JSValueRef> values;
  values.reserve(items.size());
  for (const Json& item : items) {
    const auto& text = item.get_ref<const std::string&>();
    auto [at, fresh] = made.try_emplace(text, nullptr);
    if (fresh) {
      at->second = js::make_string_value(ctx, text);
      // The vector is not on the stack that the collector scans: each value is held until the
      // array holds it.
      JSValueProtect(ctx, at->second);
    }
    values.push_back(at->second);
  }
  JSObjectRef array = JSObjectMakeArray(ctx, values.size(), values.data(), nullptr);
  for (auto& [text, value] : made) JSValueUnprotect(ctx, value);
  return array;
}

JSValueRef native_bridge(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception) {
  return guarded(ctx, exception, [&]() -> JSValueRef {
    auto op = js_arg_string(ctx, argc, argv, 0, exception);
    if (!op) return nullptr;
    auto args_text = js_arg_string(ctx, argc, argv, 1, exception);
    if (!args_text) return nullptr;
    auto parsed = parse_json(*args_text);
    const Json args = parsed ? std::move(parsed).value() : Json::object();

    EngineContext& ectx = current_engine_context();
    const auto t0 = std::chrono::steady_clock::now();
    BridgeResult r = dispatch_bridge_op(ectx, *op, args);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (!is_quiet_op(*op)) {
      append_run_log(*ectx.state, "info", executing_line(*op, json_text(args), ms));
    }
    if (!r) return js::from_json(ctx, Json{{"ok", false}, {"error", r.error()}});
    if (r->is_null()) return js::from_json(ctx, Json{{"ok", true}});
    // {ok: true, value: the JSON text} made as an engine object: dumping the envelope would escape
    // the whole text once more and the engine would parse it twice (a screen read answers
    // thousands of colours).
    JSObjectRef envelope = JSObjectMake(ctx, nullptr, nullptr);
    js::String ok_key("ok"), value_key("value");
    JSObjectSetProperty(ctx, envelope, ok_key.get(), JSValueMakeBoolean(ctx, true),
                        kJSPropertyAttributeNone, nullptr);
    // A screen read's colours go beside the text, made as an array at once; the text keeps the
    // key in its place (null) and the prelude puts the array there.
    if (r->is_object()) {
      auto colors = r->find("colors");
      if (colors != r->end() && colors->is_array() && !colors->empty()) {
        if (JSValueRef array = shared_string_array(ctx, *colors)) {
          js::String colors_key("colors");
          JSObjectSetProperty(ctx, envelope, colors_key.get(), array, kJSPropertyAttributeNone,
                              nullptr);
          *colors = nullptr;
        }
      }
    }
    JSObjectSetProperty(ctx, envelope, value_key.get(), js::make_string_value(ctx, json_text(*r)),
                        kJSPropertyAttributeNone, nullptr);
    return envelope;
  });
}

JSValueRef native_get(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                      const JSValueRef argv[], JSValueRef* exception) {
  return guarded(ctx, exception, [&]() -> JSValueRef {
    auto name = js_arg_string(ctx, argc, argv, 0, exception);
    if (!name) return nullptr;
    const bool has_fallback = argc > 1 && JSValueToBoolean(ctx, argv[1]);
    EngineContext& ectx = current_engine_context();
    const std::string key = run_var_key(*name);
    if (auto sys = system_variable(*ectx.state, key)) {
      return js::from_json(ctx, Json{{"ok", true}, {"value", *sys}});
    }
    std::optional<Json> stored;
    {
      auto vars = ectx.state->run_vars.lock();
      if (auto it = vars->find(key); it != vars->end()) stored = it->second;
    }
    if (stored) return js::from_json(ctx, Json{{"ok", true}, {"value", *stored}});
    if (has_fallback) return js::from_json(ctx, Json{{"ok", true}, {"unset", true}});
    return js::from_json(ctx, Json{{"ok", false},
                                   {"error", "qel.getVar: variable '" + *name +
                                                 "' is not set — pass a fallback: qel.getVar('" +
                                                 *name + "', '')"}});
  });
}

JSValueRef native_set(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                      const JSValueRef argv[], JSValueRef* exception) {
  return guarded(ctx, exception, [&]() -> JSValueRef {
    auto name = js_arg_string(ctx, argc, argv, 0, exception);
    if (!name) return nullptr;
    auto value = js::to_json(ctx, argc > 1 ? argv[1] : nullptr, exception);
    if (!value) return nullptr;
    EngineContext& ectx = current_engine_context();
    const std::string key = run_var_key(*name);
    ectx.state->run_vars.lock()->insert_or_assign(key, std::move(*value));
    return js::from_json(ctx, Json{{"ok", true}});
  });
}

JSValueRef native_log(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                      const JSValueRef argv[], JSValueRef* exception) {
  return guarded(ctx, exception, [&]() -> JSValueRef {
    auto text = js_arg_string(ctx, argc, argv, 0, exception);
    if (!text) return nullptr;
    auto colour = js_arg_string(ctx, argc, argv, 1, exception);
    if (!colour) return nullptr;
    append_run_log(*current_engine_context().state, "echo", *text, *colour);
    return JSValueMakeUndefined(ctx);
  });
}

JSValueRef native_exit(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef* exception) {
  return guarded(ctx, exception, [&]() -> JSValueRef {
    auto reason = js_arg_string(ctx, argc, argv, 0, exception);
    if (!reason) return nullptr;
    current_engine_context();
    set_exit_reason(std::move(*reason));
    return JSValueMakeUndefined(ctx);
  });
}

JSValueRef native_pause(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                        const JSValueRef argv[], JSValueRef* exception) {
  return guarded(ctx, exception, [&]() -> JSValueRef {
    JSValueRef exc = nullptr;
    const double n =
        argc > 0 ? JSValueToNumber(ctx, argv[0], &exc) : std::numeric_limits<double>::quiet_NaN();
    if (exc) {
      *exception = exc;
      return nullptr;
    }
    EngineContext& ectx = current_engine_context();
    using namespace std::chrono;
    // Whole microseconds, saturating; NaN and values up to 0 wait not at all.
    const double us = n > 0 ? std::floor(n * 1000.0) : 0.0;
    const auto now = steady_clock::now();
    const double room = static_cast<double>(
        duration_cast<microseconds>(steady_clock::time_point::max() - now).count());
    const auto deadline =
        us >= room ? steady_clock::time_point::max() : now + microseconds(static_cast<int64_t>(us));
    for (;;) {
      const auto t = steady_clock::now();
      if (t >= deadline) return js::from_json(ctx, Json{{"ok", true}});
      if (ectx.state->stop_flag.load()) {
        return js::from_json(ctx, Json{{"ok", false}, {"error", kStopError}});
      }
      std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - t, milliseconds(50)));
    }
  });
}

JSValueRef native_now(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                      JSValueRef* exception) {
  return guarded(ctx, exception, [&]() -> JSValueRef {
    current_engine_context();
    return JSValueMakeNumber(ctx, run_clock_ms());
  });
}

struct NativeSpec {
  const char* name;
  JSObjectCallAsFunctionCallback fn;
  int length;
};

constexpr NativeSpec kNatives[] = {
    {"__qel_bridge", native_bridge, 2}, {"__qel_pause", native_pause, 1},
    {"__qel_exit", native_exit, 1},     {"__qel_get", native_get, 2},
    {"__qel_set", native_set, 2},       {"__qel_log", native_log, 2},
    {"__qel_now", native_now, 0},
};

}  // namespace

bool is_quiet_op(std::string_view op) {
  static constexpr std::string_view kQuiet[] = {
      "zUp",        "zType",       "zMove",       "zDown",       "keyUp",
      "appRun",     "pixels",      "zClick",      "keyDown",     "waitStill",
      "browserRun", "macroResult", "lastCapture", "colorSearch", "offsetTrace"};
  for (std::string_view q : kQuiet) {
    if (q == op) return true;
  }
  return false;
}

std::string executing_line(std::string_view op, std::string_view args_json, long long ms) {
  return "Executing: qel " + std::string(op) + " " + cut_chars(args_json, 120) + " (" +
         std::to_string(ms) + " ms)";
}

VoidResult register_natives(JSGlobalContextRef ctx) {
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  // Functions made by the C API report length 0 and their length is read-only: redefine it.
  js::String set_length_src(
      "(function (f, n) { Object.defineProperty(f, 'length', {value: n}); })");
  JSValueRef exc = nullptr;
  JSValueRef set_length_value =
      JSEvaluateScript(ctx, set_length_src.get(), nullptr, nullptr, 1, &exc);
  if (exc) return error(js::exception_text(ctx, exc));
  JSObjectRef set_length = JSValueToObject(ctx, set_length_value, &exc);
  if (exc || !set_length) return error("cannot set the natives' argument counts");
  for (const NativeSpec& n : kNatives) {
    js::String name(n.name);
    JSObjectRef fn = JSObjectMakeFunctionWithCallback(ctx, name.get(), n.fn);
    if (!fn) return error(std::string("cannot create ") + n.name);
    const JSValueRef call_args[] = {fn, JSValueMakeNumber(ctx, n.length)};
    JSObjectCallAsFunction(ctx, set_length, nullptr, 2, call_args, &exc);
    if (!exc) JSObjectSetProperty(ctx, global, name.get(), fn, kJSPropertyAttributeNone, &exc);
    if (exc) return error(js::exception_text(ctx, exc));
  }
  return ok_status();
}

}  // namespace qel
