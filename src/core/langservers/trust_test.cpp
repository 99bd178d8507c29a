#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/errors.h"
#include "core/langservers/scope.h"
#include "core/langservers/service.h"
#include "store/teststore.h"
#include "worktrees/gitfixture.h"

namespace keplo::core::langservers {
namespace {

using namespace std::chrono_literals;
using worktrees::testing::HermeticEnv;
using worktrees::testing::Sh;

template <class F>
bool TrustEventually(F pred) {
  for (int i = 0; i < 4000 && !pred(); i++) std::this_thread::sleep_for(5ms);
  return pred();
}

// A project folder "proj" (a git repository) holding:
//   vendor/lib           a nested repository, itself holding deep/inner (another)
//   a, b                 two nested repositories, plain (a plain folder), src (no .git)
//   wt                   a linked worktree of proj's own repository
// and beside it proj-wt, another linked worktree of proj; "other" is a second
// project. The hub's real store holds the projects; the service's manager
// runs the stand-in server for the test entries "code" (runs project code)
// and "plain" (does not).
class TrustFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char* real = ::realpath(tmp_.path().c_str(), nullptr);
    root_ = real;
    std::free(real);
    env_ = HermeticEnv(root_ + "/home");
    ASSERT_OK(MkdirAll(root_ + "/home", 0700));
    proj_ = root_ + "/proj";
    Sh(root_,
       "mkdir -p proj other && cd proj && git init -q -b main && echo x > f && git add f && git commit -qm init\n"
       "mkdir -p vendor/lib a b plain src\n"
       "git -C vendor/lib init -q && mkdir -p vendor/lib/deep/inner && git -C vendor/lib/deep/inner init -q\n"
       "git -C a init -q && git -C b init -q\n"
       "git worktree add -q wt -b wt && git worktree add -q ../proj-wt -b side\n"
       "cd ../other && git init -q\n",
       env_);
    auto main = st_->Projects.Upsert(ctx_, {.Path = proj_, .DisplayName = "", .Source = std::string(store::kSourceManual)});
    ASSERT_OK(main);
    projID_ = main->ID;
    auto wt = st_->Projects.Upsert(
        ctx_, {.Path = root_ + "/proj-wt", .DisplayName = "", .Source = std::string(store::kSourceDiscovered)});
    ASSERT_OK(wt);
    ASSERT_EQ(wt->WorktreeOf, projID_);
    auto o = st_->Projects.Upsert(ctx_, {.Path = root_ + "/other", .DisplayName = "", .Source = std::string(store::kSourceManual)});
    ASSERT_OK(o);
    otherID_ = o->ID;

    auto reg = std::make_shared<lsp::Registry>();
    for (const char* id : {"code", "plain"}) {
      lsp::Server s;
      s.ID = id;
      s.Name = id;
      s.Version = "1";
      s.Source = "download";
      s.RunsProjectCode = std::string(id) == "code";
      reg->Servers.push_back(s);
    }
    ASSERT_OK(MkdirAll(root_ + "/data/lsp", 0700));
    ASSERT_OK(WriteFileAtomic(root_ + "/data/lsp/state.json",
                              R"({"servers":{"code":{"custom":")" KEPLO_FAKE_LSP R"("},"plain":{"custom":")" KEPLO_FAKE_LSP
                              R"("}}})",
                              0600));
    TrustStore trust = StoreTrust(st_->Projects);
    auto folderTrust = trust.folderLspTrust;
    trust.folderLspTrust = [this, folderTrust](const Context& ctx, std::string_view folder) {
      if (passBeforeFail_ >= 0 && passBeforeFail_-- == 0) {
        return Result<std::pair<std::string, std::string>>(Fail(Errorf("store: disk I/O error")));
      }
      return folderTrust(ctx, folder);
    };
    svc_ = std::make_unique<Service>(Neighbours{
        .dataDir = root_ + "/data",
        .log = [this](std::string_view l) {
          std::lock_guard lock(mu_);
          logs_.emplace_back(l);
        },
        .env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; },
        .lookPath = {},
        .emit = [this](std::string_view name, const contract::Payload& p) {
          if (name != "lsp:message") return;
          std::lock_guard lock(mu_);
          messages_.push_back(p.Json());
        },
        .ctx = ctx_,
        .project = [this](const Context& ctx, std::string_view id) -> Result<store::Project> {
          auto p = st_->Projects.Get(ctx, id);
          if (!p) return Fail(contract::Coded(contract::code::kNotFound, Sprintf("project %q", id)));
          return p;
        },
        .trust = trust,
        .detect = {},
        .registry = reg,
    });
  }
  void TearDown() override { svc_.reset(); }

  // Opens a channel of server id at root; returns its id.
  std::string Open(const std::string& root, const std::string& id) {
    auto o = svc_->manager().OpenWith(root, id, lsp::Config{.Trusted = true});
    EXPECT_TRUE(o.has_value()) << o.error().message();
    return o ? o->ChannelID : "";
  }
  bool Restarted(const std::string& channel) {
    std::lock_guard lock(mu_);
    for (const auto& m : messages_) {
      if (m == R"({"channelId":")" + channel + R"(","closed":true,"reason":"restarted"})") return true;
    }
    return false;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int LogsWith(std::string_view prefix) {
    int n = 0;
    for (const auto& l : Logs()) n += l.starts_with(prefix);
    return n;
  }
  ProjectLspTrust Scope(const std::string& path) {
    auto v = svc_->GetLspTrustScope(projID_, path);
    EXPECT_TRUE(v.has_value()) << path << ": " << v.error().message();
    return v ? *v : ProjectLspTrust{};
  }

  ScopedTempDir tmp_{"langservers-trust-"};
  store::testing::TestStore st_;
  Context ctx_ = Background();
  std::string root_, proj_, projID_, otherID_;
  std::vector<std::string> env_;
  std::unique_ptr<Service> svc_;
  std::atomic<int> passBeforeFail_{-1};  // reads that pass before one fails; -1: none fails
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> messages_;
};

