#include "core/tasks/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/errors.h"
#include "json/codec.h"
#include "store/fenrows.h"
#include "store/teststore.h"

namespace keplo::core::tasks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "image bytes";

// The real clock, with a hook run once at the next reading: the moment
// between a call's first read of a task and its write.
class HookClock final : public Clock {
 public:
  Time Now() const override {
    if (auto h = std::exchange(hook, {})) h();
    return RealClock::Shared()->Now();
  }
  SteadyTime Steady() const override { return RealClock::Shared()->Steady(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) const override {
    return RealClock::Shared()->AfterFunc(d, std::move(fn));
  }
  Error Sleep(const Context& ctx, Duration d) const override { return RealClock::Shared()->Sleep(ctx, d); }
  mutable std::function<void()> hook;
};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    ASSERT_OK(root_);
    Result<store::Fenrow> d = db_->Fenrows.Default(ctx_);
    ASSERT_OK(d);
    defaultFenrow_ = d->ID;
    Result<store::Fenrow> other = db_->Fenrows.Create(ctx_, "Second", "neutral");
    ASSERT_OK(other);
    otherFenrow_ = other->ID;
    engine_ = std::make_unique<Engine>(ctx_, EngineJobs{}, LogFunc());
    board_ = std::make_unique<Board>(neighbours(db_.get()), *engine_);
  }

  BoardNeighbours neighbours(store::Store* st) {
    auto invalid = [](std::string d) { return contract::Coded(contract::code::kInvalidArgument, std::move(d)); };
    return BoardNeighbours{
        .store = st,
        .root = root_.path(),
        .log = [this](std::string_view l) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(l);
        },
        .clock = clock_,
        .emit = [this](std::string_view name, const contract::Payload& p) {
          std::lock_guard lock(mu_);
          events_.emplace_back(std::string(name), p.Json());
        },
        .agent = [invalid](std::string_view a) -> Result<std::string> {
          if (a == "claude") return std::string("claude");
          return Fail(invalid(Sprintf("unknown agent %q", a)));
        },
        .controls = [invalid](std::string_view, const std::optional<std::string>& effort,
                              const std::optional<std::string>& mode) -> Result<std::pair<std::string, std::string>> {
          if (effort && !effort->empty() && *effort != "high") {
            return Fail(invalid(Sprintf("Claude Code takes no effort %q", *effort)));
          }
          if (mode && !mode->empty() && *mode != "plan") {
            return Fail(invalid(Sprintf("Claude Code has no permission mode %q", *mode)));
          }
          return std::pair{effort.value_or(""), mode.value_or("")};
        },
        .project = [](const Context&, std::string_view id) -> Error {
          if (id == "p1") return {};
          return contract::Coded(contract::code::kNotFound, Sprintf("project %q", id));
        },
        .fenrowExists = [st](const Context& ctx, std::string_view id) -> Error {
          if (id.empty()) return {};
          Result<store::Fenrow> f = st->Fenrows.Get(ctx, id);
          if (f) return {};
          return contract::Coded(contract::code::kNotFound, Sprintf("fenrow %q", id));
        },
        .taskIsolation = [] { return std::string("worktree"); },
        .worktreeOpen = [](std::string_view) { return false; },
        .deleted = {},
    };
  }

  contract::TaskInput input(std::string title) {
    return contract::TaskInput{.projectId = "p1", .title = std::move(title), .agent = "claude"};
  }
  contract::TaskView create(std::string title, std::string fenrow = "") {
    contract::TaskInput in = input(std::move(title));
    in.fenrowId = std::move(fenrow);
    Result<contract::TaskView> v = board_->save(ctx_, in);
    EXPECT_OK(v);
    return v ? *v : contract::TaskView{};
  }
  void setStatus(const std::string& id, std::string status) {
    ASSERT_OK(db_->Tasks.Update(ctx_, id, [&](store::Task& t) -> Error {
      t.Status = status;
      return {};
    }));
  }
  std::string errorOf(const Error& err) { return err ? err.message() : "ok"; }
  template <class T>
  std::string errorOf(const Result<T>& r) {
    return r ? "ok" : r.error().message();
  }
  std::vector<std::string> eventNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  Result<contract::TaskView> attach(const std::string& id, std::string name = "shot.png") {
    return board_->addAttachment(ctx_, id, name, "image/png", Base64Encode(kPNG, Base64::kStd));
  }

  Context ctx_;
  store::testing::TestStore db_;
  ScopedTempDir root_{"keplo-tasks-"};
  std::shared_ptr<HookClock> clock_ = std::make_shared<HookClock>();
  std::string defaultFenrow_, otherFenrow_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Board> board_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> lines_;
};

