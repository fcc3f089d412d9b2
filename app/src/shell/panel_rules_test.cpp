/*
 * Checks the rules behind the panel's texts, colours, lists and click timing by calling each
 * function with plain values and comparing what comes back. Most tests walk a table of cases, with
 * SCOPED_TRACE naming the row that fails. The list tests build macro lists with entries() and
 * compare names or rendered lines, so order counts as well as content. Times, widths and log kinds
 * are passed in as arguments, so no window, clock or font is needed.
 */
#include "shell/panel_rules.h"

#include <gtest/gtest.h>

namespace qel::shell {
namespace {

// An empty or unknown colour name leaves the choice to the kind. "Error" differs from "error" by
// its capital and so gets the plain 0x1F2937, while " red" with its leading blank is no colour
// name and the line takes the status colour 0x1A6CE0.
TEST(PanelRules, LogLineColourNameWinsInAnyCaseThenKindExactly) {
  struct Case {
    const char* kind;
    const char* colour;
    uint32_t want;
  } cases[] = {
      {"error", "Green", 0x16A34A}, {"info", "RED", 0xCF1322},    {"echo", "blue", 0x1A6CE0},
      {"echo", "Grey", 0x6B7280},   {"echo", "gray", 0x6B7280},   {"status", "orange", 0xD97706},
      {"echo", "Violet", 0x7C3AED}, {"echo", "purple", 0x7C3AED}, {"mcp", "pink", 0x7C3AED},
      {"info", "", 0x6B7280},       {"error", "", 0xCF1322},      {"Error", "", 0x1F2937},
      {"status", "", 0x1A6CE0},     {"echo", "", 0x1F2937},       {"", "", 0x1F2937},
      {"status", " red", 0x1A6CE0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.colour);
    EXPECT_EQ(log_line_colour(c.kind, c.colour), rgb(c.want));
  }
}

// The rows fix the order of precedence: a browser run hides a local one, and a running macro hides
// the result of an earlier run. Seconds are shown with one decimal, so 2.04 reads 2.0s and 1.25,
// an exact tie in binary, reads 1.2s.
TEST(PanelRules, StatusPillStatesTextsAndColours) {
  using LR = std::optional<std::pair<bool, std::string>>;
  struct Case {
    const char* what;
    PillInputs in;
    PillState state;
    std::string text;
    uint32_t dot, text_colour, fill;
  } cases[] = {
      {"browser run wins over a local one",
       {"web.js", true, "local.d.js", 2.04, "x", LR{}},
       PillState::kBrowserRun,
       "Running web.js in the browser — 2.0s",
       0xD97706,
       0xAD6800,
       0xFFFBE6},
      {"running with progress",
       {std::nullopt, true, "a.d.js", 1.25, "waiting 1/3 s for color", LR{}},
       PillState::kRunning,
       "Running a.d.js — 1.2s · waiting 1/3 s for color",
       0xD97706,
       0xAD6800,
       0xFFFBE6},
      {"running without progress",
       {std::nullopt, true, "a.d.js", 0, "", LR{{false, ""}}},
       PillState::kRunning,
       "Running a.d.js — 0.0s",
       0xD97706,
       0xAD6800,
       0xFFFBE6},
      {"idle before any run",
       {std::nullopt, false, "", 0, "", LR{}},
       PillState::kIdle,
       "Idle — pick a macro in Files and press Play",
       0x6B7280,
       0x1F2937,
       0xFFFFFF},
      {"completed",
       {std::nullopt, false, "a.d.js", 3, "", LR{{false, ""}}},
       PillState::kCompleted,
       "a.d.js completed",
       0x16A34A,
       0x166534,
       0xF6FFED},
      {"failed",
       {std::nullopt, false, "a.d.js", 3, "", LR{{true, "boom"}}},
       PillState::kFailed,
       "a.d.js failed: boom",
       0xCF1322,
       0xCF1322,
       0xFFF1F0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pill p = status_pill(c.in);
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.dot, rgb(c.dot));
    EXPECT_EQ(p.text_colour, rgb(c.text_colour));
    EXPECT_EQ(p.fill, rgb(c.fill));
  }
}

// The 90 kept characters take 225 bytes (45 of three and 45 of two). A cut at 90 bytes would keep
// just 36 characters, so mixing the two widths tells the two ways of counting apart.
TEST(PanelRules, FailedPillKeepsTheFirstNinetyCharactersNotBytes) {
  std::string msg;
  for (int i = 0; i < 200; ++i) msg += (i % 2) ? "é" : "€";  // 2- and 3-byte characters
  PillInputs in;
  in.macro_name = "m.d.js";
  in.last_result = std::make_pair(true, msg);
  Pill p = status_pill(in);
  std::string expected_tail;
  for (int i = 0; i < 90; ++i) expected_tail += (i % 2) ? "é" : "€";
  EXPECT_EQ(p.text, "m.d.js failed: " + expected_tail);
  // A text shorter than the limit comes back whole, without padding.
  EXPECT_EQ(first_chars("ab", 90), "ab");
}

// A lower-case "connected" at the start sets the flag. The label loses leading "connected as "
// parts, even two in a row, and whatever follows " (", also when not connected: "disconnected
// (timeout)" gives "disconnected". With nothing after the prefix the label is empty although the
// flag is true.
TEST(PanelRules, McpLabelAndConnectedFlag) {
  struct Case {
    const char* status;
    bool connected;
    const char* label;
  } cases[] = {
      {"off", false, "off"},
      {"connected as browser#2 (bridge 1.4, client X)", true, "browser#2"},
      {"connected as connected as agent (x)", true, "agent"},
      {"connected", true, "connected"},
      {"connecte", false, "connecte"},
      {"disconnected (timeout)", false, "disconnected"},
      {"Connected as x", false, "Connected as x"},
      {"connected as ", true, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(mcp_connected(c.status), c.connected);
    EXPECT_EQ(mcp_link_label(c.status), c.label);
  }
}

// The bool is the flag the filter looks at when show_all is off: entries with false are then left
// out.
std::vector<MacroEntry> entries(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<MacroEntry> out;
  for (auto [n, d] : list) out.push_back(MacroEntry{n, d});
  return out;
}

std::vector<std::string> names(const std::vector<MacroEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name);
  return out;
}

// Typed text passes through normalise_filter first, as the filter expects it trimmed and in lower
// case. "D.JS" becomes "d.js" and finds two names but not "b.js"; "demo/" shows that the folder
// part is searched too. The text cannot bring back an entry the flag hides: "b" finds nothing
// until show_all is on.
TEST(PanelRules, FilterByKindAndLowerCasedSubstring) {
  auto es = entries({{"a.d.js", true}, {"b.js", false}, {"Demo/C.d.js", true}});
  struct Case {
    const char* filter_typed;
    bool show_all;
    std::vector<std::string> want;
  } cases[] = {
      {"  C  ", false, {"Demo/C.d.js"}},
      {"", true, {"a.d.js", "b.js", "Demo/C.d.js"}},
      {"", false, {"a.d.js", "Demo/C.d.js"}},
      {"D.JS", true, {"a.d.js", "Demo/C.d.js"}},
      {"demo/", true, {"Demo/C.d.js"}},
      {"   ", false, {"a.d.js", "Demo/C.d.js"}},
      {"b", false, {}},
      {"b", true, {"b.js"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("[") + c.filter_typed + "] all=" + (c.show_all ? "1" : "0"));
    EXPECT_EQ(names(filter_macro_list(es, c.show_all, normalise_filter(c.filter_typed))), c.want);
  }
  // Full Unicode lower-casing on both sides.
  auto uni = entries({{"Über/Ärger.d.js", true}});
  EXPECT_EQ(names(filter_macro_list(uni, false, normalise_filter("ÄRGER"))),
            std::vector<std::string>{"Über/Ärger.d.js"});
}

// Renders the tree as the Files tab shows it with every section open.
void render(const std::vector<MacroEntry>& all, const std::vector<size_t>& idx,
            const std::string& prefix, int depth, std::vector<std::string>& out) {
  // The plan splits the entries under prefix into direct rows and sub-folders. Its numbers index
  // the full list, not idx, which is why the recursion hands on all unchanged and narrows only the
  // index list and the prefix.
  TreeLevel level = macro_tree_level_plan(all, idx, prefix);
  for (size_t i : level.rows) out.push_back(std::string(depth * 2, ' ') + macro_leaf(all[i].name));
  for (const auto& f : level.folders) {
    out.push_back(std::string(depth * 2, ' ') + "[" + f.name + "] " + f.prefix);
    render(all, f.entries, f.prefix, depth + 1, out);
  }
}

// Folders keep the order in which their first macro appears, and the list is not sorted here. Each
// folder line carries its full prefix, so two folders called "tools" stay apart as "old/tools/"
// and "tools/".
TEST(PanelRules, TreeOrderRowsFirstThenFoldersInOrderOfAppearance) {
  struct Case {
    const char* what;
    std::vector<MacroEntry> list;
    std::vector<std::string> want;
  } cases[] = {
      {"rows before sections",
       entries({{"A/x.d.js", true}, {"b.d.js", true}, {"c/y.d.js", true}}),
       {"b.d.js", "[A] A/", "  x.d.js", "[c] c/", "  y.d.js"}},
      {"a folder holding only a sub-folder",
       entries({{"a/b/z.d.js", true}}),
       {"[a] a/", "  [b] a/b/", "    z.d.js"}},
      {"same folder names in different places keep their own prefixes",
       entries({{"old/tools/o.d.js", true}, {"tools/t.d.js", true}}),
       {"[old] old/", "  [tools] old/tools/", "    o.d.js", "[tools] tools/", "  t.d.js"}},
      {"macros of a folder before its sub-folders",
       entries({{"t/a/deep.d.js", true}, {"t/top.d.js", true}}),
       {"[t] t/", "  top.d.js", "  [a] t/a/", "    deep.d.js"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> idx(c.list.size());
    // The top level starts from the whole list, so idx is simply 0, 1, 2 and so on.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::vector<std::string> out;
    render(c.list, idx, "", 0, out);
    EXPECT_EQ(out, c.want);
  }
  // The folder part has no slash at its end, unlike the prefixes in the tree above.
  EXPECT_EQ(macro_folder_part("tools/old/clicker.d.js"), "tools/old");
  EXPECT_EQ(macro_folder_part("clicker.d.js"), "");
}

// The two functions must be exact opposites at every reading. If both were false at 450 ms a click
// would neither play nor switch the tab; if both were true it could do either. The row one
// nanosecond short of the limit would fail if the time were rounded up to whole milliseconds.
TEST(PanelRules, ClickTimingBoundaryAt450ms) {
  using namespace std::chrono;
  struct Case {
    steady_clock::duration since;
    bool dbl;
  } cases[] = {
      {nanoseconds(0), true},
      {milliseconds(449), true},
      {nanoseconds(449'999'999), true},
      {nanoseconds(450'000'000), false},
      {seconds(1), false},
      {-milliseconds(5), true},  // a clock reading earlier than the click counts as no time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(duration_cast<nanoseconds>(c.since).count());
    EXPECT_EQ(is_double_click(c.since), c.dbl);
    EXPECT_EQ(single_click_expired(c.since), !c.dbl);
  }
}

TEST(PanelRules, LogViewShowsTheLast600AndMcpOnlyAmongThem) {
  // The default mcp_at is the largest size_t, which is never below n, so without a second argument
  // no entry becomes "mcp".
  auto kinds = [](size_t n, size_t mcp_at = size_t(-1)) {
    std::vector<std::string> k(n, "info");
    if (mcp_at < n) k[mcp_at] = "mcp";
    return k;
  };
  // The results are positions in the full log, not in the visible part: of 700 entries the first
  // 100 are skipped and the rows run from 100 to 699.
  auto rows = log_rows_shown(kinds(700), false);
  ASSERT_EQ(rows.size(), 600u);
  EXPECT_EQ(rows.front(), 100u);  // entry 101, counting from 1
  EXPECT_EQ(rows.back(), 699u);
  EXPECT_EQ(log_rows_shown(kinds(600), false).size(), 600u);
  EXPECT_EQ(log_rows_shown(kinds(3), false), (std::vector<size_t>{0, 1, 2}));
  // An older "mcp" entry outside the last 600 is not brought in.
  EXPECT_TRUE(log_rows_shown(kinds(700, 50), true).empty());
  // The window is cut first and filtered afterwards. Entry 650 lies in 100 to 699 and keeps its
  // full-log position.
  EXPECT_EQ(log_rows_shown(kinds(700, 650), true), std::vector<size_t>{650});
  auto k = kinds(2);
  k[1] = "MCP";
  EXPECT_TRUE(log_rows_shown(k, true).empty());
}

// A directive outranks the name, so "a.d.js" marked for the browser is not local. Without one, a
// ".d.js" ending in any case means local, and so does an empty name, which runs as "editor".
TEST(PanelRules, RunRouteByNameAndDirective) {
  struct Case {
    const char* name;
    MacroDirective d;
    bool local;
    const char* run_name;
  } cases[] = {
      {"", MacroDirective::kNone, true, "editor"},
      {"", MacroDirective::kDesktop, true, "editor"},
      {"", MacroDirective::kBrowser, false, "editor"},
      {"x.js", MacroDirective::kDesktop, true, "x.js"},
      {"Tools/Check.D.JS", MacroDirective::kNone, true, "Tools/Check.D.JS"},
      {"Tools/check.js", MacroDirective::kNone, false, "Tools/check.js"},
      {"a.d.js", MacroDirective::kBrowser, false, "a.d.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRoute r = run_route(c.name, c.d);
    EXPECT_EQ(r.local, c.local);
    EXPECT_EQ(r.run_name, c.run_name);
  }
}

}  // namespace
// Widths as a monospaced font gives them: one unit per character (not per byte).
float char_count(std::string_view s) {
  float n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and add nothing, so the two bytes of "é" count
  // as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1.0f : 0.0f;
  return n;
}

// A line may fill the width exactly: "'!CAPTURE_STALLS'" has 17 characters and fits in 17. The
// path row breaks after "/root/" because "/root/.config/" needs 14 units and only 12 are there. At
// width 0 a line still takes one character, as otherwise the wrapping could not advance.
TEST(PanelRules, WrappingBreaksAtBlanksAndKeepsNamesWhole) {
  struct Case {
    const char* what;
    const char* text;
    float width;
    std::vector<std::string> lines;
  } cases[] = {
      {"a file name stays whole", "see settings.json now", 14, {"see", "settings.json", "now"}},
      {"quoted run variables stay whole",
       "'!CAPTURE_FPS', '!CAPTURE_STALLS'",
       17,
       {"'!CAPTURE_FPS',", "'!CAPTURE_STALLS'"}},
      {"a sentence ends on its dot", "One. Two three.", 9, {"One. Two", "three."}},
      {"text that fits is one line", "\u25B6  Play here", 20, {"\u25B6  Play here"}},
      {"own line breaks are kept", "a b\n\nc", 10, {"a b", "", "c"}},
      {"an indent stays, the blanks at a break go",
       "  indented text  and more",
       10,
       {"  indented", "text  and", "more"}},
      {"a path wider than the line breaks after its slashes",
       "/root/.config/Qelvane RPA/log.txt",
       12,
       {"/root/", ".config/", "Qelvane", "RPA/log.txt"}},
      {"a word wider than the line breaks where it must", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"never inside a character",
       "\u00e9\u00e9\u00e9\u00e9\u00e9",
       2,
       {"\u00e9\u00e9", "\u00e9\u00e9", "\u00e9"}},
      {"trailing blanks go", "a   ", 10, {"a"}},
      {"an empty text is one empty line", "", 10, {""}},
      {"no room at all still shows every character", "ab c", 0, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wrap_at_blanks(c.text, c.width, char_count), c.lines);
  }
}

}  // namespace qel::shell
