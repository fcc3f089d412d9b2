/*
 * Draws the Settings tab with ImGui, frame by frame, and moves values between the shared settings,
 * the window's editable copies and settings.json. fill_settings_form turns settings into copies,
 * the form's fields edit those copies, and save_settings_form checks them all before it replaces
 * the settings and writes their keys. The animations checkbox takes a shorter path and is saved as
 * soon as it is toggled. A separate strip of click targets keeps its hits in the window, and
 * publish_test_targets copies them into the run variables. The drawing functions need an open
 * ImGui window, and their call order decides where things appear.
 */
#include "shell/settings_tab.h"

#include <imgui.h>

#include <cctype>
#include <cmath>
#include <thread>

#include "config/macro_folder.h"
#include "config/user_settings.h"
#include "host/settings.h"
#include "shell/desktop_open.h"
#include "shell/layout_report.h"
#include "shell/tabs.h"
#include "shell/theme.h"
#include "shell/widgets.h"
#include "overlay/overlay_requests.h"
#include "selftest/gui_hooks.h"

namespace qel::shell {

namespace {

// Converts points to the pixels ImGui works in: at 1.5 pixels per point, pts(8) is 12. Sizes
// handed to ImGui or the draw list go through it, or the layout would not follow the display
// scale.
float pts(float v) { return v * fonts().pixels_per_point; }

void grey(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colv(0x6B7280));
  text_blank_wrapped(text);
  ImGui::PopStyleColor();
}

// A label in front of a field on the same row: moved down to the text line inside the field's
// frame, where the field's own text sits.
void field_label(const char* text) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  gui::layout_mark((std::string("label ") + text).c_str());
  ImGui::SameLine(0, pts(12));
}

// A checkbox whose label wraps at the content's right edge; a click on the label toggles it too.
bool wrapped_checkbox(const char* id, const char* label, bool& value) {
  bool changed = ImGui::Checkbox(id, &value);
  ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
  text_blank_wrapped(label);
  // Asks about the item drawn last, the label, because the checkbox has already handled a click on
  // its own box. ImGui reports this on the mouse press, while the box itself toggles on release.
  if (ImGui::IsItemClicked()) {
    value = !value;
    changed = true;
  }
  return changed;
}

// ImGui 1.86 has no std::string field: the field edits a buffer resized through the callback.
bool input_text(const char* label, std::string& text, const char* hint = nullptr) {
  // ImGui calls this when an edit changes the text's length. Resizing may move the string's
  // storage, so Buf has to be pointed at the new data before ImGui writes the text there.
  auto grow = [](ImGuiInputTextCallbackData* d) {
    auto* s = static_cast<std::string*>(d->UserData);
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
      s->resize(static_cast<size_t>(d->BufTextLen));
      d->Buf = s->data();
    }
    return 0;
  };
  // Gives even an empty string a buffer of at least 17 bytes. The size passed below is capacity
  // plus one, as the string's storage also has room for the terminating zero.
  text.reserve(16);
  if (hint) {
    return ImGui::InputTextWithHint(label, hint, text.data(), text.capacity() + 1,
                                    ImGuiInputTextFlags_CallbackResize, grow, &text);
  }
  return ImGui::InputText(label, text.data(), text.capacity() + 1,
                          ImGuiInputTextFlags_CallbackResize, grow, &text);
}

// JSON has no infinity or NaN, so a side that is not finite is published as null.
Json target_size(float side) {
  return std::isfinite(side) ? Json(static_cast<double>(side)) : Json(nullptr);
}

// Each copy's type must suit its setting: bool for bool, string for both text and port settings. A
// mismatched pair compiles, but the std::get calls in copy_into and fill_settings_form would throw
// std::bad_variant_access.
constexpr FormCopy kFormCopies[] = {
    {"mcpBridgeEnabled", &MainWindow::mcp_enabled},
    {"mcpBridgePort", &MainWindow::port_text},
    {"playDesktopAnimations", &MainWindow::animations_enabled},
    {"macroDir", &MainWindow::macro_dir_text},
    {"failsafeCorner", &MainWindow::failsafe_corner_text},
};

