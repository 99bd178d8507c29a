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

#include "base/files.h"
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

}  // namespace
}  // namespace keplo::core::fenrows
