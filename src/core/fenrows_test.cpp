#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "core/pageerr/errors.h"
#include "core/hubtest.h"
#include "json/codec.h"
#include "store/errors.h"

namespace keplo::core {
namespace {

using ::testing::ElementsAre;

// A hub whose session service answers views with the badge kinds the test
// sets.
class FenrowsTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    fakes_.sessions->onView = [this](const Context&, const store::Session& s) -> Result<contract::SessionView> {
      return viewOf(s.ID, s.Agent);
    };
    fakes_.sessions->onGet = [this](const Context&, std::string_view id) -> Result<contract::SessionView> {
      return viewOf(std::string(id), "claude");
    };
    Start();
  }
  contract::SessionView viewOf(const std::string& id, const std::string& agent) {
    std::lock_guard lock(badgesMu_);
    contract::SessionView v;
    v.id = id;
    v.agent = agent;
    v.status = "working";
    v.badge.kind = badges_.contains(id) ? badges_[id] : "running";
    return v;
  }
  void SetBadge(const std::string& id, const std::string& kind) {
    std::lock_guard lock(badgesMu_);
    badges_[id] = kind;
  }
  // A stored session (claude:<native>) that is a member of the fenrow.
  std::string AddSession(const std::string& native, const std::string& fenrow, const std::string& status = "working") {
    std::string id = "claude:" + native;
    EXPECT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = id,
                                                                 .Agent = "claude",
                                                                 .NativeID = native,
                                                                 .Origin = "managed",
                                                                 .Status = status}));
    EXPECT_OK(st().Items.Assign(ctx(), store::kItemSession, id, fenrow));
    return id;
  }
  std::string AddTerminal(const std::string& fenrow) {
    if (project_.empty()) {
      Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = dir_.Join("proj"), .Source = "manual"});
      EXPECT_OK(p);
      project_ = p->ID;
    }
    Result<store::Terminal> t = st().Terminals.Create(ctx(), {.ProjectID = project_, .Shell = "bash"});
    EXPECT_OK(t);
    EXPECT_OK(st().Items.Assign(ctx(), store::kItemTerminal, t->ID, fenrow));
    return t->ID;
  }
  std::string Create(const std::string& name) {
    Result<store::Fenrow> f = st().Fenrows.Create(ctx(), name, "group-1");
    EXPECT_OK(f);
    return f ? f->ID : "";
  }
  // The views the page would list.
  std::vector<contract::FenrowView> Views() {
    Result<contract::FenrowViews> v = core_->ListFenrows();
    EXPECT_OK(v);
    return v ? v->items() : std::vector<contract::FenrowView>{};
  }
  contract::FenrowView View(const std::string& id) {
    for (const contract::FenrowView& v : Views()) {
      if (v.id == id) return v;
    }
    ADD_FAILURE() << "no view " << id;
    return {};
  }
  std::vector<std::string> ItemIDs(const std::string& fenrow) {
    std::vector<std::string> out;
    for (const contract::ItemRef& r : View(fenrow).items) out.push_back(r.type + ":" + r.id);
    return out;
  }
  // The events since the last Clear, as "name id" (the payload's id).
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& [name, data] : em_->Events()) {
      auto v = json::FromJson<contract::FenrowRemoved>(data);  // every payload here has an id
      out.push_back(name + " " + (v ? v->id : "?"));
    }
    return out;
  }

  std::mutex badgesMu_;
  std::map<std::string, std::string> badges_;
  std::string project_;
};

TEST_F(FenrowsTest, TheFirstViewIsTheDefaultFenrow) {
  // The start's refresh announced the default fenrow once.
  EXPECT_THAT(Sent(), ElementsAre("fenrow:update ungrouped"));
  std::string want =
      R"([{"id":"ungrouped","name":"Ungrouped","color":"neutral","position":0,"isDefault":true,"items":[],)"
      R"("counts":{"running":0,"waiting":0,"done":0,"idle":0,"error":0},"hasInstructions":false,)"
      R"("ownWorktree":null,"accounts":{}}])";
  EXPECT_EQ(Call("ListFenrows"), want);
  EXPECT_EQ(em_->Events()[0].second, want.substr(1, want.size() - 2));
  // Listing emits nothing.
  em_->Clear();
  Call("ListFenrows");
  EXPECT_TRUE(em_->Events().empty());
}

