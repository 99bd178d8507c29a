// The editor's channels: the server chosen for a language, the relay's
// limits, files outside the project, and the page errors of the manager's.
#include <nlohmann/json.hpp>

#include "core/langservers/langtest.h"
#include "core/langservers/scope.h"
#include "lsp/uri.h"

namespace keplo::core::langservers {
namespace {

using langtest::Eventually;
using langtest::PageErr;

class ChannelsTest : public langtest::LangFixture {};

TEST_F(ChannelsTest, TheServerOfALanguage) {
  Add("high", {"go"}, 10);  // a download that is not installed
  Add("low", {"go"});
  Add("low2", {"go"}, -5);
  Add("tsls", {"typescript", "tsx"}).LanguageIDs = json::Map<std::string, std::string>({{"tsx", "typescriptreact"}});
  Add("far", {"nix"});
  Custom({"low", "low2", "tsls"});
  Start();
  struct Case {
    std::string preferred, language, server, languageId, err;
  };
  const std::vector<Case> cases = {
      {"", "go", "low", "go", ""},                       // the higher one is not installed
      {R"({"go":"high"})", "go", "low", "go", ""},       // preferring it changes nothing
      {R"({"go":"low2"})", "go", "low2", "go", ""},      // a preferred one that can start wins
      {R"({"go":7})", "go", "low", "go", ""},            // not an object of texts: no preference
      {"not json", "go", "low", "go", ""},
      {"", "tsx", "tsls", "typescriptreact", ""},
      {"", "typescript", "tsls", "typescript", ""},
      {"", "nix", "", "", "not_found: the language server is not installed"},
      {"", "cobol", "", "", "unsupported: no language server for \"cobol\""},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      preferred_ = c.preferred;
    }
    Result<LspChannel> ch = svc_->LspOpen("p", c.language, "");
    if (!c.err.empty()) {
      ASSERT_FALSE(ch.has_value()) << c.language;
      EXPECT_EQ(PageErr(ch.error()), c.err);
      continue;
    }
    ASSERT_TRUE(ch.has_value()) << c.language << ": " << ch.error().message();
    EXPECT_EQ(ch->serverId, c.server) << c.preferred;
    EXPECT_EQ(ch->serverName, c.server + " server");
    EXPECT_EQ(ch->languageId, c.languageId);
    EXPECT_EQ(ch->rootUri, lsp::PathToURI(*realFolder(data_.Join("proj"))));
    EXPECT_FALSE(svc_->LspClose(ch->channelId));
  }
  EXPECT_EQ(PageErr(svc_->LspOpen("q", "go", "").error()), "not_found: project \"q\"");
}

TEST_F(ChannelsTest, MessagesAndTheirLimits) {
  Add("low", {"go"});
  Custom({"low"});
  Start();
  Result<LspChannel> ch = svc_->LspOpen("p", "go", "");
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  // A batch goes message by message; the answer keeps the editor's id.
  ASSERT_FALSE(svc_->LspSend(ch->channelId, R"( [{"jsonrpc":"2.0","id":"i","method":"initialize","params":{}},
      {"jsonrpc":"2.0","method":"initialized","params":{}}])"));
  EXPECT_TRUE(Eventually([&] {
    return HasEventWith("lsp:message", {ch->channelId, R"(\"id\":\"i\")", "capabilities"});
  }));

  const std::string head = R"({"jsonrpc":"2.0","method":"$/pad","params":")";
  std::string exact = head + std::string(kMaxLspMessage - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 33554432u);
  EXPECT_FALSE(svc_->LspSend(ch->channelId, exact));
  exact.insert(head.size(), "a");
  EXPECT_EQ(PageErr(svc_->LspSend(ch->channelId, exact)), "invalid_argument: message larger than 32 MiB");

  for (std::string bad : {"{}", "[1]", "nonsense", R"({"jsonrpc":"1.0","method":"x"})"}) {
    EXPECT_EQ(PageErr(svc_->LspSend(ch->channelId, bad)), "invalid_argument: not a JSON-RPC message") << bad;
  }
  EXPECT_FALSE(svc_->LspClose(ch->channelId));
  EXPECT_FALSE(svc_->LspClose(ch->channelId));
  EXPECT_FALSE(svc_->LspClose("lsp-unknown"));
  EXPECT_EQ(PageErr(svc_->LspSend(ch->channelId, R"({"jsonrpc":"2.0","method":"x"})")),
            "not_found: the language server channel is closed");
  // The page hears nothing of a channel it closed itself.
  EXPECT_FALSE(HasEventWith("lsp:message", {ch->channelId, "\"closed\":true"}));
}

