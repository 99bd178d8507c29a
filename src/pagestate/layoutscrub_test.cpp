#include "pagestate/layoutscrub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing.h"
#include "json/codec.h"
#include "store/fenrowlayouts.h"
#include "store/teststore.h"

namespace keplo::pagestate {
namespace {

using Json = nlohmann::json;

Json leaf(const std::string& id, std::vector<std::string> views, double size, const std::string& active = "") {
  Json data = {{"id", id}, {"views", views}};
  if (!active.empty()) data["activeView"] = active;
  return {{"type", "leaf"}, {"size", size}, {"data", data}};
}
Json branch(std::vector<Json> children, double size = 100) {
  return {{"type", "branch"}, {"size", size}, {"data", children}};
}

// Scrubs a dock given as JSON and returns it (or the input when unchanged).
Json scrub(const Json& dock, std::vector<std::string> ids, bool* changed = nullptr) {
  Json d = dock;
  bool c = scrubDock(d, ids);
  if (changed) *changed = c;
  return d;
}

TEST(LayoutScrub, NothingToDrop) {
  Json dock = {{"grid", {{"root", branch({leaf("1", {"session:a"}, 50), leaf("2", {"session:b"}, 50)})}}},
               {"panels", {{"session:a", {}}, {"session:b", {}}}}};
  bool changed = true;
  EXPECT_EQ(scrub(dock, {"session:zz", "session:"}, &changed), dock);
  EXPECT_FALSE(changed);
}

TEST(LayoutScrub, EmptiedLeafGivesItsSizeToANeighbour) {
  struct Case {
    const char* name;
    Json root;
    std::vector<std::string> ids;
    Json want;
  };
  const std::vector<Case> cases = {
      {"middle leaf to the one before",
       branch({leaf("1", {"a"}, 30), leaf("2", {"b"}, 20), leaf("3", {"c"}, 50)}),
       {"b"},
       branch({leaf("1", {"a"}, 50), leaf("3", {"c"}, 50)})},
      {"first leaf to the one after",
       branch({leaf("1", {"a"}, 30), leaf("2", {"b"}, 20), leaf("3", {"c"}, 50)}),
       {"a"},
       branch({leaf("2", {"b"}, 50), leaf("3", {"c"}, 50)})},
      {"two first leaves held for the next",
       branch({leaf("1", {"a"}, 30), leaf("2", {"b"}, 20), leaf("3", {"c"}, 50)}),
       {"a", "b"},
       branch({leaf("3", {"c"}, 100)})},
      {"a leaf that keeps a view stays",
       branch({leaf("1", {"a", "x"}, 30), leaf("2", {"b"}, 70)}),
       {"a"},
       branch({leaf("1", {"x"}, 30), leaf("2", {"b"}, 70)})},
      {"emptied branch dropped by its parent",
       branch({leaf("1", {"a"}, 40), branch({leaf("2", {"b"}, 10), leaf("3", {"c"}, 10)}, 60)}),
       {"b", "c"},
       branch({leaf("1", {"a"}, 100)})},
  };
  for (const Case& c : cases) {
    Json dock = {{"grid", {{"root", c.root}}}};
    bool changed = false;
    Json got = scrub(dock, c.ids, &changed);
    EXPECT_TRUE(changed) << c.name;
    EXPECT_EQ(got["grid"]["root"], c.want) << c.name << "\n" << got.dump();
  }
}

TEST(LayoutScrub, SizesAreNumbersOnly) {
  // A size that is no number is neither given nor grown; non-node children stay.
  Json root = {{"type", "branch"},
               {"data",
                {Json{{"type", "leaf"}, {"size", "big"}, {"data", {{"views", {"a"}}}}}, Json(7),
                 Json{{"type", "leaf"}, {"size", 5}, {"data", {{"views", {"b"}}}}}}}};
  Json dock = {{"grid", {{"root", root}}}};
  Json got = scrub(dock, {"a"});
  Json want = {{"type", "branch"},
               {"data", {Json(7), Json{{"type", "leaf"}, {"size", 5}, {"data", {{"views", {"b"}}}}}}}};
  EXPECT_EQ(got["grid"]["root"], want) << got.dump();
}

TEST(LayoutScrub, ActiveViewAndMaximisedLeaf) {
  Json root = branch({leaf("L1", {"a"}, 20), branch({leaf("L2", {"b", "c"}, 50, "b"), leaf("L3", {"d"}, 50)}, 80)});
  Json dock = {{"grid", {{"root", root}, {"maximizedNode", {{"location", {1, 0.9}}}}}}, {"activeGroup", "L2"}};
  Json got = scrub(dock, {"a", "b"});
  // L1 went: the branch is now child 0, and the maximised L2 sits at [0, 0].
  EXPECT_EQ(got["grid"]["maximizedNode"], (Json{{"location", {0, 0}}})) << got.dump();
  EXPECT_EQ(got["grid"]["root"]["data"][0]["data"][0]["data"]["activeView"], "c");
  EXPECT_EQ(got["activeGroup"], "L2");

  // The maximised leaf itself goes: maximizedNode is deleted.
  Json gone = scrub(dock, {"b", "c"});
  EXPECT_FALSE(gone["grid"].contains("maximizedNode")) << gone.dump();
  EXPECT_EQ(gone["activeGroup"], "L2");

  // A location that does not lead to a leaf gives no id: deleted on change.
  Json broken = dock;
  broken["grid"]["maximizedNode"]["location"] = {5};
  EXPECT_FALSE(scrub(broken, {"a"})["grid"].contains("maximizedNode"));

  // The whole grid empties: maximizedNode and activeGroup go.
  Json empty = scrub(dock, {"a", "b", "c", "d"});
  EXPECT_EQ(empty["grid"]["root"]["data"], Json::array());
  EXPECT_FALSE(empty["grid"].contains("maximizedNode"));
  EXPECT_FALSE(empty.contains("activeGroup"));
}

TEST(LayoutScrub, PanelsClosedWindowsAndPlaces) {
  Json dock = {{"panels", {{"a", {{"id", "a"}}}, {"b", {{"id", "b"}}}}},
               {"closedWindows", {"a", 3, "c"}},
               {"places", {{"a", {{"x", 1}}}}},
               {"theme", "kept"}};
  bool changed = false;
  Json got = scrub(dock, {"a"}, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(got, (Json{{"panels", {{"b", {{"id", "b"}}}}}, {"closedWindows", {3, "c"}}, {"theme", "kept"}}));
  Json last = scrub(Json{{"closedWindows", {"c"}}, {"places", Json::object()}}, {"c"}, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(last, Json::object());
}

TEST(LayoutScrub, WholeLayout) {
  Layout l;
  l.version = 2;
  l.overflow = true;
  l.minimized = {"session:a", "terminal:t", "session:b"};
  l.windowOverflow = {{"session:a", true}, {"terminal:t", false}};
  l.dock = *keplo::json::RawJson::Make("null");
  const std::vector<std::string> ids = {"session:a"};
  Scrubbed s = scrubLayout(l, ids);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.layout.minimized, (keplo::json::List<std::string>{"terminal:t", "session:b"}));
  EXPECT_EQ(s.layout.windowOverflow, (keplo::json::Map<std::string, bool>{{"terminal:t", false}}));
  EXPECT_EQ(s.layout.dock.text(), "null");
  EXPECT_TRUE(s.layout.overflow);
  EXPECT_EQ(s.layout.version, 2);

  // A dock that is no object is left alone; the rest is still scrubbed.
  l.dock = *keplo::json::RawJson::Make("[1]");
  s = scrubLayout(l, ids);
  EXPECT_EQ(s.layout.dock.text(), "[1]");
  EXPECT_TRUE(s.changed);

  Layout untouched;
  untouched.minimized = keplo::json::List<std::string>::Empty();
  untouched.dock = *keplo::json::RawJson::Make(R"({"panels":{"x":{}}})");
  EXPECT_FALSE(scrubLayout(untouched, ids).changed);
}

using DropWindowsTest = store::testing::StoreFixture;

TEST_F(DropWindowsTest, SavesTheScrubbedLayoutUnderTheLock) {
  auto f = st().Fenrows.Create(ctx(), "work", "neutral");
  ASSERT_OK(f);
  const std::string doc =
      R"({"version":2,"dock":{"grid":{"root":{"type":"branch","data":[{"type":"leaf","size":40,"data":{"id":"1","views":["session:a"]}},{"type":"leaf","size":60,"data":{"id":"2","views":["session:b"]}}]}},"panels":{"session:a":{},"session:b":{}}},"overflow":false,"minimized":["session:a"],"windowOverflow":{}})";
  ASSERT_OK(st().FenrowLayouts.SaveLayout(ctx(), f->ID, doc));

  std::mutex lock;
  int observed = 0;
  std::vector<std::string> lines;
  LayoutScrubDeps deps{&st().FenrowLayouts, &lock,
                       [&] {
                         EXPECT_FALSE(lock.try_lock());  // held throughout
                         ++observed;
                       },
                       [&](std::string_view l) { lines.emplace_back(l); }};
  const std::vector<std::string> ids = {"session:a"};
  DropWindowsFromLayout(ctx(), deps, f->ID, ids);
  EXPECT_EQ(observed, 1);
  EXPECT_TRUE(lines.empty());
  auto got = st().FenrowLayouts.GetLayout(ctx(), f->ID);
  ASSERT_OK(got);
  Json saved = Json::parse(*got);
  EXPECT_EQ(saved["minimized"], Json::array());
  EXPECT_EQ(saved["dock"]["panels"], (Json{{"session:b", Json::object()}}));
  EXPECT_EQ(saved["dock"]["grid"]["root"]["data"],
            (Json{{{"type", "leaf"}, {"size", 100}, {"data", {{"id", "2"}, {"views", {"session:b"}}}}}}));

  // A second drop finds nothing and writes nothing; an unknown fenrow is silent.
  DropWindowsFromLayout(ctx(), deps, f->ID, ids);
  DropWindowsFromLayout(ctx(), deps, "no-such-fenrow", ids);
  EXPECT_EQ(observed, 1);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace keplo::pagestate
