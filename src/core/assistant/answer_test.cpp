#include "core/assistant/answer.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "agents/oneshot.h"
#include "base/format.h"
#include "base/syserr.h"
#include "core/contract/errors.h"

namespace keplo::core::assistant {
namespace {

TEST(CleanAnswer, Table) {
  struct Case {
    std::string name, raw, want;
  };
  const Case cases[] = {
      {"plain text is trimmed", "  feat: add x  \r\n\r\n", "feat: add x"},
      {"a fence with a language word", "```text\nfeat: add x\n\nbody line   \n```\n", "feat: add x\n\nbody line"},
      {"a fence without a language word", "```\n- one\n- two\n```", "- one\n- two"},
      {"only a fence becomes empty", "```", ""},
      {"a fence and a line break only", "```\n```", ""},
      {"an open fence keeps its body", "```md\n- a\n- b", "- a\n- b"},
      {"trailing blanks of lines go, inner ones stay", "a  b \t\nc\t", "a  b\nc"},
      {"a lone CR stays inside a line", "a\rb", "a\rb"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanAnswer(c.raw), c.want) << c.name;
}

TEST(ClipBytes, Table) {
  struct Case {
    std::string name, text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"short text whole", "abc\ndef", 7, "abc\ndef"},
      {"cut after the last line break before the limit", "ab\ncd\nefgh", 8, "ab\ncd\n"},
      {"a line break at index 0 is not used", "\nabcdef", 4, "\nabc"},
      {"no line break cuts at the limit", "abcdef", 3, "abc"},
      {"a cut inside a two-byte character drops its first byte", "ab\xC3\xA9z", 3, "ab"},
      {"a cut after a whole two-byte character keeps it", "a\xC3\xA9z", 3, "a\xC3\xA9"},
      {"a cut inside a four-byte character drops three bytes", "a\xF0\x9F\x98\x80z", 4, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClipBytes(c.text, c.n), c.want) << c.name;
}

TEST(RequestKey, SixPartsJoinedByNul) {
  contract::AssistantSettings s{.enabled = true, .agent = "claude", .model = "sonnet", .effort = "low"};
  const std::string key = RequestKey("/p", "find-in-project", "abc", s);
  EXPECT_EQ(key, std::string("find-in-project\0claude\0sonnet\0low\0/p\0", 37) +
                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(key, RequestKey("", "find-in-project", "abc", s));
}

TEST(OneShotError, EveryRunErrorHasItsSentence) {
  Pick claude{.name = "Claude Code", .settings = {.agent = "claude"}};
  Pick agy{.name = "Antigravity", .settings = {.agent = "agy"}};
  Pick other{.name = "Codex", .settings = {.agent = "codex"}};
  const std::string lead = "unavailable: the AI assistant did not answer: ";
  struct Case {
    std::string name;
    Error err;
    Pick pick;
    std::string want, outcome;
  };
  const Error exit3 = Error::WithPayload("agents: the agent exited with code 3", agents::OneShotExitError{3});
  const Case cases[] = {
      {"time-out", agents::ErrOneShotTimeout, claude,
       lead + "Claude Code did not answer within 120 s (a first run can be slow); ask again", "timeout"},
      {"cancelled", agents::ErrOneShotCancelled, claude, "unavailable: the AI assistant's request was cancelled",
       "error"},
      {"rate limit", agents::ErrRateLimited, claude, lead + "Claude Code hit its rate or usage limit; ask again later",
       "rate-limited"},
      {"print time-out of agy", agents::ErrPrintTimeout, agy,
       "unavailable: Antigravity CLI is still connecting its MCP servers. Try again, or pick another agent for the "
       "AI assistant.",
       "print-timeout"},
      {"print time-out of another", agents::ErrPrintTimeout, other,
       lead + "Codex stopped waiting for its own turn (print timeout); ask again", "print-timeout"},
      {"not signed in", agents::ErrNotSignedIn, other,
       lead + "Codex is not signed in: run codex login in a terminal, then ask again", "signed-out"},
      {"not signed in, claude's hint", agents::ErrNotSignedIn, claude,
       lead + "Claude Code is not signed in: run claude in a terminal and sign in with /login, then ask again",
       "signed-out"},
      {"exit code", exit3, claude,
       lead + "Claude Code stopped with exit code 3 before it answered; run it once in a terminal to see why",
       "exit=3"},
      {"missing executable", Errorf("agents: /x/claude: %w", PathError("fork/exec", "/x/claude", ENOENT)), claude,
       lead + "Claude Code could not be started; check that it is installed", "error"},
      {"anything else", Error::New("pipe broke"), claude, lead + "Claude Code could not run: pipe broke", "error"},
  };
  for (const Case& c : cases) {
    Error got = OneShotError(c.err, std::chrono::seconds(120), c.pick);
    EXPECT_EQ(got.message(), c.want) << c.name;
    EXPECT_TRUE(Is(got, c.err)) << c.name << ": the cause is kept";
    EXPECT_EQ(Outcome(c.err), c.outcome) << c.name;
  }
  EXPECT_EQ(Outcome(Error()), "ok");
}

}  // namespace
}  // namespace keplo::core::assistant