TEST_F(BoardTest, SaveChecksTheFormInOrder) {
  const std::string ok200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC5\xBE";  // ž: two bytes each
    return s;
  }();
  struct Case {
    std::string name;
    std::function<void(contract::TaskInput&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank title", [](auto& in) { in.title = " \t\n\u00a0"; }, "invalid_argument: a task needs a title"},
      {"200 letters", [&](auto& in) { in.title = ok200; }, "ok"},
      {"201 letters", [&](auto& in) { in.title = ok200 + "\xC5\xBE"; },
       "invalid_argument: title longer than 200 characters"},
      {"body at the limit", [](auto& in) { in.bodyMd = std::string(65536, 'a'); }, "ok"},
      {"body over", [](auto& in) { in.bodyMd = std::string(65537, 'a'); }, "invalid_argument: body longer than 64 KB"},
      {"bad UTF-8", [](auto& in) { in.bodyMd = "a\xFF"; }, "invalid_argument: body is not text"},
      {"NUL", [](auto& in) { in.bodyMd = std::string("a\0b", 3); }, "invalid_argument: body is not text"},
      // The title is checked before the body.
      {"both", [](auto& in) { in.title = ""; in.bodyMd = "\xFF"; }, "invalid_argument: a task needs a title"},
      {"agent", [](auto& in) { in.agent = "nope"; }, "invalid_argument: unknown agent \"nope\""},
      {"project", [](auto& in) { in.projectId = "p9"; }, "not_found: project \"p9\""},
      {"fenrow", [](auto& in) { in.fenrowId = "f9"; }, "not_found: fenrow \"f9\""},
      {"model", [](auto& in) { in.model = "bad model"; }, "invalid_argument: model \"bad model\""},
      {"effort", [](auto& in) { in.effort = "max"; }, "invalid_argument: Claude Code takes no effort \"max\""},
      {"mode", [](auto& in) { in.mode = "yolo"; }, "invalid_argument: Claude Code has no permission mode \"yolo\""},
      {"isolation", [](auto& in) { in.isolation = "docker"; }, "invalid_argument: isolation \"docker\""},
      {"unknown id", [](auto& in) { in.id = "0b5c1a52-6f61-4d38-9a57-1e8a52f1c9a1"; },
       "not_found: task \"0b5c1a52-6f61-4d38-9a57-1e8a52f1c9a1\""},
  };
  for (const Case& c : cases) {
    contract::TaskInput in = input("A task");
    c.edit(in);
    EXPECT_EQ(errorOf(board_->save(ctx_, in)), c.want) << c.name;
  }
}

TEST_F(BoardTest, NewTaskRecordAndView) {
  contract::TaskInput in = input("  Fix \t the\n\n  login\u00a0page ");
  in.draft = true;
  in.model = "";
  in.effort = "high";
  Result<contract::TaskView> v = board_->save(ctx_, in);
  ASSERT_OK(v);
  EXPECT_EQ(v->title, "Fix the login page");
  EXPECT_EQ(v->status, "draft");
  EXPECT_EQ(v->kind, "note");
  EXPECT_EQ(v->fenrowId, defaultFenrow_);
  EXPECT_EQ(v->isolation, "worktree");
  EXPECT_TRUE(isTaskID(v->id));
  EXPECT_THAT(eventNames(), ElementsAre("task:update"));

  std::string json = json::ToJson(*v);
  for (const char* want : {R"("model":null)", R"("effort":"high")", R"("mode":null)", R"("attachments":[])",
                           R"("sessionIds":[])", R"("sessionId":null)", R"("startedAt":null)", R"("source":null)",
                           R"("result":null)", R"("actions":["markReady","cancel"])", R"("canStart":true)",
                           R"("startRule":"manual")", R"("summary":"By hand")"}) {
    EXPECT_THAT(json, HasSubstr(want));
  }
  // Times: UTC with three fraction digits.
  ASSERT_EQ(v->createdAt.size(), 24u);
  EXPECT_EQ(v->createdAt[19], '.');
  EXPECT_EQ(v->createdAt.back(), 'Z');
}