TEST_F(FenrowsTest, RefreshEmitsOnlyChanges) {
  std::string a = Create("A");
  std::string b = Create("B");
  std::string s1 = AddSession("s1", a);
  std::string s2 = AddSession("s2", a);
  em_->Clear();
  core_->fenrowService().refresh(ctx());
  EXPECT_THAT(Sent(), ElementsAre("fenrow:update " + a, "fenrow:update " + b));
  // Nothing changed: nothing sent.
  em_->Clear();
  core_->fenrowService().refresh(ctx());
  EXPECT_TRUE(em_->Events().empty());
  // One badge from running to waiting: one update of that fenrow.
  SetBadge(s2, "waiting");
  core_->fenrowService().refresh(ctx());
  ASSERT_THAT(Sent(), ElementsAre("fenrow:update " + a));
  auto v = json::FromJson<contract::FenrowView>(em_->Events()[0].second);
  ASSERT_OK(v);
  EXPECT_EQ(v->counts.running, 1);
  EXPECT_EQ(v->counts.waiting, 1);
  // The menu-bar state got the whole list every time.
  EXPECT_EQ(fakes_.log->Count("parts.traySetFenrows"), 4);
  (void)s1;
}

TEST_F(FenrowsTest, BadgesInstructionsAndAccounts) {
  std::string a = Create("A");
  std::string s1 = AddSession("s1", a);
  std::string s2 = AddSession("s2", a);
  std::string s3 = AddSession("s3", a);
  std::string s4 = AddSession("s4", a);
  std::string t1 = AddTerminal(a);
  SetBadge(s1, "done");
  SetBadge(s2, "error");
  SetBadge(s3, "idle");
  SetBadge(s4, "sleeping");  // counted nowhere
  ASSERT_OK(st().Accounts.SetFenrowAccount(ctx(), a, "claude", "work"));
  ASSERT_OK(st().Accounts.SetFenrowAccount(ctx(), a, "copilot", "other"));  // not shown
  std::string instructions = path::Join(core_->root(), "fenrows", a, "instructions.md");
  ASSERT_OK(MkdirAll(path::Dir(instructions), 0700));
  ASSERT_OK(WriteFileAtomic(instructions, " \n\t", 0600));
  contract::FenrowView v = View(a);
  EXPECT_EQ(json::ToJson(v.counts), R"({"running":0,"waiting":0,"done":1,"idle":1,"error":1})");
  EXPECT_THAT(ItemIDs(a), ElementsAre("session:" + s1, "session:" + s2, "session:" + s3, "session:" + s4,
                                      "terminal:" + t1));
  EXPECT_FALSE(v.hasInstructions);  // only white space
  EXPECT_EQ(json::ToJson(v.accounts), R"({"claude":"work"})");
  EXPECT_EQ(v.ownWorktree, true);
  ASSERT_OK(WriteFileAtomic(instructions, "# Rules\n", 0600));
  EXPECT_TRUE(View(a).hasInstructions);
}

TEST_F(FenrowsTest, WithoutTheServicesViewTheStoredRowCounts) {
  // No refresh runs meanwhile (nothing kicks the worker), so the script can
  // change here.
  fakes_.sessions->onView = [](const Context&, const store::Session&) -> Result<contract::SessionView> {
    return Fail(Error::New("sessions: not following it"));
  };
  std::string a = Create("A");
  AddSession("w", a, "working");
  AddSession("p", a, "pending");
  AddSession("c", a, "closed");
  EXPECT_EQ(json::ToJson(View(a).counts), R"({"running":1,"waiting":1,"done":0,"idle":1,"error":0})");
}