// The tab's label of a setting it edits.
std::string label_of(std::string_view key) { return std::string(setting_field(key).label); }

// Writes one form copy into `s`; answers why it cannot when the copy is a port its setting does
// not admit.
std::optional<std::string> copy_into(const MainWindow& w, const FormCopy& c, Settings& s) {
  // The setting's own type picks the branch: a flag is copied as it is, a text is trimmed, and
  // what remains is treated as a port. Only the port can be refused.
  const SettingField& f = setting_field(c.key);
  if (auto flag = std::get_if<bool Settings::*>(&f.field)) {
    s.*(*flag) = w.*std::get<bool MainWindow::*>(c.copy);
    return std::nullopt;
  }
  const std::string& text = w.*std::get<std::string MainWindow::*>(c.copy);
  if (auto member = std::get_if<std::string Settings::*>(&f.field)) {
    s.*(*member) = trim_unicode_ws(text);
    return std::nullopt;
  }
  // Two checks: the text must be a 16-bit number at all, and the setting must then admit it. Both
  // failures give the same message, which names the setting's limits.
  auto port = parse_port_text(text);
  if (!port || !f.admits(*port)) {
    std::string what(f.label);
    // The label moves into the middle of a sentence, so its first letter is lowered: a label
    // "Port" with limits 1 and 9000 would give "the port must be a number from 1 to 9000".
    if (!what.empty()) what.front() = static_cast<char>(std::tolower(what.front()));
    return "the " + what + " must be a number from " + std::to_string(f.min) + " to " +
           std::to_string(f.max);
  }
  s.*std::get<uint16_t Settings::*>(f.field) = *port;
  return std::nullopt;
}

}  // namespace

std::span<const FormCopy> form_copies() { return kFormCopies; }

// The reverse of copy_into, with the port turned into decimal text. It overwrites all the copies,
// so edits not yet saved are lost when it runs.
void fill_settings_form(MainWindow& w, const Settings& s) {
  for (const FormCopy& c : form_copies()) {
    const SettingField& f = setting_field(c.key);
    if (auto flag = std::get_if<bool Settings::*>(&f.field)) {
      w.*std::get<bool MainWindow::*>(c.copy) = s.*(*flag);
    } else if (auto text = std::get_if<std::string Settings::*>(&f.field)) {
      w.*std::get<std::string MainWindow::*>(c.copy) = s.*(*text);
    } else {
      w.*std::get<std::string MainWindow::*>(c.copy) =
          std::to_string(s.*std::get<uint16_t Settings::*>(f.field));
    }
  }
}