TEST_F(TrustFixture, ScopesOfPathsOnRealRepositories) {
  struct Case {
    std::string path;
    std::string scope;
  };
  for (const Case& c : std::vector<Case>{
           {"vendor/lib/src/a.php", "vendor/lib"},
           {"/vendor/lib/", "vendor/lib"},
           {"vendor/lib/deep/inner/x.go", "vendor/lib/deep/inner"},
           {"vendor/lib/missing/deeper/f.c", "vendor/lib"},  // nearest existing scope
           {"vendor/x.c", ""},
           {"wt/f", ""},  // the project's own linked worktree is no scope
           {"src/main.c", ""},
           {"", ""},
           {".", ""},
           {"a/../b/x", "b"},
       }) {
    EXPECT_EQ(lspScope(proj_, c.path), std::optional<std::string>(c.scope)) << c.path;
  }
  EXPECT_EQ(lspScope(proj_, "../proj-wt/f"), std::nullopt);
  EXPECT_EQ(lspScope(proj_, "a/../../x"), std::nullopt);
  EXPECT_EQ(outerScopes(proj_, "vendor/lib/deep/inner"), std::vector<std::string>{"vendor/lib"});
  EXPECT_EQ(mainRepoOf(proj_ + "/wt/sub"), proj_);
  EXPECT_EQ(foreignChildren(proj_, proj_), proj_ + "/a\n" + proj_ + "/b");
  EXPECT_EQ(foreignChildren(proj_, proj_ + "/vendor"), proj_ + "/vendor/lib");
  EXPECT_EQ(foreignChildren(proj_, proj_ + "/nowhere"), "");

  auto out = svc_->GetLspTrustScope(projID_, "../proj-wt/f");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), R"(invalid_argument: "../proj-wt/f" is outside the project)");
  auto notNested = svc_->SetLspTrustScope(projID_, "src", "trusted");
  ASSERT_FALSE(notNested.has_value());
  EXPECT_EQ(notNested.error().message(), R"(invalid_argument: "src" is no repository nested in the project)");
  auto badTrust = svc_->SetLspTrustScope(projID_, "vendor/lib", "maybe");
  ASSERT_FALSE(badTrust.has_value());
  EXPECT_EQ(badTrust.error().message(), R"(invalid_argument: language server trust "maybe")");
  auto unknown = svc_->GetLspTrustScope("nope", "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), R"(not_found: project "nope")");
}