TEST_F(FenrowsTest, DefaultFenrowNameFollowsTheLanguage) {
  em_->Clear();
  core_->uiLanguage().set("cs");
  core_->fenrowService().refresh(ctx());
  ASSERT_THAT(Sent(), ElementsAre("fenrow:update ungrouped"));
  EXPECT_EQ(View("ungrouped").name, "Nezařazené");
  // A renamed default fenrow keeps its name in every language.
  ASSERT_EQ(Call("RenameFenrow", R"(["ungrouped","Inbox"])"), "null");
  EXPECT_EQ(View("ungrouped").name, "Inbox");
}

TEST_F(FenrowsTest, StoreFailureEmitsNothing) {
  std::string a = Create("A");
  core_->fenrowService().refresh(ctx());
  em_->Clear();
  int tray = fakes_.log->Count("parts.traySetFenrows");
  ASSERT_OK(st().Fenrows.Rename(ctx(), a, "A2"));
  ASSERT_OK(st().w().Exec(ctx(), "ALTER TABLE fenrow_items RENAME TO fenrow_items_away"));
  core_->fenrowService().refresh(ctx());
  EXPECT_TRUE(em_->Events().empty());
  EXPECT_TRUE(Logged("core: fenrows: "));
  EXPECT_EQ(fakes_.log->Count("parts.traySetFenrows"), tray);
  EXPECT_THAT(Call("ListFenrows"), ::testing::StartsWith("error: internal: "));
  // A refresh whose context has ended logs nothing.
  ClearLines();
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  core_->fenrowService().refresh(ended);
  EXPECT_FALSE(Logged("core: fenrows: "));
  // The next good refresh catches up.
  ASSERT_OK(st().w().Exec(ctx(), "ALTER TABLE fenrow_items_away RENAME TO fenrow_items"));
  core_->fenrowService().refresh(ctx());
  EXPECT_THAT(Sent(), ElementsAre("fenrow:update " + a));
}

TEST_F(FenrowsTest, RacingRefreshesEmitEachChangeOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Create("F" + std::to_string(i)));
  em_->Clear();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { core_->fenrowService().refresh(ctx()); });
  for (std::thread& t : threads) t.join();
  std::map<std::string, int> count;
  for (const std::string& e : Sent()) count[e]++;
  EXPECT_EQ(count.size(), ids.size());
  for (const std::string& id : ids) EXPECT_EQ(count["fenrow:update " + id], 1) << id;
}

TEST_F(FenrowsTest, CreateRenameRecolorAndTheirRefusals) {
  em_->Clear();
  std::string created = Call("CreateFenrow", R"(["  Backend  ","group-12"])");
  auto v = json::FromJson<contract::FenrowView>(created);
  ASSERT_OK(v);
  EXPECT_EQ(v->name, "Backend");
  EXPECT_EQ(v->position, 1);
  EXPECT_EQ(v->ownWorktree, true);
  EXPECT_THAT(Sent(), ElementsAre("fenrow:update " + v->id));
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"CreateFenrow", R"(["   ","neutral"])",
       "error: invalid_argument: store: invalid argument: fenrow name must be 1-100 characters"},
      {"CreateFenrow", "[\"" + std::string(101, 'x') + "\",\"neutral\"]",
       "error: invalid_argument: store: invalid argument: fenrow name must be 1-100 characters"},
      {"CreateFenrow", R"(["x","group-13"])", R"(error: invalid_argument: store: invalid argument: color "group-13")"},
      {"CreateFenrow", R"(["x","red"])", R"(error: invalid_argument: store: invalid argument: color "red")"},
      {"RecolorFenrow", "[\"" + v->id + R"(","#ABCDEF"])",
       R"(error: invalid_argument: store: invalid argument: color "#ABCDEF")"},
      {"RenameFenrow", R"(["nope","x"])", "error: not_found: store: not found"},
      {"SetFenrowWorktree", R"(["nope",true])", "error: not_found: store: not found"},
  };
  em_->Clear();
  for (const Case& c : cases) EXPECT_EQ(Call(c.method, c.params), c.want) << c.method << c.params;
  EXPECT_TRUE(em_->Events().empty());
  EXPECT_EQ(fakes_.log->Count("sync.Changed"), 0);
  // Accepted changes refresh the views.
  EXPECT_EQ(Call("RecolorFenrow", "[\"" + v->id + R"(","#abcdef"])"), "null");
  EXPECT_EQ(Call("SetFenrowWorktree", "[\"" + v->id + R"(",false])"), "null");
  EXPECT_EQ(View(v->id).color, "#abcdef");
  EXPECT_EQ(View(v->id).ownWorktree, false);
  EXPECT_THAT(Sent(), ElementsAre("fenrow:update " + v->id, "fenrow:update " + v->id));
}

