// The fenrow service on its own: a real store in a temporary folder and
// neighbours that record what the service asks of them. The page calls
// through the whole hub are tested with the hub (core/fenrows_test.cpp).
#include "core/fenrows/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/errors.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core::fenrows {
namespace {

using ::testing::ElementsAre;

class FenrowServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .root = dir_.path(),
        .ctx = ctx_,
        .log = [this](std::string_view line) { asked_.push_back("log " + std::string(line)); },
        .language = [this] { return lang_; },
        .sessionView = [this](const Context&, const store::Session& s) -> Result<contract::SessionView> {
          if (!live_) return Fail(Error::New("not following it"));
          contract::SessionView v;
          v.id = s.ID;
          v.badge.kind = "waiting";
          return v;
        },
        .session = [](const Context&, std::string_view id) -> Result<contract::SessionView> {
          contract::SessionView v;
          v.id = std::string(id);
          return v;
        },
        .capabilities = [this](std::string_view agent) {
          asked_.push_back("capabilities " + std::string(agent));
          return agents::Capabilities{};
        },
        .emit =
            [this](std::string_view name, const contract::Payload& p) {
              auto v = json::FromJson<contract::FenrowRemoved>(p.Json());  // every payload here has an id
              asked_.push_back(std::string(name) + " " + (v ? v->id : "?"));
            },
        .traySetFenrows = [this](const std::vector<contract::FenrowView>& v) {
          asked_.push_back("tray " + std::to_string(v.size()));
        },
        .syncChanged = [this](std::string_view kind) { asked_.push_back("sync " + std::string(kind)); },
        .moveFenrowTasks = [this](const Context&, std::string_view id) { asked_.push_back("tasks " + std::string(id)); },
        .pageError = [](const Error& err) { return contract::Coded("mapped", err.message()); },
    });
  }
  std::string AddSession(const std::string& native, const std::string& fenrow) {
    std::string id = "claude:" + native;
    EXPECT_OK(st_->Sessions.Upsert(ctx_, store::SessionRecord{.ID = id,
                                                              .Agent = "claude",
                                                              .NativeID = native,
                                                              .Origin = "managed",
                                                              .Status = "working"}));
    EXPECT_OK(st_->Items.Assign(ctx_, store::kItemSession, id, fenrow));
    return id;
  }
  // What the service asked of its neighbours since the last call.
  std::vector<std::string> Asked() { return std::exchange(asked_, {}); }

  ScopedTempDir dir_{"keplo-fenrow-service-"};
  Context ctx_ = Background();
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  std::vector<std::string> asked_;
  std::string lang_ = "en";
  bool live_ = true;
};

TEST_F(FenrowServiceTest, PageCallsReachTheirNeighboursInOrder) {
  Result<contract::FenrowView> a = svc_->CreateFenrow("A", "neutral");
  ASSERT_OK(a);
  // The first refresh announces every fenrow, then the menu bar and sync.
  EXPECT_THAT(Asked(), ElementsAre("fenrow:update ungrouped", "fenrow:update " + a->id, "tray 2", "sync fenrow"));
  std::string s = AddSession("s", a->id);
  ASSERT_OK(svc_->MoveItem(contract::ItemRef{.type = "session", .id = s}, "ungrouped", 0));
  // A move changes no sync state; the moved session is sent again. A's
  // view last sent had no member, as it has now: only the default's is sent.
  EXPECT_THAT(Asked(), ElementsAre("fenrow:update ungrouped", "tray 2", "session:update " + s));
  std::string folder = path::Join(dir_.path(), "fenrows", a->id);
  ASSERT_OK(MkdirAll(folder, 0700));
  ASSERT_OK(svc_->MoveItem(contract::ItemRef{.type = "session", .id = s}, a->id, 0));
  Asked();
  ASSERT_OK(svc_->DeleteFenrow(a->id));
  EXPECT_THAT(Asked(), ElementsAre("tasks " + a->id, "fenrow:update ungrouped", "fenrow:remove " + a->id, "tray 1",
                                   "sync fenrow", "session:update " + s));
  EXPECT_FALSE(Stat(folder));
}

