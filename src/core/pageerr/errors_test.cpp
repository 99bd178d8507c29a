#include "core/pageerr/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "agents/agents.h"
#include "agents/hookinstall/installer.h"
#include "base/files.h"
#include "core/pageerr/shared.h"
#include "store/errors.h"

namespace keplo::core {
namespace {

TEST(MapErr, Table) {
  Error missing_file = ReadFileBounded("/nonexistent/keplo/file", 10).error();
  struct Case {
    std::string name;
    Error in;
    std::string text;  // the mapped error's text
    std::string code;
  } cases[] = {
      {"store not found wrapped", Errorf("project %s: %w", "p1", store::ErrNotFound),
       "not_found: project p1: store: not found", "not_found"},
      {"store invalid", Errorf("%w: item type %q", store::ErrInvalid, "x"),
       "invalid_argument: store: invalid argument: item type \"x\"", "invalid_argument"},
      {"default fenrow", store::ErrDefaultFenrow, "conflict: store: the default fenrow cannot be deleted", "conflict"},
      {"constraint", Errorf("%w: %w", store::ErrConstraint, Error::New("sqlite: UNIQUE")),
       "conflict: store: constraint violated: sqlite: UNIQUE", "conflict"},
      {"missing file", missing_file, "not_found: " + missing_file.message(), "not_found"},
      {"missing file wrapped", Errorf("read: %w", missing_file), "not_found: read: " + missing_file.message(),
       "not_found"},
      {"session files", agents::ErrSessionFilesNotFound, "not_found: agents: session files not found", "not_found"},
      {"file changed", ports::ErrFileChanged, "conflict: files: file changed on disk", "conflict"},
      {"installer gave up", agents::hookinstall::ErrGaveUp,
       "conflict: hookinstall: config changed while writing it, giving up after retries", "conflict"},
      {"history invalid", ports::ErrHistoryInvalid, "invalid_argument: invalid_argument", "invalid_argument"},
      {"usage invalid", Errorf("%w: usage window %q", ports::ErrUsageInvalid, "9d"),
       "invalid_argument: usage window \"9d\"", "invalid_argument"},  // its text already reads as the code
      {"outside root", ports::ErrOutsideRoot, "invalid_argument: files: path is outside the project root",
       "invalid_argument"},
      {"model id", agents::ErrInvalidModelID, "invalid_argument: agents: invalid model id", "invalid_argument"},
      {"binary", Errorf("%w: claude", agents::ErrBinaryNotFound), "agent_not_installed: agents: binary not found: claude",
       "agent_not_installed"},
      {"anything else", Error::New("boom"), "internal: boom", "internal"},
      {"text already coded", Error::New("internal: already"), "internal: already", "internal"},
      {"text with a known code", Error::New("unavailable: later"), "unavailable: later", "unavailable"},
      {"text with an unread code", Error::New("session_closed: gone"), "internal: session_closed: gone", "internal"},
      {"code without blank", Error::New("not_found:x"), "internal: not_found:x", "internal"},
  };
  for (const Case& c : cases) {
    Error got = mapErr(c.in);
    EXPECT_EQ(got.message(), c.text) << c.name;
    EXPECT_EQ(errCode(got), c.code) << c.name;
    // The cause stays reachable for comparisons.
    EXPECT_TRUE(Is(got, c.in)) << c.name;
  }
  EXPECT_FALSE(mapErr(Error()));
}

TEST(MapErr, CodedErrorsComeBackBare) {
  Error cause = store::ErrNotFound;
  Error coded = apiError(contract::code::kConflict, "session s is still running", cause);
  EXPECT_EQ(coded.message(), "conflict: session s is still running");
  Error wrapped = Errorf("archive: %w", coded);
  Error got = mapErr(wrapped);
  EXPECT_EQ(got, coded);  // the coded error itself, the outer text dropped
  EXPECT_TRUE(Is(got, store::ErrNotFound));
  // The first coded error met from the outside in.
  Error outer = apiError(contract::code::kUnavailable, "outer", Errorf("x: %w", coded));
  EXPECT_EQ(mapErr(Errorf("y: %w", outer)), outer);
}

TEST(MapErr, HealthErrorsKeepTheirCode) {
  Error h = ports::HealthError("agent_not_installed", "Codex is not installed", agents::ErrBinaryNotFound);
  Error wrapped = Errorf("install: %w", h);
  Error got = mapErr(wrapped);
  EXPECT_EQ(got.message(), "agent_not_installed: Codex is not installed");
  EXPECT_EQ(errCode(got), "agent_not_installed");
  EXPECT_TRUE(Is(got, wrapped));
  EXPECT_TRUE(Is(got, agents::ErrBinaryNotFound));
}

}  // namespace
}  // namespace keplo::core