TEST_F(BoardTest, ActionsFollowTheStatus) {
  struct Row {
    std::string status;
    std::vector<std::string> actions;
    bool canStart;
  };
  const std::vector<Row> rows = {
      {"draft", {"markReady", "cancel"}, true},   {"ready", {"markDraft", "cancel"}, true},
      {"queued", {"markDraft", "cancel"}, true},  {"starting", {}, false},
      {"running", {}, false},                     {"review", {"markDone", "cancel"}, false},
      {"failed", {"markDone", "cancel"}, true},   {"done", {"reopen"}, false},
      {"cancelled", {"reopen"}, false},
  };
  for (const Row& r : rows) {
    store::Task t{.ID = "x", .Status = r.status};
    contract::TaskView v = board_->view(t);
    EXPECT_EQ(v.actions.items(), r.actions) << r.status;
    EXPECT_EQ(v.canStart, r.canStart) << r.status;
  }
}

TEST_F(BoardTest, MalformedIdsAreNotFoundWithoutAStoreRead) {
  // A board without a store: any read would crash the test.
  Board bare(neighbours(nullptr), *engine_);
  for (const char* id : {"", "task-1", "0B5C1A52-6F61-4D38-9A57-1E8A52F1C9A1", "0b5c1a526f614d389a571e8a52f1c9a1"}) {
    EXPECT_EQ(errorOf(bare.get(ctx_, id)), Sprintf("not_found: task %q", id));
    EXPECT_EQ(errorOf(bare.remove(ctx_, id)), Sprintf("not_found: task %q", id));
  }
}

TEST_F(BoardTest, EditOfARunningTaskChangesOnlyTheTitle) {
  contract::TaskView v = create("Old title");
  setStatus(v.id, "running");
  contract::TaskInput in = input("New title");
  in.id = v.id;
  in.bodyMd = "new body";
  in.fenrowId = otherFenrow_;
  in.agent = "nope";  // not even checked
  Result<contract::TaskView> got = board_->save(ctx_, in);
  ASSERT_OK(got);
  EXPECT_EQ(got->title, "New title");
  EXPECT_EQ(got->bodyMd, "");
  EXPECT_EQ(got->fenrowId, defaultFenrow_);
  EXPECT_EQ(got->agent, "claude");
}