TEST_F(TrustFixture, NestedScopesAreNeverTrustedMoreThanWhatEnclosesThem) {
  ASSERT_OK(svc_->SetProjectLspTrust(projID_, "trusted"));
  ProjectLspTrust lib = Scope("vendor/lib/src/a.php");
  EXPECT_EQ(lib.scope, "vendor/lib");
  EXPECT_EQ(lib.trust, "unknown");
  EXPECT_EQ(lib.outerTrust, "trusted");
  EXPECT_EQ(lib.displayName, "lib");
  EXPECT_EQ(lib.projectId, projID_);

  auto set = svc_->SetLspTrustScope(projID_, "vendor/lib/", "trusted");
  ASSERT_OK(set);
  EXPECT_EQ(set->trust, "trusted");
  EXPECT_EQ(set->scope, "vendor/lib");
  EXPECT_EQ(LogsWith("lsp: project " + projID_ + ": language server trust of vendor/lib: trusted (runs as trusted)"),
            1);
  ASSERT_OK(svc_->SetLspTrustScope(projID_, "vendor/lib/deep/inner", "trusted"));
  EXPECT_EQ(Scope("vendor/lib/deep/inner/x").trust, "trusted");

  // The project untrusted: everything inside reads untrusted, whatever its own answer.
  ASSERT_OK(svc_->SetLspTrustScope(projID_, "/", "untrusted"));
  EXPECT_EQ(svc_->GetProjectLspTrust(projID_)->trust, "untrusted");
  lib = Scope("vendor/lib/x");
  EXPECT_EQ(lib.trust, "untrusted");
  EXPECT_EQ(lib.outerTrust, "untrusted");
  // Two levels deep: the middle one untrusted inside a trusted project.
  ASSERT_OK(svc_->SetProjectLspTrust(projID_, "trusted"));
  ASSERT_OK(svc_->SetLspTrustScope(projID_, "vendor/lib", "untrusted"));
  ProjectLspTrust inner = Scope("vendor/lib/deep/inner/x");
  EXPECT_EQ(inner.trust, "untrusted");
  EXPECT_EQ(inner.outerTrust, "untrusted");
  // The project's own view.
  ProjectLspTrust own = Scope("wt/f");
  EXPECT_EQ(own.scope, "");
  EXPECT_EQ(own.trust, "trusted");
  EXPECT_EQ(own.outerTrust, "trusted");
  EXPECT_EQ(own.displayName, "proj");
}

TEST_F(TrustFixture, AChangeRestartsOnlyProjectCodeServersOfTheProjectAndItsWorktrees) {
  ASSERT_OK(svc_->SetProjectLspTrust(projID_, "trusted"));
  std::string codeProj = Open(proj_, "code");
  std::string codeLib = Open(proj_ + "/vendor/lib", "code");
  std::string codeWt = Open(root_ + "/proj-wt", "code");
  std::string plainProj = Open(proj_, "plain");
  std::string codeOther = Open(root_ + "/other", "code");
  int before = LogsWith("lsp: project ");

  // The same value: no log, no restart.
  ASSERT_OK(svc_->SetProjectLspTrust(projID_, "trusted"));
  EXPECT_EQ(LogsWith("lsp: project "), before);

  auto v = svc_->SetProjectLspTrust(projID_, "untrusted");
  ASSERT_OK(v);
  EXPECT_EQ(v->trust, "untrusted");
  EXPECT_EQ(LogsWith("lsp: project " + projID_ + ": language server trust untrusted"), 1);
  EXPECT_TRUE(Restarted(codeProj));
  EXPECT_TRUE(Restarted(codeLib));
  EXPECT_TRUE(Restarted(codeWt));
  EXPECT_FALSE(Restarted(plainProj));
  EXPECT_FALSE(Restarted(codeOther));

  // A nested scope's change restarts the servers under that scope only.
  std::string again = Open(proj_, "code");
  std::string lib = Open(proj_ + "/vendor/lib", "code");
  ASSERT_OK(svc_->SetProjectLspTrust(projID_, "trusted"));
  std::string again2 = Open(proj_, "code");
  std::string lib2 = Open(proj_ + "/vendor/lib", "code");
  auto nested = svc_->SetLspTrustScope(projID_, "vendor/lib", "trusted");
  ASSERT_OK(nested);
  EXPECT_TRUE(Restarted(lib2));
  EXPECT_FALSE(Restarted(again2));
  // Setting what the scope already reads changes no effective trust.
  std::string lib3 = Open(proj_ + "/vendor/lib", "code");
  ASSERT_OK(svc_->SetLspTrustScope(projID_, "vendor/lib", "trusted"));
  EXPECT_FALSE(Restarted(lib3));
}