std::optional<uint16_t> parse_port_text(std::string_view raw) {
  std::string text = trim_unicode_ws(raw);
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // At most five characters may follow the sign, which keeps the sum below within 99999 and far
  // from overflow. " +08080 " gives 8080, while "+" alone and the six characters of "000080" are
  // refused.
  if (t.empty() || t.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    // A second sign also ends here: "++80" loses one plus above, and the other is not a digit.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  // Five digits can still be too large: "70000" passes the length check and is refused here.
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The settings stay locked from the copy to the end of the file write, so no other holder of the
// lock can change them in between.
void save_settings_form(MainWindow& w) {
  auto s = w.state->settings.lock();
  // The form is applied to a separate copy, so a refused port leaves the shared settings untouched
  // even when entries before it were already copied.
  Settings next = *s;
  std::vector<std::string_view> keys;
  for (const FormCopy& c : form_copies()) {
    if (auto refused = copy_into(w, c, next)) {
      w.save_status_text = "Save failed: " + *refused;
      return;
    }
    keys.push_back(c.key);
  }
  *s = std::move(next);
  // Only what the form edits: the rest of settings.json (an aiProvider object with its label, the
  // browser extension's keys) and keys.json stay as they are.
  auto saved = save_settings_keys(*s, keys);
  // settings_save_row compares the text with this exact word to choose green, so the two must
  // change together.
  w.save_status_text = saved ? std::string("Saved") : "Save failed: " + saved.error();
}

void settings_form(MainWindow& w, const std::string& mcp_status, bool connected) {
  // A snapshot for this frame, taken without keeping the lock. It supplies the animations flag and
  // the link port; the other fields show the window's copies, which may hold unsaved edits.
  Settings now = w.state->settings.get();
  section_heading(
      "MCP bridge",
      "Lets Claude Code or any MCP client run macros in this app — the same local bridge the "
      "browser extension uses.");
  ImGui::Checkbox(label_of("mcpBridgeEnabled").c_str(), &w.mcp_enabled);
  field_label(label_of("mcpBridgePort").c_str());
  ImGui::SetNextItemWidth(pts(80));
  input_text("##port", w.port_text);
  gui::layout_mark("bridge port field");
  ImGui::TextUnformatted("Status");
  ImGui::SameLine(0, pts(12));
  ImGui::PushStyleColor(ImGuiCol_Text, colv(connected ? 0x16A34A : 0x6B7280));
  text_blank_wrapped(mcp_status);  // a long reason wraps under itself, beside the label
  ImGui::PopStyleColor();
  grey("Setup once: npx qelvane-mcp-bridge --setup — this app then shows up as browser#N.");

  ImGui::Dummy(ImVec2(0, pts(8)));
  section_heading("Desktop automation", "What a run shows on screen, and how to abort one.");
  // Refreshed from the settings on each frame, so a change made elsewhere shows up at once. The
  // other copies are not refreshed here, as that would wipe out what the user is typing.
  w.animations_enabled = now.playDesktopAnimations;
  if (wrapped_checkbox("##animations", label_of("playDesktopAnimations").c_str(),
                       w.animations_enabled)) {
    // Declared outside the block so that the result outlives the settings lock, which is released
    // before the run log is written.
    VoidResult saved = ok_status();
    {
      auto s = w.state->settings.lock();
      s->playDesktopAnimations = w.animations_enabled;
      // Names just this key, so edits waiting in the other fields are not written along with it.
      saved = save_settings_keys(*s, {"playDesktopAnimations"});
    }
    if (saved) {
      append_run_log(*w.state, "status",
                     w.animations_enabled ? "desktop animations ON" : "desktop animations OFF");
    } else {
      append_run_log(*w.state, "error", "settings not saved: " + saved.error());
    }
  }
  field_label(label_of("failsafeCorner").c_str());
  ImGui::SetNextItemWidth(pts(130));
  // The result is kept because EndCombo may be called only when BeginCombo returned true, while
  // the layout mark is wanted for a closed list too.
  bool open = ImGui::BeginCombo("##failsafe", w.failsafe_corner_text.c_str());
  gui::layout_mark("failsafe corner field");
  if (open) {
    for (std::string_view choice : setting_field("failsafeCorner").choices) {
      // A string_view need not end in a zero byte, which ImGui's label requires, hence the copy.
      const std::string text(choice);
      if (ImGui::Selectable(text.c_str(), w.failsafe_corner_text == text))
        w.failsafe_corner_text = text;
    }
    ImGui::EndCombo();
  }
  field_label(label_of("macroDir").c_str());
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - pts(4));
  input_text("##macrodir", w.macro_dir_text, "empty = app data folder");
  gui::layout_mark("macro folder field");
  grey(
      "Move the mouse into the top-left screen corner, or press Esc, to abort any run. Point the "
      "macro "
      "folder at the browser extension's hard-drive storage to share macros.");

  ImGui::Dummy(ImVec2(0, pts(8)));
  section_heading(
      "Browser extension link",
      "The Qelvane extension connects here to show status and run macros in this app; both read "
      "the same settings files.");
  // Based on the saved port, not on the text being typed: a saved 8000 shows 8001. 65535 has no
  // following port number and is shown unchanged.
  unsigned link_port = now.mcpBridgePort == 65535 ? 65535u : now.mcpBridgePort + 1u;
  text_blank_wrapped("Extension link port " + std::to_string(link_port) +
                     " — always the bridge port + 1.");
}

void ai_provider_section(MainWindow& w) {
  section_heading("AI (qel.ai.ask / qel.ai.find)", nullptr);
  Settings now = w.state->settings.get();
  text_blank_wrapped(
      "Provider: " + provider_label(effective_ai_provider(now)) +
      " — from settings.json + keys.json in the home folder (edit there, or push from the "
      "extension).");
}

void test_overlay(MainWindow& w) {
  overlay_show_display_border();
  overlay_show_search_area(Json{{"x", 200}, {"y", 200}, {"width", 400}, {"height", 250}});
  overlay_show_match_marks({{250, 250, 120, 40}, {420, 300, 60, 60}}, "#E11D48", 2000);
  overlay_show_input_cue(300, 300, "click", "#FF6A00");
  overlay_show_corner_marker(w.failsafe_corner_text);
  // Detached so that drawing goes on without waiting for it. The thread is handed the state and
  // not the window.
  std::thread(overlay_test_thread, w.state).detach();
}

void settings_save_row(MainWindow& w) {
  if (styled_button("Save settings", 0x1A6CE0, 0xFFFFFF, 120)) save_settings_form(w);
  ImGui::SameLine();
  if (styled_button("Test overlay", 0xFFFFFF, 0x1F2937, 110)) test_overlay(w);
  if (!w.save_status_text.empty()) {
    ImGui::SameLine();
    // A failure shows in the error colour; only "Saved" is green.
    bool ok = w.save_status_text == "Saved";
    ImGui::PushStyleColor(ImGuiCol_Text, colv(ok ? 0x16A34A : 0xDC2626));
    text_blank_wrapped(w.save_status_text);
    ImGui::PopStyleColor();
  }
}

void settings_file_lines() {
  grey("Settings file: " + settings_json_path().string() +
       " — shared with the browser extension; edit it by hand, both programs reload it. Keys: " +
       keys_json_path().string());
  grey("Home folder: " + home_dir().string() + " · data folder: " + data_dir().string());
}

// test_target_strip relies on there being five entries, and on their sides being different, since
// it uses the side as the ImGui id.
std::vector<ClickTarget> fresh_click_targets() {
  std::vector<ClickTarget> out;
  for (float side : {48.0f, 32.0f, 24.0f, 16.0f, 12.0f})
    out.push_back(ClickTarget{std::nullopt, side});
  return out;
}

void publish_test_targets(MainWindow& w) {
  Json targets = Json::array();
  for (const auto& t : w.click_targets) {
    // A 48-point square hit 3 points right of and 2 above its centre becomes {"hit": [3, -2],
    // "size": 48}, with the numbers stored as floating point. A square not yet hit has null.
    targets.push_back(
        {{"hit", t.result ? *t.result : Json(nullptr)}, {"size", target_size(t.side)}});
  }
  Json value = {{"targets", targets}, {"text", w.target_text}};
  w.state->run_vars.lock()->insert_or_assign("!TEST_TARGETS", std::move(value));
}

void test_target_toggle(MainWindow& w) {
  bool clicked = styled_button(w.show_targets ? "Hide test targets##tt" : "Show test targets##tt",
                               0xFFFFFF, 0x1F2937, 130, 24);
  gui::layout_mark("test targets toggle");
  if (ImGui::IsItemHovered()) {
    hover_text(
        "A strip of click targets and a text field for the app's own GUI self-test macros (Desktop "
        "App GUI "
        "SelfTest.d.js, Desktop App ClickAccuracyRange.d.js)");
  }
  if (!clicked) return;
  w.show_targets = !w.show_targets;
  // Showing starts from unhit squares and an empty text, and publishes them at once, so a macro
  // can read the variable before the first click. Hiding removes the variable.
  if (w.show_targets) {
    w.click_targets = fresh_click_targets();
    w.target_text.clear();
    publish_test_targets(w);
  } else {
    w.state->run_vars.lock()->erase("!TEST_TARGETS");
  }
}

// `changed` is only ever set to true, so the caller has to start it at false. The strip does not
// publish anything itself; publish_test_targets must follow a change for macros to see it.
void test_target_strip(MainWindow& w, float width, bool& changed) {
  if (w.click_targets.size() != 5) w.click_targets = fresh_click_targets();
  // The heading and its hint wrap beside Reset, which keeps to the strip's right edge.
  ImVec2 top = ImGui::GetCursorScreenPos();
  // Measured before anything is drawn, because the heading has to know where to wrap to leave room
  // for the button.
  float reset_w = styled_button_width("Reset##tt", 60);
  float text_right = top.x + width - reset_w - pts(8);
  ImGui::BeginGroup();
  text_at("Test targets", 11, 0x6B7280, true);
  ImGui::SameLine();
  // The wrap position is counted from the window's left edge, while text_right is a screen
  // coordinate.
  ImGui::PushTextWrapPos(text_right - ImGui::GetWindowPos().x);
  text_at("click each red square, type into the field", 11, 0x6B7280);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // Read straight after EndGroup, while the whole group is still the last item; the Reset button
  // drawn next would replace it.
  float text_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(top.x + width - reset_w, top.y));
  bool reset = styled_button("Reset##tt", 0xFFFFFF, 0x1F2937, 60, 22);
  gui::layout_mark("test targets reset");
  if (reset) {
    w.click_targets = fresh_click_targets();
    w.target_text.clear();
    changed = true;
  }
  // The squares start below whichever reaches lower, the wrapped heading or the button.
  ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(text_bottom, ImGui::GetItemRectMax().y)));
  ImGui::Dummy(ImVec2(0, pts(4)));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 row = ImGui::GetCursorScreenPos();
  // Five cells of 72 points, narrower when the window is (the largest square is 48).
  float cell = std::min(pts(72), width / 5);
  for (size_t i = 0; i < w.click_targets.size(); ++i) {
    ClickTarget& t = w.click_targets[i];
    float cell_x = row.x + cell * static_cast<float>(i);
    // Centred across its cell, with all tops on one line. At one pixel per point and a 72-pixel
    // cell, the 48-point square starts 12 pixels in and the 12-point one 30.
    ImVec2 sq(cell_x + (cell - pts(t.side)) / 2, row.y);
    ImGui::SetCursorScreenPos(sq);
    ImGui::PushID(static_cast<int>(t.side));
    if (ImGui::InvisibleButton("##target", ImVec2(pts(t.side), pts(t.side)))) {
      ImVec2 m = ImGui::GetIO().MousePos;
      // The button can also be activated without a mouse, and ImGui then may have no usable
      // position to measure from.
      if (ImGui::IsMousePosValid(&m)) {
        float ppp = fonts().pixels_per_point;
        float cx = sq.x + pts(t.side) / 2, cy = sq.y + pts(t.side) / 2;
        // The offset from the centre in whole points, right and down positive, halves rounded away
        // from zero. At 2 pixels per point, a release 7 pixels right and 3 above gives 3.5 and
        // -1.5, stored as 4 and -2.
        t.result = Json::array({std::round((m.x - cx) / ppp), std::round((m.y - cy) / ppp)});
        changed = true;
      }
    }
    ImGui::PopID();
    // Drawn after the click is handled, so a hit square turns green in the same frame.
    dl->AddRectFilled(sq, ImVec2(sq.x + pts(t.side), sq.y + pts(t.side)),
                      col(t.result ? 0x27AE60u : 0xE11D48u), pts(3));
    char caption[48];
    // A hit square shows its signed offset, such as "+4,-2"; the others show their side in points.
    if (t.result) {
      snprintf(caption, sizeof caption, "%+d,%+d", static_cast<int>((*t.result)[0].get<double>()),
               static_cast<int>((*t.result)[1].get<double>()));
    } else {
      snprintf(caption, sizeof caption, "%d", static_cast<int>(t.side));
    }
    ImFont* font = fonts().get(11);
    ImVec2 ts = font->CalcTextSizeA(pts(11), 1e9f, 0, caption);
    // The caption's bottom sits 68 points below the row's top, so captions line up whatever the
    // size of the square above them.
    dl->AddText(font, pts(11), ImVec2(cell_x + cell / 2 - ts.x / 2, row.y + pts(72 - 4) - ts.y),
                col(0x6B7280u), caption);
  }
  // Placing the squares left the cursor wherever the last one put it, so it is set below the
  // 72-point row by hand.
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + pts(72)));
  ImGui::Dummy(ImVec2(cell * 5, 0));
  // ImGui adds ItemSpacing.y after an item, so it is taken off here; the cursor then moves down
  // four points in all, as long as the spacing is no larger than that.
  ImGui::Dummy(ImVec2(0, pts(4) - ImGui::GetStyle().ItemSpacing.y));
  float field_w = std::min(pts(180), width / 2);
  // Two points in from the left, because the outline below is drawn two points outside the field
  // and would otherwise stick out of the strip.
  ImGui::SetCursorScreenPos(ImVec2(row.x + pts(2), ImGui::GetCursorScreenPos().y));
  ImGui::SetNextItemWidth(field_w);
  if (input_text("##typed", w.target_text, "type here")) changed = true;
  // Taken while the field is still the last item. The rectangle places the outline and centres the
  // "typed" text on the field's height.
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  dl->AddRect(ImVec2(a.x - pts(2), a.y - pts(2)), ImVec2(b.x + pts(2), b.y + pts(2)),
              col(0x2F80EDu), pts(4), 0, pts(2));
  ImGui::SameLine(0, pts(10));
  float typed_x = ImGui::GetCursorScreenPos().x;
  ImGui::SetCursorScreenPos(ImVec2(typed_x, a.y + (b.y - a.y - ImGui::GetTextLineHeight()) / 2));
  // The width left up to the strip's right edge, so a long text is shortened instead of running
  // past it.
  text_ellipsis("typed: " + w.target_text, 11, 0x1F2937, row.x + width - typed_x);
}