TEST_F(BoardTest, EditKeepsOnlyTheListedAttachments) {
  contract::TaskView v = create("With images");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Result<contract::TaskView> a = attach(v.id, "C:\\shots\\shot" + std::to_string(i) + ".png");
    ASSERT_OK(a);
    ids.push_back(a->attachments.back().id);
  }
  Result<contract::TaskView> full = board_->get(ctx_, v.id);
  ASSERT_OK(full);
  EXPECT_EQ(full->attachments[0].name, "shot0.png");
  const std::string dir = board_->taskDir(v.id);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(full->attachments[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto setOverride = [&] {
    ASSERT_OK(db_->Tasks.Update(ctx_, v.id, [](store::Task& t) -> Error {
      t.PromptOverride = "edited prompt";
      return {};
    }));
  };
  // Reordering, with an unknown and a repeated id, keeps the override.
  setOverride();
  contract::TaskInput in = input("With images");
  in.id = v.id;
  in.keepAttachments = json::List<std::string>{ids[2], "nope", ids[0], ids[2], ids[1]};
  Result<contract::TaskView> r = board_->save(ctx_, in);
  ASSERT_OK(r);
  std::vector<std::string> order;
  for (const auto& a : r->attachments) order.push_back(a.id);
  EXPECT_THAT(order, ElementsAre(ids[2], ids[0], ids[1]));
  EXPECT_TRUE(r->promptEdited);

  // Dropping one deletes its file and clears the override.
  in.keepAttachments = json::List<std::string>{ids[0], ids[1]};
  r = board_->save(ctx_, in);
  ASSERT_OK(r);
  EXPECT_EQ(r->attachments.size(), 2u);
  EXPECT_FALSE(r->promptEdited);
  EXPECT_FALSE(std::filesystem::exists(path::Join(dir, ids[2])));

  // Absent keeps none.
  setOverride();
  in.keepAttachments = json::List<std::string>();
  r = board_->save(ctx_, in);
  ASSERT_OK(r);
  EXPECT_THAT(r->attachments.items(), IsEmpty());
  EXPECT_FALSE(r->promptEdited);
  EXPECT_FALSE(std::filesystem::exists(path::Join(dir, ids[0])));
}

TEST_F(BoardTest, EditWithAnotherFenrowMovesTheTaskToItsEnd) {
  contract::TaskView a = create("A");
  create("B", otherFenrow_);
  create("C", otherFenrow_);
  contract::TaskInput in = input("A");
  in.id = a.id;
  in.fenrowId = otherFenrow_;
  Result<contract::TaskView> r = board_->save(ctx_, in);
  ASSERT_OK(r);
  EXPECT_EQ(r->fenrowId, otherFenrow_);
  EXPECT_EQ(r->position, 2);

  // An empty fenrow id is the default fenrow: back to its end.
  in.fenrowId = "";
  r = board_->save(ctx_, in);
  ASSERT_OK(r);
  EXPECT_EQ(r->fenrowId, defaultFenrow_);
}

TEST_F(BoardTest, TheEleventhImageIsRefused) {
  contract::TaskView v = create("Images");
  for (int i = 0; i < 10; ++i) ASSERT_OK(attach(v.id));
  EXPECT_EQ(errorOf(attach(v.id)), "invalid_argument: a task keeps at most 10 images");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(board_->taskDir(v.id)), {}), 10);

  contract::TaskView w = create("Bad images");
  EXPECT_EQ(errorOf(board_->addAttachment(ctx_, w.id, "a.txt", "text/plain", "aGk=")),
            "invalid_argument: type \"text/plain\" is not an accepted image (png, jpeg, gif, webp)");
  EXPECT_EQ(errorOf(board_->addAttachment(ctx_, w.id, "a.png", "image/png", "%%%")),
            "invalid_argument: dataB64 is not base64");
  EXPECT_EQ(errorOf(board_->addAttachment(ctx_, w.id, "a.png", "image/png", "")),
            "invalid_argument: attachment is empty");
  EXPECT_EQ(errorOf(board_->addAttachment(ctx_, w.id, "a.png", " Image/JPG ", Base64Encode(kPNG, Base64::kStd))),
            "invalid_argument: declared image/jpeg but the bytes are image/png");
  setStatus(w.id, "starting");
  EXPECT_EQ(errorOf(attach(w.id)), Sprintf("conflict: task %s is running", w.id));
}

TEST_F(BoardTest, AnImageForATaskThatStartedMeanwhileIsRefusedAndItsFileRemoved) {
  contract::TaskView v = create("Race");
  // Between the first read and the write the task starts.
  clock_->hook = [&] { setStatus(v.id, "running"); };
  EXPECT_EQ(errorOf(attach(v.id)), Sprintf("conflict: task %s is running", v.id));
  std::error_code ec;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(board_->taskDir(v.id), ec), {}), 0);
  Result<store::Task> t = db_->Tasks.Get(ctx_, v.id);
  ASSERT_OK(t);
  EXPECT_THAT(t->Attachments, IsEmpty());
}

TEST_F(BoardTest, MoveRenumbersAndEmitsEachRewrittenTask) {
  contract::TaskView a = create("A"), b = create("B"), c = create("C");
  contract::TaskView x = create("X", otherFenrow_);
  auto order = [&](const std::string& fenrow) {
    std::vector<std::string> out;
    Result<std::vector<store::Task>> l = db_->Tasks.ListByFenrow(ctx_, fenrow);
    EXPECT_OK(l);
    for (const store::Task& t : *l) out.push_back(t.Title + std::to_string(t.Position));
    return out;
  };
  clearEvents();
  Result<contract::TaskView> r = board_->move(ctx_, c.id, defaultFenrow_, -5);
  ASSERT_OK(r);
  EXPECT_EQ(r->position, 0);
  EXPECT_THAT(order(defaultFenrow_), ElementsAre("C0", "A1", "B2"));
  EXPECT_THAT(eventNames(), ElementsAre("task:update", "task:update", "task:update"));

  clearEvents();
  r = board_->move(ctx_, a.id, otherFenrow_, 99);
  ASSERT_OK(r);
  EXPECT_THAT(order(defaultFenrow_), ElementsAre("C0", "B1"));
  EXPECT_THAT(order(otherFenrow_), ElementsAre("X0", "A1"));
  EXPECT_EQ(eventNames().size(), 4u);
  EXPECT_EQ(errorOf(board_->move(ctx_, b.id, "f9", 0)), "not_found: fenrow \"f9\"");
  (void)x;
}