TEST_F(FenrowsTest, ChangesAreMarkedForSync) {
  fakes_.sync->onhasSync = [] { return true; };
  std::string id = json::FromJson<contract::FenrowView>(Call("CreateFenrow", R"(["A","neutral"])"))->id;
  Call("RenameFenrow", "[\"" + id + R"(","B"])");
  Call("ReorderFenrows", "[[\"" + id + R"(","ungrouped"]])");
  EXPECT_EQ(fakes_.log->Count("sync.Changed"), 3);
  // Moving a member changes no sync state.
  std::string s = AddSession("s", "ungrouped");
  Call("MoveItem", R"([{"type":"session","id":")" + s + "\"},\"" + id + "\",0]");
  EXPECT_EQ(fakes_.log->Count("sync.Changed"), 3);
}

TEST_F(FenrowsTest, InstructionsThroughThePageCalls) {
  fakes_.sync->onhasSync = [] { return true; };
  std::string a = Create("A");
  std::string s = AddSession("s", a, "closed");
  core_->fenrowService().refresh(ctx());
  em_->Clear();
  ASSERT_EQ(Call("SetFenrowInstructions", "[\"" + a + R"(","  Be brief.\n"])"), "null");
  // The flag changed, then the member session is sent again; sync hears of
  // "rules".
  EXPECT_THAT(Sent(), ElementsAre("fenrow:update " + a, "session:update " + s));
  EXPECT_TRUE(View(a).hasInstructions);
  EXPECT_EQ(fakes_.log->Count("sync.Changed"), 1);
  EXPECT_EQ(Call("GetFenrowInstructions", "[\"" + a + "\"]"), R"("  Be brief.\n")");
  EXPECT_THAT(Call("GetFenrowInstructions", R"(["nope"])"), ::testing::StartsWith("error: not_found: "));
  // A session that ended is skipped; the preview estimates the whole text.
  EXPECT_EQ(Call("SendFenrowInstructions", "[\"" + a + "\",[\"" + s + "\",\"" + s + "\"],\"\"]"),
            R"([{"sessionId":")" + s + R"(","result":"skipped","reason":"ended"}])");
  EXPECT_EQ(Call("PlanFenrowInstructionsSend", "[\"" + a + "\",[\"" + s + "\"]]"),
            R"({"fenrowId":")" + a +
                R"(","full":"Fenrow instructions changed. The current instructions:\n\n  Be brief.","fullTokens":17,)"
                R"("instructionsTokens":3,"sessions":[{"sessionId":")" +
                s + R"(","changes":"","changesTokens":17,"changed":0,"added":0,"removed":0}]})");
  EXPECT_EQ(Call("SendFenrowInstructions", "[\"" + a + R"(",[],"all"])"),
            R"(error: invalid_argument: send mode "all")");
}