void settings_tab(MainWindow& w, const std::string& mcp_status, bool connected) {
  ImGui::BeginChild("##settings", ImVec2(0, 0), false);
  // Scrolls to the top once after a tab change. Without clearing the flag, the user could never
  // scroll down.
  if (w.tab_changed) {
    ImGui::SetScrollY(0);
    w.tab_changed = false;
  }
  {
    // The help link and the test-target toggle share the first row, centred on its height; in a
    // narrow window the toggle goes under the link.
    ImVec2 row = ImGui::GetCursorScreenPos();
    const char* label = "Explain this app & its settings \u2197";
    ImVec2 ls = text_size(label, 13);
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (P(24) - ls.y) / 2));
    if (link("##settingshelp", label, 13, 0x1A6CE0))
      (void)open_url(help_url("desktop-app-settings"));
    // Must name the same state as the button drawn by test_target_toggle. It does, because
    // show_targets flips only after that button has been drawn.
    float toggle_w =
        styled_button_width(w.show_targets ? "Hide test targets" : "Show test targets", 130);
    if (ls.x + P(12) + toggle_w <= ImGui::GetContentRegionAvail().x) {
      ImGui::SetCursorScreenPos(ImVec2(row.x + ls.x + P(12), row.y));
    } else {
      ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + P(24) + P(4)));
    }
    test_target_toggle(w);
  }
  ImGui::Dummy(ImVec2(0, P(8)));
  settings_form(w, mcp_status, connected);
  ImGui::Dummy(ImVec2(0, P(8)));
  // An optional extra section, skipped when no hook is set.
  if (auto& section = window_gui_hooks().settings_section) section(w.state);
  ImGui::Dummy(ImVec2(0, P(8)));
  ai_provider_section(w);
  ImGui::Dummy(ImVec2(0, P(12)));
  // Comes after the form, so a press on Save uses the copies as edited in this same frame.
  settings_save_row(w);
  ImGui::Dummy(ImVec2(0, P(8)));
  settings_file_lines();
  // ImGui requires EndChild after every BeginChild, whatever that returned, so no early return may
  // be added above.
  ImGui::EndChild();
}

}  // namespace qel::shell
