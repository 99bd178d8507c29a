#include "agents/launch.h"

#include <gtest/gtest.h>

#include "agents/models.h"
#include "base/env.h"
#include "base/files.h"
#include "base/testing.h"
#include "json/codec.h"

namespace keplo::agents {
namespace {

// Concatenation through append: g++ 12 misreads `std::string(n, c) + "..."`
// as an out-of-bounds copy.
std::string CatLines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

TEST(ValidateSessionID, Table) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {"abc.def:1-2_x", true},
      {std::string(128, 'a'), true},
      {"", false},
      {"-abc", false},
      {"a b", false},
      {std::string(129, 'a'), false},
      {"abc\n", false},
      {"_a", false},
  };
  for (const Case& c : cases) {
    Error err = ValidateSessionID(c.id);
    EXPECT_EQ(err.ok(), c.ok) << c.id;
    EXPECT_EQ(Is(err, ErrInvalidSessionID), !c.ok) << c.id;
  }
}

TEST(ValidateSessionID, MessageCutsLongIds) {
  Error err = ValidateSessionID(std::string(100, '-'));
  EXPECT_EQ(err.message(), CatLines({"agents: invalid session id: \"", std::string(64, '-'), "…\""}));
  // A cut inside a multi-byte character shows the loose bytes as escapes.
  err = ValidateSessionID(CatLines({std::string(63, '-'), "é"}));
  EXPECT_EQ(err.message(), CatLines({"agents: invalid session id: \"", std::string(63, '-'), "\\xc3…\""}));
}

TEST(ValidateModelID, Table) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"claude-opus-4-1", true},
      {"openai/gpt-5:beta", true},
      {"sonnet[1m]", true},
      {"m[a.b_c=d,e-f]", true},
      {std::string(128, 'm'), true},
      {CatLines({std::string(128, 'm'), "[", std::string(64, 'x'), "]"}), true},
      {std::string(129, 'm'), false},
      {CatLines({"m[", std::string(65, 'x'), "]"}), false},
      {"", false},
      {"-m", false},
      {"m[]", false},
      {"m[-x]", false},
      {"m x", false},
      {"m]", false},
      {"m[a][b]", false},
  };
  for (const Case& c : cases) {
    Error err = ValidateModelID(c.id);
    EXPECT_EQ(err.ok(), c.ok) << c.id;
    EXPECT_EQ(Is(err, ErrInvalidModelID), !c.ok) << c.id;
  }
}

TEST(LaunchParams, Validate) {
  struct Case {
    LaunchParams p;
    std::string want;  // empty: valid
  } cases[] = {
      {{.Effort = "xhigh"}, ""},
      {{.Effort = "extra-high"}, "agents: launch control \"extra-high\""},
      {{.Effort = "x1"}, "agents: launch control \"x1\""},
      {{.Effort = std::string(33, 'a')}, "agents: launch control \"" + std::string(33, 'a') + "\""},
      {{.PermissionMode = "plan mode"}, "agents: launch control \"plan mode\""},
      {{.Cwd = "-rf"}, "agents: working directory \"-rf\" looks like an option"},
      {{.Cwd = "/tmp/-rf"}, ""},
      {{.PreassignID = "a b"}, "pre-assigned id: agents: invalid session id: \"a b\""},
      {{.Model = "bad model"}, "model: agents: invalid model id: \"bad model\""},
      {{.Cwd = "-x", .PreassignID = "ok", .Model = "m", .Effort = "high"},
       "agents: working directory \"-x\" looks like an option"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.Validate().message(), c.want);
  }
  EXPECT_TRUE(Is(LaunchParams{.PreassignID = "-"}.Validate(), ErrInvalidSessionID));
}

TEST(PromptArg, Table) {
  Command plain{.Path = "/usr/bin/claude"};
  struct Case {
    Command cmd;
    std::string prompt;
    std::string want;  // empty: accepted
  } cases[] = {
      {plain, std::string(8000, 'a'), ""},
      {plain, std::string(8001, 'a'), "agents: unsupported by this agent: prompt longer than 8000 bytes"},
      {plain, "  --help", "agents: unsupported by this agent: prompt starts with -"},
      {plain, "fix - the bug", ""},
      {plain, " \t\n", "agents: unsupported by this agent: empty prompt"},
      {plain, std::string("a\0b", 3), "agents: unsupported by this agent: prompt contains NUL"},
      {{.Path = "C:/npm/claude.CMD"}, "hi", "agents: unsupported by this agent: .cmd re-parses its arguments"},
      {{.Path = "/x/agent.bat"}, "hi", "agents: unsupported by this agent: .bat re-parses its arguments"},
  };
  for (const Case& c : cases) {
    Error err = PromptArg(c.cmd, c.prompt);
    EXPECT_EQ(err.message(), c.want) << c.prompt.substr(0, 20);
    EXPECT_EQ(Is(err, ErrUnsupported), !c.want.empty());
  }
}

TEST(AppendPrompt, KeepsPromptAndOriginal) {
  Command cmd{.Path = "/bin/agy", .Args = {"--x"}};
  Result<Command> out = AppendPrompt(cmd, "-i", "  hi ");
  ASSERT_OK(out);
  EXPECT_EQ(out->Args, (std::vector<std::string>{"--x", "-i", "  hi "}));
  EXPECT_EQ(cmd.Args, (std::vector<std::string>{"--x"}));
  out = AppendPrompt(cmd, "", "hi");
  ASSERT_OK(out);
  EXPECT_EQ(out->Args, (std::vector<std::string>{"--x", "hi"}));
  EXPECT_TRUE(Is(AppendPrompt(cmd, "-i", "-x").error(), ErrUnsupported));
}

