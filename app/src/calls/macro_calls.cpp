/*
 * Starts a desktop macro for an extension connection and later hands its result back to that
 * connection. handle_macro_call checks the request, loads the source, converts the context and
 * starts the run, then notes the call id in the session. deliver_macro_call_result is meant to be
 * called again and again: it answers nothing until the run is over and the log has caught up. The
 * session belongs to one thread, while the pending results and the caller record are shared and
 * are read under their locks.
 */
#include "calls/macro_calls.h"

#include <cmath>

#include "script_ops/finder_args.h"
#include "calls/macro_names.h"
#include "config/macro_folder.h"
#include "engine/run.h"
#include "host/utf8.h"
#include "platform/fd_io.h"

namespace qel {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBusyForCaller =
    "The desktop app is busy running another macro; a call back into a waiting parent is not "
    "supported";

Json refusal(Json id, std::string text) {
  return Json{{"type", "macro_call_done"},
              {"id", std::move(id)},
              {"ok", false},
              {"error", std::move(text)}};
}

// The pointer leads into v, so it holds only as long as v lives and that entry is not replaced.
// Null covers both a missing key and a value that is no object.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Text such as "1" is not converted, and infinities and NaN count as missing.
std::optional<double> finite_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

// Both the connection and the id must agree. An id of another type never matches: the number 1 is
// not the text "1".
bool matches_call_of_connection(uint64_t connection_id, const Json& message,
                                const MacroCallOrigin& record) {
  const Json* id = member(message, "id");
  return record.connection_id == connection_id && id && id->is_string() &&
         id->get_ref<const std::string&>() == record.call_id;
}

bool matches_call_of_connection(uint64_t connection_id, const Json& message,
                                const BrowserCall& record) {
  const Json* id = member(message, "id");
  return record.connection_id == connection_id && id && id->is_string() &&
         id->get_ref<const std::string&>() == record.call_id;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  // A regular file only: a FIFO or device named like a macro must not hold the call.
  std::string text;
  if (auto failed = platform::read_regular_file(path, text)) {
    // A path that is no regular file has its own text; other failures are reported with the
    // system's message for the error number.
    if (!failed->not_regular.empty()) return error(platform::read_failure_text(*failed));
    return error(std::error_code(failed->err, std::generic_category()).message());
  }
  if (!is_valid_utf8(text)) return error("stream did not contain valid UTF-8");
  return text;
}

Result<DesktopMacro> resolve_desktop_macro(std::string_view name) {
  auto file = check_macro_name(name);
  if (!file) return error(file.error());
  const fs::path root = macros_dir();
  const fs::path path = join_macro_name(root, *file);
  std::error_code ec;
  // Links are resolved on both sides before the comparison. A link inside the folder that leads
  // elsewhere is thereby refused, while a macro folder that is itself reached through a link still
  // works.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return error(ec.message());
  fs::path real = fs::canonical(path, ec);
  if (ec) return error("Desktop macro '" + *file + "': " + ec.message());
  if (!lies_within(real_root, real)) return error("Macro path leaves the macro folder");
  // Reads the resolved path that was just compared, not the name as given.
  auto text = read_utf8_file(real);
  if (!text) return error(text.error());
  // Needs the text as well as the name, since a plain .js file counts as a desktop macro when it
  // has the directive.
  if (!is_desktop_macro(*file, std::string_view(*text))) {
    return error("'" + *file +
                 "' is a browser macro; qel.app.run needs a .d.js macro or a use desktop-app "
                 "directive");
  }
  return DesktopMacro{*file, std::move(*text)};
}

Result<Json> resolve_call_context(Json context, const std::vector<AppDisplay>& displays) {
  const Json* scope = member(context, "scope");
  const Json* area = member(context, "area");
  // Only the scope is kept here, so other fields of the context do not reach the macro. With an
  // area present the conversion below runs even for the desktop scope.
  if (scope && scope->is_string() && scope->get_ref<const std::string&>() == "desktop" && !area) {
    return Json{{"scope", "desktop"}};
  }
  if (!area || !area->is_object()) return error("Missing measured browser area");
  auto x = finite_number(member(*area, "x"));
  auto y = finite_number(member(*area, "y"));
  auto w = finite_number(member(*area, "width"));
  auto h = finite_number(member(*area, "height"));
  if (!x || !y || !w || !h) return error("Missing measured browser area");
  if (!(*w > 0) || !(*h > 0)) return error("Browser area must have positive dimensions");
  // Both corners are converted and the size is taken from their distance. At a display scale of
  // 1.5, x 150 and width 600 give the corners 100 and 500, so the width is 400 points.
  PointArg p1 = physical_to_points(displays, *x, *y);
  PointArg p2 = physical_to_points(displays, *x + *w, *y + *h);
  const double width = p2.x - p1.x;
  // This replaces the object that area points to; x, y, w and h were copied out beforehand and
  // stay usable.
  context["area"] = Json{{"x", finite_or_null(p1.x)},
                         {"y", finite_or_null(p1.y)},
                         {"width", finite_or_null(width)},
                         {"height", finite_or_null(p2.y - p1.y)}};
  context["scope"] = "desktop";
  const Json* viewport = member(context, "viewportArea");
  if (auto vw = viewport ? member(*viewport, "width") : nullptr; vw && vw->is_number()) {
    double view_width = vw->get<double>();
    // Points per viewport unit: 400 points over a viewport 800 wide give 0.5. A width of zero or
    // less is skipped, which also avoids the division by zero.
    if (view_width > 0) context["scale"] = finite_or_null(width / view_width);
  }
  return context;
}

std::optional<Json> handle_macro_call(const AppStateHandle& state, MacroCallSession& session,
                                      const Json& message) {
  const Json* id_v = member(message, "id");
  // A refusal needs an id even when the message has no usable one; the empty text stands in for it
  // then.
  Json reply_id = id_v && id_v->is_string() ? *id_v : Json("");
  if (!id_v || !id_v->is_string() || id_v->get_ref<const std::string&>().empty() ||
      id_v->get_ref<const std::string&>().size() > kMacroCallIdMaxBytes) {
    return refusal(reply_id, "Invalid macro call id");
  }
  const std::string id = id_v->get<std::string>();
  // Refuses at once instead of queueing: a finished run of this session may still owe its
  // run_done, its earlier call may be undelivered, or some other run may be active.
  if (session.pending_run_done || session.call_in_flight || state->running_flag.load()) {
    return refusal(reply_id, kBusyForCaller);
  }
  const Json* args = member(message, "args");
  if (!args || !args->is_object())
    return refusal(reply_id, "Macro arguments must be a plain object");
  const Json* name_v = member(message, "name");
  auto macro = resolve_desktop_macro(name_v && name_v->is_string()
                                         ? std::string_view(name_v->get_ref<const std::string&>())
                                         : std::string_view());
  if (!macro) return refusal(reply_id, macro.error());
  const Json* ctx_v = member(message, "context");
  auto context =
      resolve_call_context(ctx_v ? *ctx_v : Json(nullptr), state->display_list.get(state->host));
  if (!context) return refusal(reply_id, context.error());
  // Travels with the run, so that its result and a later cancel can be tied to this call and
  // connection.
  MacroCallOrigin origin{id, macro->file_name, session.connection_id};
  // The running flag was read some steps earlier and another run may have begun since, so the
  // start itself can still be refused.
  if (!start_macro_run(state, macro->file_name, std::move(macro->source), *args,
                       std::move(*context), origin)) {
    return refusal(reply_id, "The desktop app is busy running another macro");
  }
  // Set only after a successful start; a refused call leaves the session free for the next one.
  session.call_in_flight = id;
  return std::nullopt;
}

std::optional<Json> deliver_macro_call_result(AppState& s, MacroCallSession& session) {
  if (!session.call_in_flight || s.running_flag.load()) return std::nullopt;
  const std::string& id = *session.call_in_flight;
  {
    auto pending = s.pending_calls.lock();
    auto it = pending->find(id);
    if (it == pending->end()) return std::nullopt;
    const Json* last = member(it->second.message, "lastSeq");
    // With lastSeq 10 the result is held while the peer has been sent lines up to 9, and goes out
    // at 10. A missing, negative or fractional lastSeq does not hold it back.
    const bool whole = last && last->is_number_integer() &&
                       (last->is_number_unsigned() || last->get<int64_t>() >= 0);
    if (whole && last->get<uint64_t>() > session.last_log_seq) {
      return std::nullopt;
    }
  }
  std::optional<Json> message;
  {
    // The lock was given up after the check, so the entry is looked up afresh instead of reusing
    // the old iterator.
    auto pending = s.pending_calls.lock();
    auto it = pending->find(id);
    if (it == pending->end()) return std::nullopt;
    message = std::move(it->second.message);
    pending->erase(it);
  }
  // Must follow the last use of id, which refers to the text stored in this optional.
  session.call_in_flight.reset();
  return message;
}

void cancel_macro_call(AppState& s, uint64_t connection_id, const Json& message) {
  bool mine = false;
  {
    // The lock covers only the comparison and is released before the stop is requested. A cancel
    // with another id or from another connection has no effect.
    auto caller = s.caller.lock();
    mine = caller->has_value() && matches_call_of_connection(connection_id, message, **caller);
  }
  if (mine) request_stop(s, "browser submacro call cancelled");
}

}  // namespace qel
