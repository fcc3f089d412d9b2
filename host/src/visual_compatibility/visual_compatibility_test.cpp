/*
 * Calls the three visual-compatibility methods by name through host_dispatch. The first test
 * follows one identity through refused saves, the limit of 20 reports and a change of identity; it
 * needs a data folder without stored reports when it starts. The second checks a capture down to
 * the signature bytes of its PNG. The third puts its own display list and capture object into a
 * context and checks that the methods use those.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/host.h"
#include "host/host_context.h"
#include "host/settings.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The least a save accepts: the id, an array of paths and a text in checkedAt, where n later tells
// which reports were dropped.
Json report(const Json& id, int n) {
  return Json{{"machineId", id}, {"paths", Json::array()}, {"checkedAt", "t" + std::to_string(n)}};
}

TEST(VisualCompatibility, ReportsAreKeptPerMachineWithTheirLimits) {
  test::TestDisplay::shared();
  auto doc = host_dispatch("get_visual_compatibility", Json::object());
  ASSERT_TRUE(doc) << doc.error();
  std::string id = (*doc)["machineId"].get<std::string>();
  EXPECT_EQ(id.rfind("visual-", 0), 0u);
  EXPECT_EQ((*doc)["reports"], Json::array());
  EXPECT_EQ((*doc)["hostVersion"], "2.1.43");
  EXPECT_TRUE((*doc)["displays"].is_object() || (*doc)["displays"].is_array());
  fs::path id_file = local_app_data_dir() / "visual-machine-id.txt";
  std::ifstream in(id_file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), id) << "no line end";

  const std::string bad =
      "visual compatibility: invalid report or machine identity changed; run the check again";
  // The blob alone is 200001 bytes, one over the limit, so size is the only check this report
  // fails.
  Json big = report(id, 0);
  big["blob"] = std::string(200001, 'x');
  for (const Json& r :
       {report("visual-other", 0), Json{{"machineId", id}, {"checkedAt", "x"}},
        Json{{"machineId", id}, {"paths", Json::array()}, {"checkedAt", 5}}, big, Json(nullptr)}) {
    auto saved = host_dispatch("save_visual_compatibility", Json{{"report", r}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), bad);
  }
  // A refused save returns before anything is written, so the file must not exist yet.
  EXPECT_FALSE(fs::exists(local_app_data_dir() / "visual-compatibility.json"));

  // Reports t0 to t21 are 22 for a list of 20, so t0 and t1 fall out and t2 leads.
  for (int i = 0; i < 22; ++i) {
    auto saved = host_dispatch("save_visual_compatibility", Json{{"report", report(id, i)}});
    ASSERT_TRUE(saved) << saved.error();
  }
  doc = host_dispatch("get_visual_compatibility", Json::object());
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["reports"].size(), 20u);
  EXPECT_EQ((*doc)["reports"][0]["checkedAt"], "t2") << "the oldest go first";
  EXPECT_EQ((*doc)["reports"][19]["checkedAt"], "t21");

  // A new identity neither shows nor keeps the reports of the old one.
  fs::remove(id_file);
  doc = host_dispatch("get_visual_compatibility", Json::object());
  ASSERT_TRUE(doc);
  EXPECT_NE((*doc)["machineId"], id);
  EXPECT_EQ((*doc)["reports"], Json::array());
}

TEST(VisualCompatibility, CaptureWritesAPngOfTheHintedDisplay) {
  test::TestDisplay::shared();
  auto cap =
      host_dispatch("capture_visual_compatibility",
                    Json{{"displayHint", {{"x", 10.7}, {"y", 5}, {"width", 100}, {"height", 80}}}});
  ASSERT_TRUE(cap) << cap.error();
  fs::path p = (*cap)["path"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(p));
  EXPECT_EQ(p.filename().string().rfind("qel-visual-", 0), 0u);
  EXPECT_GT((*cap)["width"].get<int64_t>(), 0);
  EXPECT_GT((*cap)["height"].get<int64_t>(), 0);
  EXPECT_EQ((*cap)["dpi"], 96.0);
  std::ifstream in(p, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
  // The capture leaves its file for the caller to delete.
  fs::remove(p);
}

// The displays a report lists come through the calls of the context it is made over, and a
// check's capture through the context's captures.
HostResult list_one_display(HostContext&, std::string_view method, const Json&) {
  // An error for other names makes a report that asks its context for anything else fail the test.
  if (method != "get_display_list") return error("not asked for: " + std::string(method));
  return Json::array({{{"id", 99}, {"name", "STAND-IN"}}});
}

TEST(VisualCompatibility, ReportsAndCapturesGoThroughTheirContext) {
  test::TestDisplay::shared();
  ScreenCapture captures;
  HostContext ctx;
  ctx.capture = &captures;
  ctx.call = list_one_display;
  auto doc = host_dispatch(ctx, "get_visual_compatibility", Json::object());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["displays"], Json::array({{{"id", 99}, {"name", "STAND-IN"}}}));
  // Taken before the capture to show afterwards that the desktop's own capture object was not
  // used, while the fresh ScreenCapture numbers its first capture 1.
  const uint64_t desktop_before = desktop_capture().last_capture_info().capture_id;
  auto cap = host_dispatch(ctx, "capture_visual_compatibility", Json::object());
  ASSERT_TRUE(cap) << cap.error();
  fs::remove((*cap)["path"].get<std::string>());
  EXPECT_EQ(captures.last_capture_info().capture_id, 1u);
  EXPECT_EQ(desktop_capture().last_capture_info().capture_id, desktop_before);
}

}  // namespace
}  // namespace qel
