#include "engine/run.h"

#include <dlfcn.h>
#include <jsc/jsc.h>

#include <chrono>
#include <cstdio>

#include "script_ops/input_helpers.h"
#include "engine/big_thread.h"
#include "engine/engine_context.h"
#include "engine/js.h"
#include "engine/natives.h"
#include "failsafe/failsafe.h"
#include "script_ops/dispatcher.h"
#include "overlay/overlay_queue.h"
#include "platform/fd_io.h"

namespace qel {

namespace {

// JavaScriptCore exports an execution-time watchdog that its installed headers do not declare.
using ShouldTerminateFn = bool (*)(JSContextRef, void*);
using SetTimeLimitFn = void (*)(JSContextGroupRef, double, ShouldTerminateFn, void*);

SetTimeLimitFn time_limit_fn() {
  static SetTimeLimitFn fn =
      reinterpret_cast<SetTimeLimitFn>(dlsym(RTLD_DEFAULT, "JSContextGroupSetExecutionTimeLimit"));
  return fn;
}

// Seconds of script time between two looks at the stop flag.
constexpr double kWatchdogSlice = 0.02;

struct WatchdogData {
  JSContextGroupRef group;
  AppState* state;
};

// Ends the evaluation once a stop was requested (or a native panicked); otherwise lets the script
// run on, re-arming the limit (a callback answering false disarms it).
bool watchdog_should_terminate(JSContextRef, void* data) {
  auto* w = static_cast<WatchdogData*>(data);
  if (w->state->stop_flag.load() || pending_panic()) return true;
  time_limit_fn()(w->group, kWatchdogSlice, watchdog_should_terminate, data);
  return false;
}

// Promise jobs (then callbacks, the steps after an await) run when the engine's lock is released
// at the end of an evaluation, each job as an entry of its own, and the watchdog counts script
// time per entry: a chain of short jobs never used up a slice, so it could neither be stopped nor
// ended, and a job stopped in a loop left the evaluation looking as if it had ended normally. The
// run therefore holds the lock itself across its evaluations and runs the jobs from inside one
// evaluation, where the watchdog counts them together and a termination reaches the run. The
// engine exports the lock calls and the queue's drain without declaring them; the group handle is
// the engine's VM, the drain's object. Without them jobs run as before.
using LockFn = void (*)(JSContextRef);
using DrainFn = void (*)(void* vm);
using RejectionCallbackFn = void (*)(JSGlobalContextRef, JSObjectRef, JSValueRef*);

struct JobDrain {
  LockFn lock = nullptr;
  LockFn unlock = nullptr;
  DrainFn drain = nullptr;
  RejectionCallbackFn on_unhandled_rejection = nullptr;
  bool available() const { return lock && unlock && drain && time_limit_fn(); }
};

const JobDrain& job_drain() {
  static const JobDrain d{
      reinterpret_cast<LockFn>(dlsym(RTLD_DEFAULT, "JSLock")),
      reinterpret_cast<LockFn>(dlsym(RTLD_DEFAULT, "JSUnlock")),
      reinterpret_cast<DrainFn>(dlsym(RTLD_DEFAULT, "_ZN3JSC2VM15drainMicrotasksEv")),
      reinterpret_cast<RejectionCallbackFn>(
          dlsym(RTLD_DEFAULT, "JSGlobalContextSetUnhandledRejectionCallback"))};
  return d;
}

// Whether a promise of this run was rejected with the stop error and nobody handled it: an API
// call in a job that the stop ended. The stop error was not swallowed, so the run counts as
// stopped, as it does when the same call fails outside a job. The engine reports unhandled
// rejections as the jobs are run (inside run_jobs), on the run's thread.
thread_local bool t_stop_rejected = false;

JSValueRef native_unhandled_rejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                      const JSValueRef argv[], JSValueRef*) {
  if (argc > 1) {
    JSValueRef exc = nullptr;
    auto text = js::to_string(ctx, argv[1], &exc);
    if (text && text->find("__qel_stop__") != std::string::npos) t_stop_rejected = true;
  }
  return JSValueMakeUndefined(ctx);
}

// A native body: the engine gives up its lock around natives, and the drain must hold it.
JSValueRef native_drain_jobs(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                             JSValueRef*) {
  const JobDrain& d = job_drain();
  d.lock(ctx);
  d.drain(const_cast<OpaqueJSContextGroup*>(JSContextGetGroup(ctx)));
  d.unlock(ctx);
  return JSValueMakeUndefined(ctx);
}

struct Outcome {
  bool failed = false;
  std::string text;
};

struct Evaluation {
  bool threw = false;
  std::string error;
};

constexpr const char* kPreludeUrl = "qel-prelude.js";
constexpr const char* kExtrasUrl = "qel-extras.js";

// `own_script`: the macro itself, whose errors name the line of its frame where they arose.
Evaluation evaluate(JSGlobalContextRef ctx, std::string_view source, const std::string& url,
                    bool own_script) {
  js::String script(source);
  js::String source_url(url);
  JSValueRef exc = nullptr;
  JSEvaluateScript(ctx, script.get(), nullptr, source_url.get(), 1, &exc);
  if (!exc) return {};
  return {true, own_script ? js::exception_text_in(ctx, exc, url) : js::exception_text(ctx, exc)};
}

// The name under which the engine knows the macro (its stack frames show it): the run's name,
// unless that is empty or taken by the prelude's scripts, whose frames must not count as the
// macro's.
std::string macro_url(const std::string& name) {
  if (name.empty()) return "macro";
  if (name == kPreludeUrl || name == kExtrasUrl) return name + " (macro)";
  return name;
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

struct ContextOwner {
  JSContextGroupRef group = nullptr;
  JSGlobalContextRef ctx = nullptr;
  bool locked = false;  // the run holds the engine's lock (job_drain)
  ~ContextOwner() {
    if (locked) job_drain().unlock(ctx);
    if (ctx) JSGlobalContextRelease(ctx);
    if (group) JSContextGroupRelease(group);
  }
};

// Runs the jobs the evaluations left queued, from inside an evaluation of its own (a job stopped
// by the watchdog ends it with the engine's termination error). Without the drain the jobs run
// when the lock is released, as the engine does by itself.
Evaluation run_jobs(JSGlobalContextRef ctx, bool locked) {
  if (!locked) return {};
  JSObjectRef drain = JSObjectMakeFunctionWithCallback(ctx, nullptr, native_drain_jobs);
  js::String call("this()");
  JSValueRef exc = nullptr;
  JSEvaluateScript(ctx, call.get(), drain, nullptr, 1, &exc);
  if (!exc) return {};
  return {true, js::exception_text(ctx, exc)};
}

// Steps 5 to 16 of a run: everything that touches the engine. Throws only what the caller's
// panic guard catches.
Outcome run_engine(MacroRunRequest& req) {
  AppState& s = *req.state;
  install_engine_context(req.state);
  reset_exit_reason();
  reset_pending_panic();
  start_run_clock();

  ContextOwner owner;
  owner.group = JSContextGroupCreate();
  owner.ctx = JSGlobalContextCreateInGroup(owner.group, nullptr);
  JSGlobalContextRef ctx = owner.ctx;
  WatchdogData watchdog{owner.group, &s};
  if (SetTimeLimitFn set_limit = time_limit_fn()) {
    set_limit(owner.group, kWatchdogSlice, watchdog_should_terminate, &watchdog);
  }
  t_stop_rejected = false;
  if (job_drain().available()) {
    job_drain().lock(ctx);
    owner.locked = true;
    if (job_drain().on_unhandled_rejection) {
      JSValueRef exc = nullptr;
      job_drain().on_unhandled_rejection(
          ctx, JSObjectMakeFunctionWithCallback(ctx, nullptr, native_unhandled_rejection), &exc);
    }
  }

  auto finish = [&](Outcome o) {
    (void)take_exit_reason();
    clear_engine_context();
    return o;
  };

  if (auto r = register_natives(ctx); !r) return finish({true, "engine setup: " + r.error()});

  {
    JSValueRef exc = nullptr;
    JSValueRef data = js::from_json(ctx, Json{{"args", req.args}, {"context", req.context}});
    js::String name("__qel_call_data");
    JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), name.get(), data,
                        kJSPropertyAttributeNone, &exc);
    if (exc) return finish({true, js::exception_text(ctx, exc)});
  }

