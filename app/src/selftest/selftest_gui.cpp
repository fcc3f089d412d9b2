// The self-test's drawing in the main window: the beacon strip the measurement watches and the
// Settings tab's self-test section. Installed into the window's slots at program load.
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/theme.h"
#include "selftest/gui_hooks.h"
#include "selftest/self_test.h"

namespace qel {
namespace {

// ArrowUp presses counted from the window's key events. This toolkit's key state only shows what
// is down when a frame starts, so a press and release injected together would be missed there.
std::atomic<int> g_arrow_up_presses{0};
GLFWkeyfun g_previous_key_callback = nullptr;

void count_arrow_up(GLFWwindow* window, int key, int scancode, int action, int mods) {
  if (key == GLFW_KEY_UP && action != GLFW_RELEASE) g_arrow_up_presses.fetch_add(1);
  if (g_previous_key_callback) g_previous_key_callback(window, key, scancode, action, mods);
}

// Runs on the GUI thread, whose context is the main window's.
bool arrow_up_pressed_since_last_frame() {
  static bool hooked = false;
  if (!hooked) {
    if (GLFWwindow* window = glfwGetCurrentContext()) {
      g_previous_key_callback = glfwSetKeyCallback(window, count_arrow_up);
      hooked = true;
    }
  }
  return g_arrow_up_presses.exchange(0) > 0;
}

ImU32 rgb_col(const std::array<uint8_t, 3>& c) { return IM_COL32(c[0], c[1], c[2], 255); }

// Positions are in points from the strip's top-left corner; ImGui draws in pixels.
bool paint_beacon_strip(AppState& s) {
  const bool arrow_up = arrow_up_pressed_since_last_frame();
  auto st = s.self_test.lock();
  if (!st->measuring) return false;
  const float ppp = shell::fonts().pixels_per_point;
  BeaconFrame f = step_beacon_frame(*st, arrow_up, ppp, std::chrono::steady_clock::now());
  ImVec2 o = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(480 * ppp, 56 * ppp));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  auto rect = [&](float x0, float y0, float x1, float y1, ImU32 c) {
    dl->AddRectFilled(ImVec2(o.x + x0 * ppp, o.y + y0 * ppp),
                      ImVec2(o.x + x1 * ppp, o.y + y1 * ppp), c);
  };
  rect(0, 0, 480, 56, IM_COL32(255, 255, 255, 255));
  float x = static_cast<float>(f.bar_offset);
  rect(x, 16, x + 8, 40, rgb_col(f.colour));
  rect(0, 48, 8, 56, rgb_col(f.colour));
  rect(432, 16, 472, 40,
       f.flip ? IM_COL32(0x2E, 0xD2, 0xFF, 255) : IM_COL32(0xFF, 0x96, 0x1E, 255));
  ImFont* font = shell::fonts().get(11);
  std::string label = "self-test: " + f.status;
  dl->AddText(font, 11 * ppp, ImVec2(o.x + 6 * ppp, o.y + 1 * ppp), IM_COL32(0x6B, 0x72, 0x80, 255),
              label.c_str());
  return true;
}

void settings_self_test_section(const AppStateHandle& state) {
  shell::section_heading(
      "Self-test / calibration",
      "Measures what THIS machine's screen capture and input path really deliver (Windows/macOS "
      "read a live framebuffer; a Wayland screencast is a laggy stream). Run once per machine; "
      "timing macros read the results.");
  std::optional<Json> last;
  bool measuring;
  {
    auto st = state->self_test.lock();
    last = st->last_measurement;
    measuring = st->measuring;
  }
  shell::text_wrapped(
      "Runs automatically on the first start; repeat after a display/GPU/compositor change.", 12,
      0x6B7280);
  const char* label = measuring ? "running…##selftest"
                                : "Run self-test (≈12 s, keep this window visible)##selftest";
  if (shell::styled_button(label, 0xFFFFFF, 0x1F2937, 0, 32, !measuring)) {
    std::thread(self_test_thread, state).detach();
  }
  if (last) {
    shell::text_wrapped(last_run_text(*last), 12, 0x1F2937);
    auto verdict = last->is_object() ? last->find("verdict") : last->end();
    std::string vtext = "-";
    if (last->is_object() && verdict != last->end()) {
      vtext = verdict->is_string() ? verdict->get<std::string>() : verdict->dump();
    }
    shell::text_wrapped(vtext, 12, 0x6B7280);
    shell::text_wrapped(
        "Macros read: qel.getVar('!CAPTURE_LAG_MS'), '!CAPTURE_GAP_MS', '!CAPTURE_FPS', "
        "'!CAPTURE_STALLS', '!INPUT_LAG_MS', '!LOOP_LAG_MS'",
        12, 0x6B7280);
  }
}

[[maybe_unused]] const bool kInstalled = [] {
  auto& h = window_gui_hooks();
  h.beacon_strip = paint_beacon_strip;
  h.settings_section = settings_self_test_section;
  h.publish_measurement = publish_capture_metrics;
  h.start_first_self_test = [](const AppStateHandle& state) {
    std::thread(first_start_self_test_thread, state).detach();
  };
  return true;
}();

}  // namespace
}  // namespace qel