TEST_F(TrustFixture, AFailingReReadKeepsTheWriteAndRestartsNothing) {
  ASSERT_OK(svc_->SetProjectLspTrust(projID_, "trusted"));
  std::string lib = Open(proj_ + "/vendor/lib", "code");
  passBeforeFail_ = 1;  // the read before the write passes, the re-read fails
  auto v = svc_->SetLspTrustScope(projID_, "vendor/lib", "trusted");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "internal: store: disk I/O error");
  auto stored = st_->Projects.FolderLspTrust(ctx_, proj_ + "/vendor/lib");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->first, "trusted");
  EXPECT_FALSE(Restarted(lib));
  EXPECT_EQ(Scope("vendor/lib").trust, "trusted");
}

TEST_F(TrustFixture, TheTrustAskedAgainCallbackRestartsTheProjectCodeServers) {
  ASSERT_OK(svc_->SetProjectLspTrust(projID_, "trusted"));
  Sh(proj_, "git worktree add -q ../proj-wt2 -b third\n", env_);
  // The folder answered "untrusted" before it became a project; linking it to
  // the trusted project asks again.
  ASSERT_OK(st_->Projects.SetFolderLspTrust(ctx_, root_ + "/proj-wt2", "untrusted"));
  std::string code = Open(proj_, "code");
  std::string plain = Open(proj_, "plain");
  auto wt = st_->Projects.Upsert(
      ctx_, {.Path = root_ + "/proj-wt2", .DisplayName = "", .Source = std::string(store::kSourceDiscovered)});
  ASSERT_OK(wt);
  EXPECT_EQ(LogsWith("lsp: project " + projID_ +
                     ": language server trust unknown (a worktree with another answer was linked)"),
            1);
  EXPECT_TRUE(Restarted(code));
  EXPECT_FALSE(Restarted(plain));
  EXPECT_EQ(svc_->GetProjectLspTrust(projID_)->trust, "unknown");
}

TEST_F(TrustFixture, AnOpenHoldingTheTrustLockSeesTheOldTrustUntilItEnds) {
  ASSERT_OK(svc_->SetProjectLspTrust(projID_, "trusted"));
  std::string code = Open(proj_, "code");
  std::thread writer;
  {
    auto open = svc_->readTrust();
    writer = std::thread([&] { ASSERT_OK(svc_->SetProjectLspTrust(projID_, "untrusted")); });
    ASSERT_TRUE(TrustEventually([&] { return svc_->trustLockForTest().waitingForTest().second == 1; }));
    // The writer waits: neither the store nor the servers changed.
    EXPECT_EQ(svc_->GetProjectLspTrust(projID_)->trust, "trusted");
    EXPECT_FALSE(Restarted(code));
  }
  writer.join();
  EXPECT_EQ(svc_->GetProjectLspTrust(projID_)->trust, "untrusted");
  EXPECT_TRUE(Restarted(code));
}

TEST(LangServersTrustLockTest, AWaitingWriterGoesBeforeNewReaders) {
  TrustLock mu;
  std::mutex orderMu;
  std::vector<std::string> order;
  auto note = [&](const char* s) {
    std::lock_guard l(orderMu);
    order.emplace_back(s);
  };
  mu.lock_shared();
  std::thread w([&] {
    mu.lock();
    note("writer");
    mu.unlock();
  });
  ASSERT_TRUE(TrustEventually([&] { return mu.waitingForTest().second == 1; }));
  std::thread r([&] {
    mu.lock_shared();
    note("reader");
    mu.unlock_shared();
  });
  ASSERT_TRUE(TrustEventually([&] { return mu.waitingForTest().first == 1; }));
  mu.unlock_shared();
  w.join();
  r.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(LangServersTrustRankTest, LowerTrust) {
  struct Case {
    std::string a, b, want;
  };
  for (const Case& c : std::vector<Case>{{"trusted", "unknown", "unknown"},
                                         {"unknown", "trusted", "unknown"},
                                         {"trusted", "untrusted", "untrusted"},
                                         {"odd", "trusted", "untrusted"},
                                         {"trusted", "", "untrusted"},
                                         {"trusted", "trusted", "trusted"}}) {
    EXPECT_EQ(lowerTrust(c.a, c.b), c.want) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace keplo::core::langservers
