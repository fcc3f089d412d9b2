// The Settings tab's form (the desktop settings and their saving) and the test-target strip that
// the app's own GUI self-test macros click and type into.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/user_settings.h"
#include "shell/main_window.h"

namespace qel::shell {

// A setting the form edits: its key among setting_fields() and its copy in the window, where a
// port is edited as text.
struct FormCopy {
  std::string_view key;
  std::variant<std::string MainWindow::*, bool MainWindow::*> copy;
};
// The settings the form edits, in the order "Save settings" writes them.
std::span<const FormCopy> form_copies();
// Sets every form copy from the settings.
void fill_settings_form(MainWindow& w, const Settings& s);

// The bridge port typed into the form: blanks around it removed, decimal digits with at most one
// leading "+", 0..65535. None for anything else.
std::optional<uint16_t> parse_port_text(std::string_view text);

// The settings rows from the MCP bridge to the extension link.
void settings_form(MainWindow& w, const std::string& mcp_status, bool connected);
// The AI section: the provider in use.
void ai_provider_section(MainWindow& w);
// "Save settings", "Test overlay" and the outcome of the last save.
void settings_save_row(MainWindow& w);
// "Test overlay": every desktop overlay once (the corner as chosen in the form, saved or not),
// hidden again by a thread of its own.
void test_overlay(MainWindow& w);
// The grey lines naming the settings files and the home and data folders.
void settings_file_lines();
// The save row's "Save settings": the form copies into the settings and their keys into
// settings.json, every other key of the file and keys.json left as they are. Refuses a port that
// is unreadable or outside its setting's limits with a message and saves nothing then.
void save_settings_form(MainWindow& w);

// Five squares of sides 48, 32, 24, 16 and 12 points, none hit.
std::vector<ClickTarget> fresh_click_targets();
// {"targets": [{"hit": null or [dx, dy], "size": side}...], "text": ...} into "!TEST_TARGETS".
void publish_test_targets(MainWindow& w);
void test_target_toggle(MainWindow& w);
// Draws the strip `width` pixels wide; sets `changed` when a target was hit, the text changed or
// Reset was pressed.
void test_target_strip(MainWindow& w, float width, bool& changed);

}  // namespace qel::shell
