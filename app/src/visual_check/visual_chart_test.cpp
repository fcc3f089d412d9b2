/*
 * Drives the chart request handler with JSON messages on a fresh app state and checks both the
 * answers and the lease left behind. No chart view runs here, so the tests write the frame count,
 * complaint and scale into the lease themselves, as the view would. The last test goes through the
 * extension link instead of calling the handler directly.
 */
#include "visual_check/visual_chart.h"

#include <gtest/gtest.h>

#include "ext/visual_chart_link.h"

namespace qel {
namespace {

constexpr const char* kBusy =
    "Finish the running macro or self-test before checking visual compatibility.";
constexpr const char* kOwned =
    "Another visual compatibility check is using the app. Wait for it to finish.";
constexpr const char* kNonce = "visual_chart requires a 32-bit nonce";
constexpr const char* kActions = "visual_chart: supported actions are show, status, capture, hide";

// Stands in for the window and keeps the calls in order, so a test can tell raise before repaint
// from the reverse.
class RecordingGui : public GuiContext {
 public:
  void request_repaint() override { calls.push_back("repaint"); }
  void raise_window() override { calls.push_back("raise"); }
  std::vector<std::string> calls;
};

class VisualChart : public ::testing::Test {
 protected:
  AppStateHandle s_ = make_app_state(default_settings(), std::nullopt);
  Result<Json> send(uint64_t conn, const char* json) {
    return handle_visual_chart(*s_, conn, Json::parse(json));
  }
  // Turns a success into a marker text, so comparing with an expected refusal fails readably
  // instead of reading an error that is not there.
  static std::string err(const Result<Json>& r) { return r ? std::string("<ok>") : r.error(); }
};

// The bounds are tried from both sides: 4294967295 is 2^32 - 1 and passes, 4294967296 is refused.
// 1e3 is refused although it equals 1000, because the parser keeps it as a float.
TEST_F(VisualChart, ShowReadsOnlyA32BitIntegerNonce) {
  struct Case {
    const char* msg;
    bool ok;
    uint32_t nonce;
  } cases[] = {
      {R"({"action":"show","nonce":0})", true, 0},
      {R"({"action":"show","nonce":4294967295})", true, 4294967295u},
      {R"({"nonce":17})", true, 17},
      {R"({"action":5,"nonce":18})", true, 18},
      {R"({"action":"show","nonce":4294967296})", false, 0},
      {R"({"action":"show","nonce":-1})", false, 0},
      {R"({"action":"show","nonce":1.5})", false, 0},
      {R"({"action":"show","nonce":1e3})", false, 0},
      {R"({"action":"show","nonce":"7"})", false, 0},
      {R"({"action":"show","nonce":null})", false, 0},
      {R"({})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // Each case starts without a lease, so the check for an unset end time cannot be met or
    // spoiled by the case before it.
    s_->visual_lease.set(VisualCheckLease{});
    auto r = send(1, c.msg);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (Json{{"error", ""}, {"ready", false}, {"scale", 0.0}}));
      // JSON numbers compare equal across integer and float, so the comparison above would also
      // accept an integer 0; the type needs its own check.
      EXPECT_TRUE((*r)["scale"].is_number_float());
      auto lease = s_->visual_lease.get();
      EXPECT_EQ(lease.nonce, c.nonce);
      EXPECT_EQ(lease.owner_connection, 1u);
      EXPECT_TRUE(lease.alive(std::chrono::steady_clock::now()));
    } else {
      EXPECT_EQ(err(r), kNonce);
      EXPECT_FALSE(s_->visual_lease.get().until) << "a refusal leaves the lease as it was";
    }
  }
}

TEST_F(VisualChart, ShowRestartsTheLeaseAndTellsTheWindow) {
  auto gui = std::make_shared<RecordingGui>();
  s_->gui_context.set(gui);
  {
    // Leftovers of an earlier check, each of which show must clear. The block ends the lock before
    // send takes it again.
    auto l = s_->visual_lease.lock();
    l->problem_text = kChartTooSmallText;
    l->chart_frames = 9;
    l->scale = 2.5f;
  }
  ASSERT_TRUE(send(3, R"({"action":"show","nonce":5})"));
  auto lease = s_->visual_lease.get();
  EXPECT_EQ(lease.problem_text, "");
  EXPECT_EQ(lease.chart_frames, 0u);
  EXPECT_EQ(lease.scale, 0.0f);
  EXPECT_EQ(gui->calls, (std::vector<std::string>{"raise", "repaint"}));
}

TEST_F(VisualChart, CaptureNeedsTwoFramesALiveLeaseAndNoComplaint) {
  ASSERT_TRUE(send(1, R"({"action":"show","nonce":1})"));
  // No frame is drawn yet and there is no complaint, so the refusal ends in the bare space after
  // the full stop.
  EXPECT_EQ(err(send(1, R"({"action":"capture"})")), "The desktop chart is not ready. ");

  // The guard is a temporary, so the lock is released at the end of the statement, before the next
  // send needs it.
  s_->visual_lease.lock()->chart_frames = 2;
  s_->visual_lease.lock()->problem_text = kChartTooSmallText;
  EXPECT_EQ(err(send(1, R"({"action":"capture"})")),
            "The desktop chart is not ready. Enlarge the desktop app window to show the entire "
            "chart.");
  auto status = send(1, R"({"action":"status"})");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["error"], kChartTooSmallText);
  EXPECT_EQ((*status)["ready"], true);