TEST_F(FenrowsTest, DeleteFenrow) {
  EXPECT_EQ(Call("DeleteFenrow", R"(["ungrouped"])"),
            "error: conflict: store: the default fenrow cannot be deleted");
  EXPECT_EQ(Call("DeleteFenrow", R"(["nope"])"), "error: not_found: store: not found");
  std::string s0 = AddSession("s0", "ungrouped");
  std::string last = Create("Last");
  std::string s1 = AddSession("s1", last);
  std::string t1 = AddTerminal(last);
  std::string s2 = AddSession("s2", last);
  std::string folder = path::Join(core_->root(), "fenrows", last);
  ASSERT_OK(MkdirAll(folder, 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(folder, "instructions.md"), "x", 0600));
  core_->fenrowService().refresh(ctx());
  em_->Clear();
  ASSERT_EQ(Call("DeleteFenrow", "[\"" + last + "\"]"), "null");
  // The default fenrow's update, the removal, then each former session.
  EXPECT_THAT(Sent(), ElementsAre("fenrow:update ungrouped", "fenrow:remove " + last, "session:update " + s1,
                                  "session:update " + s2));
  EXPECT_THAT(ItemIDs("ungrouped"), ElementsAre("session:" + s0, "session:" + s1, "terminal:" + t1, "session:" + s2));
  EXPECT_FALSE(Stat(folder));
  EXPECT_EQ(fakes_.log->Count("tasks.moveFenrowTasks"), 1);
}

TEST_F(FenrowsTest, ReorderAndMove) {
  std::string a = Create("A");
  std::string b = Create("B");
  ASSERT_OK(st().Fenrows.Archive(ctx(), b, {}));
  struct Case {
    std::string params, want;
  } refused[] = {
      {"[[\"" + a + "\"]]", "error: invalid_argument: store: invalid argument: reorder needs all 2 fenrows, got 1"},
      {"[[\"" + a + "\",\"" + a + "\"]]",
       "error: invalid_argument: store: invalid argument: reorder: unknown or repeated fenrow \"" + a + "\""},
      {"[[\"" + a + "\",\"" + b + "\"]]",
       "error: invalid_argument: store: invalid argument: reorder: unknown or repeated fenrow \"" + b + "\""},
  };
  for (const Case& c : refused) EXPECT_EQ(Call("ReorderFenrows", c.params), c.want) << c.params;
  EXPECT_EQ(View(a).position, 1);
  EXPECT_EQ(Call("ReorderFenrows", "[[\"" + a + "\",\"ungrouped\"]]"), "null");
  EXPECT_EQ(View(a).position, 0);
  EXPECT_EQ(View("ungrouped").position, 1);

  std::string s = AddSession("s", "ungrouped");
  std::string t = AddSession("t", "ungrouped");
  EXPECT_EQ(Call("MoveItem", R"([{"type":"task","id":"x"},"ungrouped",0])"),
            R"(error: invalid_argument: item type "task")");
  EXPECT_EQ(Call("MoveItem", R"([{"type":"session","id":")" + s + R"("},"ungrouped",-1])"),
            "error: invalid_argument: position -1");
  EXPECT_EQ(Call("MoveItem", R"([{"type":"terminal","id":"none"},"ungrouped",0])"),
            "error: not_found: store: not found");
  em_->Clear();
  EXPECT_EQ(Call("MoveItem", R"([{"type":"session","id":")" + t + "\"},\"" + a + "\",5]"), "null");
  EXPECT_THAT(ItemIDs(a), ElementsAre("session:" + t));
  EXPECT_THAT(Sent(), ElementsAre("fenrow:update " + a, "fenrow:update ungrouped", "session:update " + t));
}