TEST_F(BoardTest, DeleteRefusesAnActiveTaskAndTakesTheRestWithIt) {
  contract::TaskView v = create("Review me");
  ASSERT_OK(attach(v.id));
  setStatus(v.id, "running");
  EXPECT_EQ(errorOf(board_->remove(ctx_, v.id)), Sprintf("conflict: task %s is running; stop its session first", v.id));

  setStatus(v.id, "review");
  db_.exec("INSERT INTO task_results (task_id, result_json, updated_at) VALUES (?, '{}', '2026-01-01')", v.id);
  engine_->follow(v.id, "tile-1", "s1");
  clearEvents();
  ASSERT_OK(board_->remove(ctx_, v.id));
  EXPECT_FALSE(std::filesystem::exists(board_->taskDir(v.id)));
  EXPECT_EQ(db_.count("SELECT count(*) FROM task_results WHERE task_id = ?", v.id), 0);
  EXPECT_FALSE(engine_->ownsTile("tile-1"));
  EXPECT_FALSE(engine_->ownsSession("s1"));
  std::lock_guard lock(mu_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "task:remove");
  EXPECT_EQ(events_[0].second, R"({"id":")" + v.id + R"("})");
}

TEST_F(BoardTest, ClearTileLeavesANewerTileInPlace) {
  contract::TaskView v = create("Tiles");
  ASSERT_OK(db_->Tasks.Update(ctx_, v.id, [](store::Task& t) -> Error {
    t.TileID = "tile-2";
    return {};
  }));
  clearEvents();
  board_->clearTile(ctx_, v.id, "tile-1");
  EXPECT_EQ(db_->Tasks.Get(ctx_, v.id)->TileID, "tile-2");
  board_->clearTile(ctx_, v.id, "tile-2");
  EXPECT_EQ(db_->Tasks.Get(ctx_, v.id)->TileID, "");
  EXPECT_THAT(eventNames(), ElementsAre("task:update", "task:update"));
  board_->clearTile(ctx_, "0b5c1a52-6f61-4d38-9a57-1e8a52f1c9a1", "tile-2");  // gone: ignored
}

TEST_F(BoardTest, RecoveryRepairsTheTasksOfThePreviousRun) {
  std::map<std::string, std::string> ids;
  for (const char* s : {"draft", "ready", "queued", "starting", "running", "review", "done", "failed", "cancelled"}) {
    contract::TaskView v = create(s);
    ids[s] = v.id;
    ASSERT_OK(db_->Tasks.Update(ctx_, v.id, [&](store::Task& t) -> Error {
      t.Status = s;
      t.TileID = "tile-" + std::string(s);
      t.SessionIDs = {"old-" + std::string(s), "last-" + std::string(s)};
      return {};
    }));
  }
  clearEvents();
  board_->recover(ctx_);
  EXPECT_THAT(eventNames(), IsEmpty());
  for (const auto& [was, id] : ids) {
    Result<store::Task> t = db_->Tasks.Get(ctx_, id);
    ASSERT_OK(t);
    EXPECT_EQ(t->TileID, "") << was;
    if (was == "starting") {
      EXPECT_EQ(t->Status, "failed");
      EXPECT_EQ(t->Reason, "Keplo quit before the agent began work.");
      EXPECT_FALSE(t->EndedAt.IsZero());
    } else if (was == "running") {
      EXPECT_EQ(t->Status, "review");
      EXPECT_EQ(t->Reason, "Keplo quit while the agent worked. Check its changes.");
      EXPECT_FALSE(t->EndedAt.IsZero());
    } else {
      EXPECT_EQ(t->Status, was);
      EXPECT_TRUE(t->EndedAt.IsZero()) << was;
    }
  }
  // Tasks in review follow their last session again, without a tile.
  EXPECT_TRUE(engine_->ownsSession("last-running"));
  EXPECT_TRUE(engine_->ownsSession("last-review"));
  EXPECT_FALSE(engine_->ownsSession("old-review"));
  EXPECT_FALSE(engine_->ownsSession("last-starting"));
  EXPECT_FALSE(engine_->ownsTile("tile-review"));
}

}  // namespace
}  // namespace keplo::core::tasks