TEST_F(FenrowServiceTest, TheNeighboursShapeTheViews) {
  Result<contract::FenrowView> a = svc_->CreateFenrow("A", "neutral");
  ASSERT_OK(a);
  AddSession("s", a->id);
  EXPECT_EQ(svc_->view(ctx_, *st_->Fenrows.Get(ctx_, a->id))->counts.waiting, 1);
  // Without a live view the stored row counts, with the agent's capabilities.
  live_ = false;
  Asked();
  EXPECT_EQ(svc_->view(ctx_, *st_->Fenrows.Get(ctx_, a->id))->counts.running, 1);
  EXPECT_THAT(Asked(), ElementsAre("capabilities claude"));
  // The default fenrow's name follows the language the hub reports.
  lang_ = "cs";
  EXPECT_EQ(svc_->view(ctx_, *st_->Fenrows.Get(ctx_, "ungrouped"))->name, "Nezařazené");
}

TEST_F(FenrowServiceTest, StoreErrorsGoThroughThePageMapping) {
  struct Case {
    std::string name;
    Error err;
    std::string want;
  } cases[] = {
      {"rename", svc_->RenameFenrow("nope", "x").error(), "mapped: store: not found"},
      {"layout", svc_->GetLayout("nope").error(), "mapped: store: not found"},
      // The service's own refusals are coded already.
      {"move", svc_->MoveItem(contract::ItemRef{.type = "task", .id = "x"}, "ungrouped", 0).error(),
       R"(invalid_argument: item type "task")"},
      {"exists", svc_->exists(ctx_, "gone"), R"(not_found: fenrow "gone")"},
      {"dir", svc_->dir("../x").error(), R"(invalid_argument: fenrow id "../x")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.name;
  EXPECT_TRUE(Asked().empty());
}


TEST_F(FenrowServiceTest, FolderIDsFollowTheFolderRules) {
  const std::string max(128, 'a');
  EXPECT_OK(svc_->dir(max));
  EXPECT_OK(svc_->dir("A1._-b"));
  for (const std::string& id : {std::string("a..b"), std::string("-a"), std::string(129, 'a'), std::string(""),
                                std::string("a/b"), std::string(".a")}) {
    Result<std::string> d = svc_->dir(id);
    ASSERT_FALSE(d) << id;
    EXPECT_EQ(d.error().message(), "invalid_argument: fenrow id " + Quote(id));
    EXPECT_EQ(svc_->appliedPath(id, hashText("x")), "") << id;
  }
}

TEST_F(FenrowServiceTest, InstructionsAreSavedExactlyAndReadBack) {
  Result<contract::FenrowView> a = svc_->CreateFenrow("A", "neutral");
  ASSERT_OK(a);
  const std::string s = AddSession("s", a->id);
  const std::string file = path::Join(dir_.path(), "fenrows", a->id, "instructions.md");
  Asked();
  struct Case {
    std::string name, text, err;
    bool stored;  // the file holds the text afterwards
  };
  const Case cases[] = {
      {"white space at both ends is kept", "\n  Be brief.\n\n", "", true},
      {"65536 bytes are saved", std::string(65535, 'x') + "\n", "", true},
      {"65537 bytes of anything are refused", std::string(65537, ' '),
       "invalid_argument: instructions longer than 65536 bytes", false},
      {"invalid UTF-8 is refused", "a\xff", "invalid_argument: instructions are not UTF-8", false},
      {"a blank text removes the file", " \n\t", "", false},
      {"a missing file is removed fine", "\n", "", false},
  };
  for (const Case& c : cases) {
    Result<void> r = svc_->SetFenrowInstructions(a->id, c.text);
    std::vector<std::string> asked = Asked();
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      EXPECT_TRUE(asked.empty()) << c.name;
      continue;
    }
    ASSERT_OK(r) << c.name;
    // Sync hears of "rules" and the member session is sent again, after the
    // views (a view whose flag did not change is not sent again).
    ASSERT_GE(asked.size(), 3u) << c.name;
    EXPECT_THAT(std::vector(asked.end() - 2, asked.end()), ElementsAre("sync rules", "session:update " + s)) << c.name;
    Result<std::string> got = svc_->GetFenrowInstructions(a->id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.stored ? c.text : "") << c.name;
    EXPECT_EQ(static_cast<bool>(Stat(file)), c.stored) << c.name;
    if (c.stored) {
      EXPECT_EQ(Stat(file)->perm, 0600u) << c.name;
    }
  }
  EXPECT_EQ(svc_->GetFenrowInstructions("nope").error().message(), "mapped: store: not found");
  EXPECT_EQ(svc_->SetFenrowInstructions("nope", "x").error().message(), "mapped: store: not found");
}

TEST_F(FenrowServiceTest, IrregularOrLongInstructionFiles) {
  Result<contract::FenrowView> a = svc_->CreateFenrow("A", "neutral");
  ASSERT_OK(a);
  const std::string folder = path::Join(dir_.path(), "fenrows", a->id);
  const std::string file = path::Join(folder, "instructions.md");
  ASSERT_OK(MkdirAll(folder, 0700));
  // A hand-made long file is read one byte past the write limit.
  ASSERT_OK(WriteFileAtomic(file, std::string(100000, 'y'), 0600));
  EXPECT_EQ(svc_->GetFenrowInstructions(a->id)->size(), 65537u);
  // A folder or a FIFO of that name is no instructions, and never blocks.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_OK(MkdirAll(file, 0700));
  EXPECT_EQ(*svc_->GetFenrowInstructions(a->id), "");
  EXPECT_FALSE(svc_->view(ctx_, *st_->Fenrows.Get(ctx_, a->id))->hasInstructions);
  ASSERT_EQ(::rmdir(file.c_str()), 0);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(*svc_->GetFenrowInstructions(a->id), "");
  Result<AppliedCopy> none = svc_->instructionsFor(a->id);
  ASSERT_OK(none);
  EXPECT_EQ(none->path, "");
}

TEST_F(FenrowServiceTest, AFailedSaveKeepsTheOldFileAndNoTemporary) {
  Result<contract::FenrowView> a = svc_->CreateFenrow("A", "neutral");
  ASSERT_OK(a);
  const std::string folder = path::Join(dir_.path(), "fenrows", a->id);
  // The rename cannot replace a folder that holds a file (whoever runs the
  // test): the write fails after its temporary file exists.
  const std::string blocker = path::Join(folder, "instructions.md");
  ASSERT_OK(MkdirAll(blocker, 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(blocker, "keep"), "old", 0600));
  Asked();
  Result<void> r = svc_->SetFenrowInstructions(a->id, "new");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("internal: write instructions: rename "));
  EXPECT_TRUE(Asked().empty()) << "nothing is refreshed after a failed save";
  EXPECT_EQ(*ReadFile(path::Join(blocker, "keep")), "old");
  Result<std::vector<DirEntry>> left = ReadDir(folder);
  ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u) << "no temporary file is left";
  EXPECT_EQ((*left)[0].name, "instructions.md");
}