  const auto load_start = std::chrono::steady_clock::now();
  if (Evaluation e = evaluate(ctx, prelude_script(), kPreludeUrl, false); e.threw) {
    return finish({true, "qel prelude failed to load: " + e.error});
  }
  if (Evaluation e = evaluate(ctx, extra_script(), kExtrasUrl, false); e.threw) {
    return finish({true, "qel extras failed to load: " + e.error});
  }
  const auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - load_start)
                           .count();
  append_run_log(s, "info",
                 "qel API loaded (" + std::to_string(load_ms) + " ms, " + engine_label() + ")");

  Evaluation e = evaluate(ctx, req.source, macro_url(req.name), true);
  // The jobs run also after a macro that threw or was stopped, as the engine would run them; a
  // stopped run's jobs end at the watchdog's next look.
  Evaluation jobs = run_jobs(ctx, owner.locked);
  if (!e.threw) e = std::move(jobs);
  if (!e.threw && t_stop_rejected) e = {true, kStopError};
  std::optional<std::string> exit_reason = take_exit_reason();
  clear_engine_context();
  if (auto panic = pending_panic()) {
    reset_pending_panic();
    throw EnginePanic(*panic);
  }

  if (!e.threw) return {false, ""};
  if (exit_reason) {
    if (!exit_reason->empty()) append_run_log(s, "echo", "exit: " + *exit_reason);
    return {false, *exit_reason};
  }
  if (e.error.find("__qel_stop__") != std::string::npos || s.stop_flag.load()) {
    const std::string reason = stop_reason(s);
    return {true, reason.empty() ? "stopped by the user" : "stopped by the user (" + reason + ")"};
  }
  std::string text = e.error;
  if (text.rfind("Error: ", 0) == 0) text.erase(0, 7);
  return {true, text};
}

}  // namespace

