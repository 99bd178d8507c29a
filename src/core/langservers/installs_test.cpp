// Installing and choosing servers through the service: Node.js first, the
// background install with its first progress, conflicts, removal during an
// install, the restarts a success causes, and the own or found program.
#include <nlohmann/json.hpp>

#include "core/langservers/langtest.h"
#include "lsp/npmfiles.h"

namespace keplo::core::langservers {
namespace {

using langtest::Eventually;
using langtest::PageErr;

class InstallsTest : public langtest::LangFixture {
 protected:
  // An npm server of the lock "shared" that runs on Node.js at least min.
  lsp::Server& NpmServer(std::string id, std::vector<std::string> languages, std::string min) {
    lsp::Server& s = Add(std::move(id), std::move(languages));
    s.Source = "npm";
    s.Requires = lsp::Requirement{.Runtime = "node", .Min = std::move(min)};
    s.Npm = lsp::NpmInstall{.Package = "pkg", .Lock = "shared", .Entry = "node_modules/pkg/cli.js", .Size = 50};
    return s;
  }

  // A stand-in node in bin/ that answers --version with version, and runs
  // "npm ci" (the npm script beside it) by waiting for the file "release"
  // and writing the entry; with the file "fail" it fails as npm does.
  void FakeNode(const std::string& version) {
    ASSERT_TRUE(MkdirAll(data_.Join("locks/shared"), 0755).has_value());
    ASSERT_TRUE(MkdirAll(data_.Join("lib/node_modules/npm/bin"), 0755).has_value());
    ASSERT_TRUE(MkdirAll(data_.Join("bin"), 0755).has_value());
    ASSERT_FALSE(WriteFileAtomic(data_.Join("locks/shared/package.json"), "{}", 0644));
    ASSERT_FALSE(WriteFileAtomic(data_.Join("locks/shared/package-lock.json"), "{}", 0644));
    ASSERT_FALSE(WriteFileAtomic(data_.Join("lib/node_modules/npm/bin/npm-cli.js"), "", 0644));
    const std::string ctl = data_.path();
    ASSERT_FALSE(WriteFileAtomic(data_.Join("bin/node"),
                                 "#!/bin/sh\n"
                                 "if [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n"
                                 "echo $$ > " + ctl + "/npm-pid\n"
                                 "if [ -f " + ctl + "/fail ]; then printf 'npm warn\\nnpm ERR! first\\nnpm ERR! last\\n' >&2; exit 1; fi\n"
                                 "while [ ! -f " + ctl + "/release ]; do sleep 0.02; done\n"
                                 "mkdir -p node_modules/pkg && echo run > node_modules/pkg/cli.js\n",
                                 0755));
    npm_ = lsp::DirNpmFiles(data_.Join("locks"));
    env_ = {"PATH=" + data_.Join("bin") + ":/usr/bin:/bin"};
  }

  nlohmann::json View(const Result<LanguageServerView>& v) {
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? nlohmann::json::parse(json::ToJson(*v)) : nlohmann::json();
  }
};

TEST_F(InstallsTest, NodeComesFirst) {
  NpmServer("dock", {"dockerfile"}, "20");
  NpmServer("yamlish", {"yaml"}, "22.13.0");
  Add("gopls", {"go"});
  Add("node", {}).Source = "node";
  ASSERT_TRUE(MkdirAll(data_.Join("old/bin"), 0755).has_value());
  ASSERT_FALSE(WriteFileAtomic(data_.Join("old/bin/node"), "#!/bin/sh\necho v18.20.4\n", 0755));
  env_ = {"PATH=" + data_.Join("old/bin")};
  Start();
  EXPECT_EQ(PageErr(svc_->InstallLanguageServer("dock").error()), "unavailable: dock server needs Node.js");
  EXPECT_EQ(PageErr(svc_->InstallLanguageServer("node").error()), "not_found: no language server \"node\"");
  EXPECT_EQ(PageErr(svc_->InstallLanguageServer("cobol").error()), "not_found: no language server \"cobol\"");
  EXPECT_EQ(PageErr(svc_->UseNodeFromPath("gopls").error()), "invalid_argument: gopls server does not run on Node.js");
  EXPECT_EQ(PageErr(svc_->UseNodeFromPath("dock").error()),
            "unavailable: Node.js 18.20.4 on the PATH is older than 20");
  EXPECT_FALSE(Logged("lsp: Node servers run on"));
  EXPECT_EQ(PageErr(svc_->InstallNode("gopls").error()), "invalid_argument: gopls server does not run on Node.js");
  EXPECT_EQ(PageErr(svc_->InstallNode("dock").error()),
            "unsupported: There is no build for this operating system and processor.");
  EXPECT_EQ(svc_->installer().Node().Path, "");

  // The machine's own Node.js against a higher minimum.
  {
    std::lock_guard lock(mu_);
    env_ = {"PATH=/usr/bin:/bin"};
  }
  Result<std::string> real = lsp::runNodeVersion(Context(), "/usr/bin/node");
  lsp::NodeVersion v = real ? lsp::ParseNodeVersion(*real) : lsp::NodeVersion{};
  if (v.ok && v.major >= 20 && !lsp::versionAtLeast(v.version, "22.13.0")) {
    EXPECT_EQ(PageErr(svc_->UseNodeFromPath("yamlish").error()),
              "unavailable: Node.js " + v.version + " on the PATH is older than 22.13.0");
  }
  {
    std::lock_guard lock(mu_);
    env_ = {"PATH=" + data_.Join("nothing")};
  }
  EXPECT_EQ(PageErr(svc_->UseNodeFromPath("dock").error()), "unavailable: Node.js is not on the PATH");
}

TEST_F(InstallsTest, AnInstallRunsInTheBackground) {
  NpmServer("dock", {"dockerfile"}, "20");
  Add("node", {}).Source = "node";
  FakeNode("v20.1.0");
  Start();
  // Choosing the PATH Node.js installs the server; the call returns once
  // npm has started, with the server installing.
  nlohmann::json v = View(svc_->UseNodeFromPath("dock"));
  EXPECT_EQ(v["state"], "installing");
  EXPECT_TRUE(Logged("lsp: Node servers run on Node 20.1.0 from the PATH"));
  EXPECT_EQ(PageErr(svc_->InstallLanguageServer("dock").error()), "conflict: dock server is installing already");
  EXPECT_TRUE(Eventually([&] { return HasEventWith("language-server:update", {R"("id":"dock")", R"("state":"installing")"}); }));

  // Removing it cancels the install: npm's group is killed, no staging
  // folder stays and no error is kept.
  ASSERT_TRUE(Eventually([&] { return ReadFile(data_.Join("npm-pid")).has_value(); }));
  const int pid = std::stoi(*ReadFile(data_.Join("npm-pid")));
  v = View(svc_->RemoveLanguageServer("dock"));
  EXPECT_EQ(v["state"], "not_installed");
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(svc_->installer().Status("dock").Err, "");
  EXPECT_FALSE(Logged("lsp: install dock failed"));
  Result<std::vector<DirEntry>> left = ReadDir(data_.Join("lsp/npm/shared"));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());