TEST_F(FenrowsTest, Layouts) {
  std::string a = Create("A");
  std::string fresh = R"({"version":2,"dock":null,"overflow":false,"minimized":[],"windowOverflow":{}})";
  EXPECT_EQ(Call("GetLayout", "[\"" + a + "\"]"), fresh);
  EXPECT_EQ(Call("GetLayout", R"(["nope"])"), "error: not_found: store: not found");
  // The dock is kept as the page sent it; missing lists and maps are filled.
  std::string dock = R"({"grid": {"root": [1, 2.50, "x"]}, "panels": {}})";
  em_->Clear();
  EXPECT_EQ(Call("SaveLayout", "[\"" + a + R"(",{"version":2,"dock":)" + dock + R"(,"overflow":true}])"), "null");
  EXPECT_EQ(Call("GetLayout", "[\"" + a + "\"]"),
            R"({"version":2,"dock":{"grid":{"root":[1,2.50,"x"]},"panels":{}},"overflow":true,"minimized":[],"windowOverflow":{}})");
  EXPECT_TRUE(em_->Events().empty());  // saving a layout emits nothing
  struct Case {
    std::string layout, want;
  } refused[] = {
      {R"({"version":2,"dock":[1]})", "error: invalid_argument: layout dock is not an object or null"},
      {R"({"version":2,"dock":"x"})", "error: invalid_argument: layout dock is not an object or null"},
      {R"({"version":2,"dock":7})", "error: invalid_argument: layout dock is not an object or null"},
      {R"({"version":1,"dock":null})", "error: invalid_argument: store: invalid argument: layout version 1"},
      {R"({"version":3,"dock":null})", "error: invalid_argument: store: invalid argument: layout version 3"},
      {R"({"version":2,"dock":null,"minimized":[""]})",
       "error: invalid_argument: store: invalid argument: layout minimized has an empty window ID"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Call("SaveLayout", "[\"" + a + "\"," + c.layout + "]"), c.want) << c.layout;
  }
  EXPECT_EQ(Call("SaveLayout", R"(["nope",{"version":2}])"), "error: not_found: store: not found");
}

TEST_F(FenrowsTest, DropWindowsFromLayout) {
  std::string a = Create("A");
  std::string dock = R"({"grid":{"root":{"type":"branch","data":[)"
                     R"({"type":"leaf","size":40,"data":{"id":"1","views":["session:x"]}},)"
                     R"({"type":"leaf","size":60,"data":{"id":"2","views":["terminal:t"]}}]}},)"
                     R"("panels":{"session:x":{},"terminal:t":{}}})";
  std::string rest = R"(,"overflow":true,"minimized":["session:x","diff:y"],"windowOverflow":{"session:x":true}})";
  ASSERT_EQ(Call("SaveLayout", "[\"" + a + R"(",{"version":2,"dock":)" + dock + rest + "]"), "null");
  std::vector<std::string> ids = {"session:x"};
  em_->Clear();
  core_->fenrowService().dropWindowsFromLayout(a, ids);
  EXPECT_EQ(Call("GetLayout", "[\"" + a + "\"]"),
            R"({"version":2,"dock":{"grid":{"root":{"data":[)"
            R"({"data":{"id":"2","views":["terminal:t"]},"size":100,"type":"leaf"}],"type":"branch"}},)"
            R"("panels":{"terminal:t":{}}},"overflow":true,"minimized":["diff:y"],"windowOverflow":{}})");
  // An unknown fenrow is left alone without a word to the caller.
  core_->fenrowService().dropWindowsFromLayout("nope", ids);
  EXPECT_TRUE(em_->Events().empty());
}

TEST_F(FenrowsTest, FenrowExists) {
  std::string a = Create("A");
  ASSERT_OK(st().Fenrows.Archive(ctx(), a, {}));
  EXPECT_OK(core_->fenrowService().exists(ctx(), ""));
  EXPECT_OK(core_->fenrowService().exists(ctx(), a));  // archived counts
  Error err = core_->fenrowService().exists(ctx(), "gone");
  EXPECT_EQ(err.message(), R"(not_found: fenrow "gone")");
  EXPECT_EQ(errCode(err), "not_found");
  // The folder of an id unfit for a folder name.
  EXPECT_EQ(core_->fenrowService().dir("../x").error().message(), R"(invalid_argument: fenrow id "../x")");
  EXPECT_EQ(core_->fenrowService().dir("a..b").error().message(), R"(invalid_argument: fenrow id "a..b")");
  EXPECT_OK(core_->fenrowService().dir("ungrouped"));
}

}  // namespace
}  // namespace keplo::core
