/*
 * Routes each bridge op by name to its registered handler, or answers with an error text.
 * OpRegistration constructors fill one process-wide table, which dispatch_bridge_op searches; a
 * name not found there is tried against the browser-only list before it is called unknown. No lock
 * guards the table, so registration has to be finished before other threads dispatch.
 */
#include "script_ops/dispatcher.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>

namespace qel {

namespace {

using OpTable = std::unordered_map<std::string_view, OpHandler>;

// Built on first use, so an OpRegistration constructed during static initialisation of another
// source file finds it ready in whatever order they run. The keys are views: registered names must
// outlive the table.
OpTable& op_table() {
  static OpTable table;
  return table;
}

// Every name registered, in load order, a repeat as often as it came.
std::vector<std::string>& op_registrations() {
  static std::vector<std::string> names;
  return names;
}

// Calls of the browser tier that the same script API offers; this app refuses them by name.
constexpr std::pair<std::string_view, std::string_view> kBrowserOnly[] = {
    {"bUp", "qel.browser.up"},
    {"bKey", "qel.browser.keyboard.down/up"},
    {"eval", "qel.evaluate"},
    {"bMove", "qel.browser.hover"},
    {"bDown", "qel.browser.down"},
    {"bType", "qel.browser.type"},
    {"bClick", "qel.browser.click"},
    {"bWheel", "qel.browser.mouse.wheel"},
    {"domType", "qel.page.fill"},
    {"domTypeAt", "qel.page.fill"},
    {"domCheck", "qel.page.setChecked"},
    {"domSelect", "qel.page.selectOption"},
    {"domClickAt", "qel.page.click"},
    {"domClickLocator", "qel.page.click"},
    {"domScrollIntoView", "scrollIntoViewIfNeeded"},
    {"tabsList", "qel.tabs.list"},
    {"tabsOpen", "qel.tabs.open"},
    {"tabsClose", "qel.tabs.close"},
    {"tabsSelect", "qel.tabs.select"},
    {"shotPage", "qel.shot.page"},
    {"shotViewport", "qel.shot.viewport"},
    {"shotElement", "qel.shot.element"},
    {"download", "qel.download"},
    {"downloadArm", "qel.download"},
    {"downloadWait", "qel.download"},
    {"downloadDisarm", "qel.download"},
    {"elementSearch", "qel.findElements"},
    {"exportToDownloads", "qel.files.exportToDownloads"},
};

}  // namespace

OpRegistration::OpRegistration(std::initializer_list<OpEntry> entries) {
  for (const OpEntry& e : entries) {
    op_registrations().emplace_back(e.name);
    // emplace leaves an existing entry alone, so the first handler stays in force and the repeat
    // is only reported.
    if (!op_table().emplace(e.name, e.handler).second) {
      std::fprintf(stderr, "qel bridge: op '%s' registered twice\n", e.name);
    }
  }
}

// Sorted because the hash table has no fixed order; a name registered twice appears once here but
// twice in registered_op_entries.
std::vector<std::string> registered_op_names() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : op_table()) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> registered_op_entries() { return op_registrations(); }

// An empty result means the op is not on the list. Several ops may share one call: domType and
// domTypeAt both give qel.page.fill.
std::string_view browser_only_api_name(std::string_view op) {
  for (const auto& [name, api] : kBrowserOnly) {
    if (name == op) return api;
  }
  return {};
}

std::string browser_refusal_text(std::string_view api_name, bool extension_connected) {
  std::string t(api_name);
  t += " needs the browser — it is a browser call (page, DOM, tabs) and this desktop app runs the "
       "desktop tier only (qel.desktop.*, findColors/waitStill/ocr.read with scope 'desktop', "
       "qel.text/files, qel.window.*). Play this macro from the Qelvane side panel in the browser";
  if (extension_connected) t += " (the extension is connected and can play it)";
  t += "; if it carries a 'use desktop-app' directive or a .d.js name, remove that so Play picks "
       "the browser";
  return t;
}

std::string unknown_op_text(std::string_view op) {
  return "unknown qel bridge op '" + std::string(op) +
         "' — no such qel call in this app version (update the desktop app and the browser "
         "extension together)";
}

BridgeResult dispatch_bridge_op(EngineContext& ctx, std::string_view op, const Json& args) {
  // Tested first, so once the stop flag is set even an unknown op gets kStopError and no handler
  // starts.
  if (ctx.state->stop_flag.load()) return error(kStopError);
  if (auto it = op_table().find(op); it != op_table().end()) return it->second(ctx, args);
  if (std::string_view api = browser_only_api_name(op); !api.empty()) {
    return error(browser_refusal_text(api, side_panel_peer(*ctx.state).has_value()));
  }
  return error(unknown_op_text(op));
}

// Keeps the fraction of a millisecond: 2 s and 500000 ns give 2000.5. A clock set before 1970
// gives 0.
double epoch_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0.0;
  return (static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9) * 1000.0;
}

}  // namespace qel