  // A failing npm shows as failed with its last line.
  ASSERT_FALSE(WriteFileAtomic(data_.Join("fail"), "", 0644));
  (void)svc_->InstallLanguageServer("dock");
  ASSERT_TRUE(Eventually([&] { return Logged("lsp: install dock failed"); }));
  v = nlohmann::json::parse(json::ToJson(svc_->view(reg_->Server("dock").first)));
  EXPECT_EQ(v["state"], "failed");
  EXPECT_EQ(svc_->installer().Status("dock").Err, "lsp: npm ci failed (exit 1): npm ERR! last");
  ASSERT_FALSE(RemoveAll(data_.Join("fail")));

  // A success stops the running instances with "restarted".
  ASSERT_FALSE(svc_->installer().SetCustom("dock", KEPLO_FAKE_LSP));
  Result<LspChannel> ch = svc_->LspOpen("p", "dockerfile", "");
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  ASSERT_FALSE(WriteFileAtomic(data_.Join("release"), "", 0644));
  (void)View(svc_->InstallLanguageServer("dock"));
  EXPECT_TRUE(Eventually([&] {
    return HasEvent("lsp:message", R"({"channelId":")" + ch->channelId + R"(","closed":true,"reason":"restarted"})");
  }));
  EXPECT_TRUE(Logged("lsp: installed dock 1.0.0"));
  EXPECT_EQ(svc_->installer().Record("dock").first.Dir, "npm/shared/1.0.0");
}

TEST_F(InstallsTest, OwnAndFoundPrograms) {
  Add("gopls", {"go"});
  lsp::Server& alt = Add("phpls", {"php"});
  alt.Alternative = lsp::Alternative{.Name = "Intelephense", .Binary = "kp-intelephense-absent"};
  std::vector<std::string> titles;
  Start();
  EXPECT_EQ(PageErr(svc_->UseOwnLanguageServer("gopls").error()), "unsupported: no native file dialog here");
  EXPECT_EQ(PageErr(svc_->UseFoundLanguageServer("gopls").error()), "unsupported: gopls server has no alternative server");
  EXPECT_EQ(PageErr(svc_->UseFoundLanguageServer("phpls").error()),
            "not_found: kp-intelephense-absent is not on the PATH or in the npm global bin folders");

  std::string pick;
  dialog_ = [&](std::string_view title) -> Result<std::string> {
    titles.emplace_back(title);
    return pick;
  };
  svc_.reset();
  Start();
  nlohmann::json v = View(svc_->UseOwnLanguageServer("gopls"));  // cancelled
  EXPECT_EQ(v["ownBinary"], "");
  EXPECT_EQ(titles, std::vector<std::string>{"Choose the gopls language server"});
  pick = "relative/gopls";
  EXPECT_EQ(PageErr(svc_->UseOwnLanguageServer("gopls").error()),
            "invalid_argument: not an executable file: the path is not absolute");
  pick = KEPLO_FAKE_LSP;
  Result<LspChannel> ch = svc_->LspOpen("p", "go", "");
  EXPECT_EQ(PageErr(ch.error()), "not_found: the language server is not installed");
  v = View(svc_->UseOwnLanguageServer("gopls"));
  EXPECT_EQ(v["ownBinary"], KEPLO_FAKE_LSP);
  EXPECT_TRUE(Logged("lsp: gopls uses the user's own binary"));
  ch = svc_->LspOpen("p", "go", "");
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  (void)View(svc_->RestartLanguageServer("gopls"));
  EXPECT_TRUE(Eventually([&] {
    return HasEvent("lsp:message", R"({"channelId":")" + ch->channelId + R"(","closed":true,"reason":"restarted"})");
  }));
}

}  // namespace
}  // namespace keplo::core::langservers