TEST_F(FenrowServiceTest, AppliedCopiesOnePerTextCheckedByHash) {
  Result<contract::FenrowView> a = svc_->CreateFenrow("A", "neutral");
  ASSERT_OK(a);
  EXPECT_EQ(svc_->instructionsFor(a->id)->path, "") << "no instructions, no copy";
  ASSERT_OK(svc_->SetFenrowInstructions(a->id, "Use tabs.\n"));
  Result<AppliedCopy> first = svc_->instructionsFor(a->id);
  ASSERT_OK(first);
  const std::string hash = hashText("Use tabs.\n");
  EXPECT_EQ(first->hash, hash);
  EXPECT_EQ(hash, "2d812d6fdf8ecb4d6d131cf2d3f289294aa941e08ff5776bfab097cae4a099ac");
  EXPECT_EQ(first->path, path::Join(dir_.path(), "fenrows", a->id, "applied", hash.substr(0, 16) + ".md"));
  EXPECT_EQ(*ReadFile(first->path), "Use tabs.\n");
  // Delivered twice: still one copy.
  ASSERT_OK(svc_->instructionsFor(a->id));
  EXPECT_EQ(ReadDir(path::Join(dir_.path(), "fenrows", a->id, "applied"))->size(), 1u);
  EXPECT_EQ(svc_->appliedInstructions(a->id, hash), "Use tabs.\n");
  // A damaged copy is not trusted, and is written again before it is used.
  ASSERT_OK(WriteFileAtomic(first->path, "Use spaces.\n", 0600));
  EXPECT_EQ(svc_->appliedInstructions(a->id, hash), std::nullopt);
  ASSERT_OK(svc_->instructionsFor(a->id));
  EXPECT_EQ(*ReadFile(first->path), "Use tabs.\n");
  EXPECT_EQ(svc_->appliedInstructions(a->id, hash.substr(0, 15)), std::nullopt) << "a short hash names nothing";
  // Any text gets its copy; an empty fenrow id none.
  Result<std::string> joined = svc_->noteCopy(a->id, "Use tabs.\n\nextra\n");
  ASSERT_OK(joined);
  EXPECT_EQ(*ReadFile(*joined), "Use tabs.\n\nextra\n");
  EXPECT_EQ(*svc_->noteCopy("", "x"), "");
  // The folder goes with the fenrow.
  svc_->removeDir(a->id);
  EXPECT_FALSE(Stat(path::Join(dir_.path(), "fenrows", a->id)));
}

}  // namespace
}  // namespace keplo::core::fenrows