TEST_F(ChannelsTest, FilesOutsideTheProjectTheServerPointedTo) {
  ScopedTempDir outside("langsvc-outside-");
  const std::string file = outside.Join("lib.go");
  const std::string uri = lsp::PathToURI(file);
  env_.push_back("FAKE_LSP_DEFINITION=" + uri);
  Add("low", {"go"});
  Custom({"low"});
  Start();
  Result<LspChannel> ch = svc_->LspOpen("p", "go", "");
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  ASSERT_FALSE(WriteFileAtomic(file, "package lib\n", 0644));
  EXPECT_EQ(PageErr(svc_->LspReadFile(ch->channelId, uri).error()),
            "invalid_argument: the language server did not point to this file");
  ASSERT_FALSE(svc_->LspSend(ch->channelId, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  ASSERT_FALSE(svc_->LspSend(ch->channelId, R"({"jsonrpc":"2.0","id":2,"method":"textDocument/definition",
      "params":{"textDocument":{"uri":"file:///x.go"},"position":{"line":0,"character":0}}})"));
  ASSERT_TRUE(Eventually([&] { return HasEventWith("lsp:message", {ch->channelId, R"(\"id\":2)", "lib.go"}); }));

  std::string late(9000, 'x');
  late[8500] = '\0';
  std::string early = "ab";
  early += '\0';
  struct Case {
    std::string name, content, text;
    bool binary, tooLarge;
  };
  const std::vector<Case> cases = {
      {"text", "package lib\n", "package lib\n", false, false},
      {"a zero byte early", early, "", true, false},
      {"a zero byte after 8000 bytes", late, late, false, false},
      {"not UTF-8", "caf\xe9", "", true, false},
      {"exactly 1 MiB", std::string(1048576, 'a'), std::string(1048576, 'a'), false, false},
      {"one byte more", std::string(1048577, 'a'), "", false, true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(WriteFileAtomic(file, c.content, 0644));
    Result<LspFile> f = svc_->LspReadFile(ch->channelId, uri);
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->uri, uri);
    EXPECT_EQ(f->path, file);
    EXPECT_EQ(f->language, "go") << c.name;
    EXPECT_EQ(f->binary, c.binary) << c.name;
    EXPECT_EQ(f->tooLarge, c.tooLarge) << c.name;
    EXPECT_EQ(f->text.has_value(), !c.binary && !c.tooLarge) << c.name;
    if (f->text) {
      EXPECT_EQ(*f->text, c.text) << c.name;
    }
  }
  ASSERT_FALSE(RemoveAll(file));
  EXPECT_EQ(PageErr(svc_->LspReadFile(ch->channelId, uri).error()), "not_found: lib.go does not exist");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(PageErr(svc_->LspReadFile(ch->channelId, uri).error()),
            "invalid_argument: the language server did not point to this file");
  EXPECT_EQ(PageErr(svc_->LspReadFile("lsp-gone", uri).error()), "not_found: the language server channel is closed");
}

TEST(LspErrTest, ManagerAndInstallerErrors) {
  struct Case {
    Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Errorf("send: %w", lsp::ErrNoChannel), "not_found: the language server channel is closed"},
      {Errorf("open: %w", lsp::ErrNotInstalled), "not_found: the language server is not installed"},
      {Errorf("x: %w", lsp::ErrUnknownServer), "not_found: unknown language server"},
      {Errorf("%w: crashed", lsp::ErrHalted),
       "unavailable: the language server is stopped until you restart it (crashed)"},
      // A prefix is stripped only where it leads.
      {Errorf("open: %w: memory", lsp::ErrHalted),
       "unavailable: the language server is stopped until you restart it (open: lsp: stopped until restarted: "
       "memory)"},
      {Errorf("x: %w", lsp::ErrBridgeClosed), "unavailable: the app is quitting"},
      {Errorf("x: %w", lsp::ErrNotJSONRPC), "invalid_argument: not a JSON-RPC message"},
      {Errorf("x: %w", lsp::ErrNotPointed), "invalid_argument: the language server did not point to this file"},
      {Errorf("x: %w", lsp::ErrNeedsProjectCode),
       "unavailable: Off: needs this project's code. Trust the project to turn it on."},
      {Errorf("%w: yaml needs Node.js 22.13.0 or later", lsp::ErrNeedsNode),
       "unavailable: the language server needs Node.js"},
      {Errorf("x: %w", lsp::ErrAlreadyInstalling), "conflict: installing"},
      {Errorf("%w: the path is not absolute", lsp::ErrNotExecutable),
       "invalid_argument: not an executable file: the path is not absolute"},
      {Errorf("%w: There is no build.", lsp::ErrNotAvailable), "unsupported: There is no build."},
      {Errorf("wrapped %w: There is no build.", lsp::ErrNotAvailable),
       "unsupported: wrapped lsp: not available on this platform: There is no build."},
      {Error::New("disk on fire"), "internal: disk on fire"},
  };
  for (const Case& c : cases) EXPECT_EQ(PageErr(lspErr(c.err)), c.want) << c.err.message();
  EXPECT_FALSE(lspErr(Error{}));
}

}  // namespace
}  // namespace keplo::core::langservers