  // Ready and fitting: the capture road reaches the host's capture, whose answer or error
  // comes back unchanged.
  {
    auto l = s_->visual_lease.lock();
    l->problem_text.clear();
    l->scale = std::numeric_limits<float>::infinity();
  }
  auto cap = send(1, R"({"action":"capture"})");
  // Whether the host can capture depends on the machine running the test, so both outcomes are
  // accepted; a failure only must not be the not-ready refusal.
  if (cap) {
    EXPECT_TRUE(cap->contains("capture"));
    EXPECT_TRUE((*cap)["scale"].is_null()) << "a non-finite scale is null";
  } else {
    EXPECT_FALSE(cap.error().empty());
    EXPECT_EQ(cap.error().find("The desktop chart is not ready"), std::string::npos);
  }

  // Hide ends the lease but keeps the frames.
  auto hidden = send(1, R"({"action":"hide"})");
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)["ready"], true);
  EXPECT_FALSE(s_->visual_lease.get().until);
  // Two frames are still counted and no complaint stands, so it is the ended lease alone that
  // refuses this capture.
  EXPECT_EQ(err(send(1, R"({"action":"capture"})")), "The desktop chart is not ready. ");
}

TEST_F(VisualChart, OwnerCheckBusyCheckAndUnknownActions) {
  ASSERT_TRUE(send(1, R"({"action":"show","nonce":1})"));
  // Even the unknown action gets the ownership refusal, since the owner is checked before the
  // action's name.
  for (const char* m : {R"({"action":"status"})", R"({"action":"hide"})", R"({"action":"capture"})",
                        R"({"action":"show","nonce":2})", R"({"action":"bogus"})"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(err(send(2, m)), kOwned);
  }
  EXPECT_EQ(s_->visual_lease.get().nonce, 1u);

  // An expired lease lets anybody in again.
  s_->visual_lease.lock()->until = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(send(2, R"({"action":"status"})"));
  EXPECT_TRUE(send(2, R"({"action":"hide"})"));
  EXPECT_EQ(err(send(2, R"({"action":"capture"})")), "The desktop chart is not ready. ");

  // Action names are case-sensitive, and a valid nonce does not turn an unknown action into a
  // show.
  EXPECT_EQ(err(send(2, R"({"action":"Show","nonce":1})")), kActions);
  EXPECT_EQ(err(send(2, R"({"action":"CAPTURE"})")), kActions);

  // A running macro, a claimed self-test and a browser run are set one at a time, so each is shown
  // to refuse requests by itself, even status and hide.
  s_->running_flag = true;
  EXPECT_EQ(err(send(2, R"({"action":"status"})")), kBusy);
  s_->running_flag = false;
  s_->self_test.lock()->claimed = true;
  EXPECT_EQ(err(send(2, R"({"action":"status"})")), kBusy);
  s_->self_test.lock()->claimed = false;
  s_->browser_run.set(BrowserRun{"app-1", "m", 4});
  EXPECT_EQ(err(send(2, R"({"action":"hide"})")), kBusy);
}

TEST_F(VisualChart, TheExtensionLinkReachesTheHandlerOnceInstalled) {
  install_visual_chart_handling();
  auto r = visual_chart_request(s_, 7, Json::parse(R"({"type":"visual_chart","id":1,"nonce":3})"));
  // Removed before the assertions, because a failing ASSERT_TRUE leaves the test at once and would
  // keep the handler installed for later tests.
  install_visual_chart_handler(nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(s_->visual_lease.get().owner_connection, 7u);
}

}  // namespace
}  // namespace qel