TEST(PasteSafe, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb\rc", "a\nb\nc"},
      {"x\x1b[31my", "x[31my"},
      {"tab\tok\n", "tab\tok\n"},
      {"a\u0085b\u009fc\x7f", "abc"},
      {"caf\u00e9 \u2603", "caf\u00e9 \u2603"},
      {"a\x9b" "1;2Hb", "a\uFFFD1;2Hb"},  // a lone 8-bit CSI byte
      {"\r\r\n", "\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PasteSafe(c.in), c.want);
  EXPECT_EQ(BracketedPaste("a\x07" "b"), "\x1b[200~ab\x1b[201~\r");
  EXPECT_EQ(AddDirFlag("/w x"), "--add-dir=/w x");
}

TEST(SamePath, Table) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"C:\\Work\\x", "c:/work/X/", true},
      {"/a/b/../c", "/a/c", true},
      {"/A", "/a", false},
      {"", "", true},
      {"", "/a", false},
      {"//srv/x", "\\\\SRV\\X", true},
      {"\\\\?\\C:\\x", "C:\\x", true},
      {"\\\\?\\UNC\\s\\d", "\\\\s\\d", true},
      {"\\??\\C:\\x\\..\\y", "c:\\y", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(NormPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/a//b/./c/", "/a/b/c"},
      {"rel/../x", "x"},
      {"//srv/x", "\\\\srv\\x"},
      {"\\\\?\\C:\\x", "C:\\x"},
      {"\\\\?\\unc\\s\\d", "\\\\s\\d"},
      {"C:", "C:"},
      {"C:/a/../b/", "C:\\b"},
      {"c:\\", "c:\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormPath(c.in), c.want) << c.in;
}

TEST(WindowSlug, Table) {
  EXPECT_EQ(WindowSlug("Weekly (Opus 4.1) limit", 0), "weekly_opus_4_1_limit");
  EXPECT_EQ(WindowSlug("__Ünï--côde__", 0), "n_c_de");
  // Cut at the last "_" when it lies in the second half, else at the maximum.
  EXPECT_EQ(WindowSlug("alpha_beta_gamma", 12), "alpha_beta");
  EXPECT_EQ(WindowSlug("a_bcdefghijkl", 8), "a_bcdefg");
  EXPECT_EQ(WindowSlug("abcd_efgh", 5), "abcd");
  EXPECT_EQ(ModelWeekWindow("Sonnet only"), "seven_day_sonnet");
  EXPECT_EQ(ModelWeekWindow(" only"), "seven_day_only");
  EXPECT_EQ(ModelWeekWindow("Opus 4.1 ONLY "), "seven_day_opus_4_1");
  EXPECT_EQ(ModelWeekWindow("(!)"), std::nullopt);
  EXPECT_EQ(ModelWeekWindow("A very long model family name here"), "seven_day_a_very_long_model");
  EXPECT_TRUE(IsModelWeekWindow("seven_day_x"));
  EXPECT_FALSE(IsModelWeekWindow("seven_day_"));
  EXPECT_FALSE(IsModelWeekWindow("7d"));
}

TEST(SessionEnv, Entries) {
  EXPECT_EQ(SessionEnv("claude", ""), (std::vector<std::string>{"KEPLO_TILE_ID=", "KEPLO_AGENT=claude"}));
  EXPECT_EQ(SessionEnv("codex", "t1"), (std::vector<std::string>{"KEPLO_TILE_ID=t1", "KEPLO_AGENT=codex"}));
}

TEST(ScratchDir, GivenOrDataTmp) {
  EXPECT_EQ(*ScratchDir("/given"), "/given");
  ScopedTempDir home("keplo-scratch-");
  Result<std::string> dir =
      ScratchDir("", [&](std::string_view k) { return k == "KEPLO_HOME" ? home.path() : std::string(); });
  ASSERT_OK(dir);
  EXPECT_EQ(*dir, home.Join("tmp"));
  EXPECT_TRUE(Stat(*dir) && Stat(*dir)->IsDir());
}

TEST(ModelList, JSONForm) {
  ModelList empty{.agent = "codex", .source = std::string(kModelSourceNone)};
  EXPECT_EQ(json::ToJson(empty), R"({"agent":"codex","models":[],"source":"none","fetchedAt":null})");
  ModelList list{.agent = "claude", .source = std::string(kModelSourceCLI), .fetchedAt = Time::FromUnix(1700000000)};
  list.models.push_back(ModelOption{.id = "opus", .label = "Opus", .isDefault = true});
  list.models.push_back(ModelOption{.id = "sonnet[1m]", .label = "Sonnet", .note = "long context",
                                    .efforts = json::List<std::string>{"low", "high"}, .resolved = std::string("sonnet-4")});
  list.billing = "api";
  EXPECT_EQ(json::ToJson(list),
            R"({"agent":"claude","models":[{"id":"opus","label":"Opus","isDefault":true,"note":null},)"
            R"({"id":"sonnet[1m]","label":"Sonnet","isDefault":false,"note":"long context",)"
            R"("efforts":["low","high"],"resolved":"sonnet-4"}],"source":"cli",)"
            R"("fetchedAt":"2023-11-14T22:13:20Z","billing":"api"})");
  Result<ModelList> back = json::FromJson<ModelList>(json::ToJson(list));
  ASSERT_OK(back);
  EXPECT_EQ(json::ToJson(*back), json::ToJson(list));
}

}  // namespace
}  // namespace keplo::agents