std::string engine_label() {
  std::string label = "JavaScriptCore " + std::to_string(jsc_get_major_version()) + "." +
                      std::to_string(jsc_get_minor_version()) + "." +
                      std::to_string(jsc_get_micro_version());
  if (!stop_watchdog_available()) label += ", no stop watchdog";
  return label;
}

bool stop_watchdog_available() { return time_limit_fn() != nullptr; }

void run_macro_script(MacroRunRequest req) {
  AppState& s = *req.state;
  const auto started = std::chrono::steady_clock::now();
  set_status_text(s, "");
  append_run_log(s, "status", req.name + " started");

  {
    AppStateHandle watcher_state = req.state;
    const uint64_t generation = req.generation;
    // Without a watcher the run goes on; the failure is not reported.
    (void)spawn_detached("failsafe", 0, [watcher_state, generation]() {
      try {
        failsafe_watch(watcher_state, generation);
      } catch (...) {
        // A watcher that meets a broken invariant ends; the run goes on.
      }
    });
  }

  Outcome outcome;
  // The engine and its libraries end the process when they cannot get a descriptor (GLib aborts,
  // JavaScriptCore crashes); a run without enough of them fails before it begins.
  const size_t spare = platform::spare_descriptors(kRunDescriptorReserve);
  try {
    if (spare < kRunDescriptorReserve) {
      outcome = {true, "cannot start: only " + std::to_string(spare) +
                           " file descriptors are free and a run needs " +
                           std::to_string(kRunDescriptorReserve) +
                           " (too many open connections or files; close some, or raise the "
                           "open-file limit)"};
    } else {
      outcome = run_engine(req);
    }
  } catch (const std::exception& e) {
    clear_engine_context();
    outcome = {true, std::string("internal error (panic): ") + e.what()};
  } catch (...) {
    clear_engine_context();
    outcome = {true, "internal error (panic): unknown panic"};
  }
  reset_pending_panic();
  reset_run_clock();

  const double runtime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (outcome.failed) {
    append_run_log(
        s, "error",
        req.name + " failed: " + outcome.text + " (Runtime " + two_decimals(runtime) + "s)", "red");
  } else {
    append_run_log(s, "status",
                   req.name + " completed" + (outcome.text.empty() ? "" : ": " + outcome.text) +
                       " (Runtime " + two_decimals(runtime) + "s)",
                   "green");
  }
  overlay_hide_all();
  if (s.stop_flag.load()) release_held_keys(s);
  s.last_result.set(LastResult{outcome.failed, outcome.text});

  if (req.caller) {
    const LastResult last = s.last_result.get().value_or(LastResult{});
    Json record = {
        {"type", "macro_call_done"},   {"id", req.caller->call_id},
        {"ok", !last.failed},          {"error", last.failed ? last.error : std::string()},
        {"value", s.run_result.get()}, {"lastSeq", s.log_seq.load()}};
    auto peers = s.extension_peers.lock();
    for (const ExtensionPeer& p : *peers) {
      if (p.connection_id == req.caller->connection_id) {
        s.pending_calls.lock()->insert_or_assign(
            req.caller->call_id, PendingCallResult{p.connection_id, std::move(record)});
        break;
      }
    }
  }
  s.caller.set(std::nullopt);
  s.running_flag.store(false);
}

bool start_macro_run(AppStateHandle state, std::string name, std::string source, Json args,
                     Json context, std::optional<MacroCallOrigin> origin) {
  AppState& s = *state;
  if (s.visual_lease.lock()->alive(std::chrono::steady_clock::now())) return false;
  if (s.running_flag.exchange(true)) return false;
  s.stop_flag.store(false);
  s.stop_reason.set(std::string());
  s.macro_name.set(name);
  s.run_started.set(std::chrono::steady_clock::now());
  s.last_result.set(std::nullopt);
  s.run_result.set(Json(nullptr));
  s.caller.set(origin);

  MacroRunRequest req{std::move(name),         std::move(source),  std::move(origin),
                      std::move(args),         std::move(context), state,
                      advance_run_generation()};
  auto spawned = spawn_detached("macro", kMacroStackBytes, [req = std::move(req)]() mutable {
    run_macro_script(std::move(req));
  });
  if (!spawned) {
    // Without a thread nobody would ever clear `running`, and every later start would be refused.
    append_run_log(s, "error", "macro thread: " + spawned.error(), "red");
    s.caller.set(std::nullopt);
    s.running_flag.store(false);
    return false;
  }
  return true;
}

bool start_macro_run_plain(AppStateHandle state, std::string name, std::string source) {
  return start_macro_run(std::move(state), std::move(name), std::move(source), Json::object(),
                         Json::object(), std::nullopt);
}

}  // namespace qel
