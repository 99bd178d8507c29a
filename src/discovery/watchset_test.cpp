#include "discovery/watchset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::discovery {
namespace {

// Makes folder (and its parents) with the given modification time.
void watchsetFolder(const std::string& path, int64_t mtime = 0) {
  std::filesystem::create_directories(path);
  if (mtime == 0) return;
  timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

class WatchSetTest : public ::testing::Test {
 protected:
  std::string root() { return std::filesystem::canonical(dir_.path()).string(); }
  std::vector<std::string> Logged() { return log_; }
  std::unique_ptr<WatchSet> Make() {
    return std::make_unique<WatchSet>([this](std::string_view l) { log_.emplace_back(l); }, nullptr,
                                      fswatch::Handlers{});
  }
  ScopedTempDir dir_;
  std::vector<std::string> log_;
};

TEST_F(WatchSetTest, PerDirectoryWatchesKeepTheNewestDeepestFolders) {
  ASSERT_OK(dir_);
  const std::string r = root();
  // Depth 1: 100 project folders, each a minute newer than the one before.
  for (int i = 0; i < 100; i++) watchsetFolder(r + "/claude/projects/p" + std::to_string(100 + i), 1'700'000'000 + i * 60);
  // Depth 3: year/month/day, two months of three days.
  for (const char* m : {"01", "02"}) {
    for (int d = 1; d <= 3; d++) {
      watchsetFolder(r + "/codex/sessions/2025/" + m + "/0" + std::to_string(d),
                     1'700'000'000 + (std::string(m) == "02" ? 100 : 0) + d);
    }
  }
  std::unique_ptr<WatchSet> ws = Make();
  ASSERT_TRUE(ws->hasWatcher());
  const WatchedState claude{.key = "claude", .watched = true, .layout = layoutOf("claude", r + "/claude")};
  const WatchedState codex{.key = "codex", .watched = true, .layout = layoutOf("codex", r + "/codex")};
  ws->sync(claude, 64);
  ws->sync(codex, 4);

  std::vector<std::string> projects;
  for (const auto& [path, e] : ws->paths()) {
    if (e.agent == "claude" && path != r + "/claude/projects") projects.push_back(path.substr(path.rfind('/') + 2));
  }
  ASSERT_EQ(projects.size(), 64u);
  EXPECT_EQ(projects.front(), "136");  // the 64 newest: p136 .. p199
  EXPECT_EQ(ws->paths().at(r + "/claude/projects"), (watchEntry{"claude", 1, false}));

  std::map<std::string, watchEntry> codex_paths;
  for (const auto& [path, e] : ws->paths()) {
    if (e.agent == "codex") codex_paths[path.substr(r.size() + 15)] = e;
  }
  const std::map<std::string, watchEntry> want_codex = {
      {"", {"codex", 3, false}},  // the layout folder itself
      {"/2025", {"codex", 2, false}},
      {"/2025/01", {"codex", 1, false}},
      {"/2025/02", {"codex", 1, false}},
      {"/2025/01/03", {"codex", 0, false}},  // the four newest days
      {"/2025/02/01", {"codex", 0, false}},
      {"/2025/02/02", {"codex", 0, false}},
      {"/2025/02/03", {"codex", 0, false}},
  };
  EXPECT_EQ(codex_paths, want_codex);

  // A new month folder created under the depth-2 year folder is watched at
  // once with depth 1, its existing day folders with depth 0.
  watchsetFolder(r + "/codex/sessions/2025/03/01");
  EXPECT_EQ(ws->handle({r + "/codex/sessions/2025/03", fswatch::kCreate}, nullptr), "codex");
  EXPECT_EQ(ws->paths().at(r + "/codex/sessions/2025/03"), (watchEntry{"codex", 1, false}));
  EXPECT_EQ(ws->paths().at(r + "/codex/sessions/2025/03/01"), (watchEntry{"codex", 0, false}));
  // The next sync trims back to the cap.
  ws->sync(codex, 4);
  EXPECT_FALSE(ws->paths().contains(r + "/codex/sessions/2025/01/03"));

  // A state that is not watched, and a key reconfiguration removed.
  ws->sync(WatchedState{.key = "other", .watched = false, .layout = layoutOf("claude", r + "/claude")}, 64);
  ws->syncSet("claude", {});
  for (const auto& [path, e] : ws->paths()) EXPECT_EQ(e.agent, "codex") << path;
}

TEST_F(WatchSetTest, EventsBecomeRescanKeys) {
  ASSERT_OK(dir_);
  const std::string r = root();
  watchsetFolder(r + "/claude/projects/p1");
  { std::ofstream(r + "/claude/projects/p1/known.jsonl") << "{}\n"; }
  watchsetFolder(r + "/agy");
  const WatchedState claude{.key = "claude", .watched = true, .layout = layoutOf("claude", r + "/claude")};
  const WatchedState agy{.key = "agy@/acct", .watched = true, .layout = layoutOf("agy", r + "/agy")};
  std::unique_ptr<WatchSet> ws = Make();
  ws->sync(claude, 64);
  ws->sync(agy, 64);
  EXPECT_FALSE(ws->paths().contains(r + "/agy/conversation_summaries.db"));
  // The database appears after the first sync: the next scan's syncFiles
  // watches it.
  { std::ofstream(r + "/agy/conversation_summaries.db") << "x"; }
  ws->syncFiles(agy);
  ASSERT_TRUE(ws->paths().contains(r + "/agy/conversation_summaries.db"));

  const KnownFunc known = [&](std::string_view p) { return p == r + "/claude/projects/p1/known.jsonl"; };
  using fswatch::Event;
  struct handleCase {
    std::string name;
    Event ev;
    std::optional<std::string> want;
  };
  const std::string p1 = r + "/claude/projects/p1";
  for (const handleCase& c : std::vector<handleCase>{
           {"new transcript", {p1 + "/new.jsonl", fswatch::kCreate}, "claude"},
           {"write to an unknown transcript", {p1 + "/new.jsonl", fswatch::kWrite}, "claude"},
           {"write to a known transcript", {p1 + "/known.jsonl", fswatch::kWrite}, std::nullopt},
           {"removal of a known transcript", {p1 + "/known.jsonl", fswatch::kRemove}, "claude"},
           {"attribute change", {p1 + "/x.jsonl", fswatch::kAttribute}, std::nullopt},
           {"write to a watched layout file", {r + "/agy/conversation_summaries.db", fswatch::kWrite}, "agy@/acct"},
           {"the layout folder itself", {r + "/claude/projects", fswatch::kWrite}, std::nullopt},
           {"project folder, through its parent", {p1, fswatch::kWrite}, "claude"},
           {"outside every watch", {r + "/elsewhere/x", fswatch::kCreate}, std::nullopt},
       }) {
    EXPECT_EQ(ws->handle(c.ev, known), c.want) << c.name;
  }
  // Removing a watched file stops its watch and asks a rescan; the next
  // scan watches it again once it exists.
  EXPECT_EQ(ws->handle({r + "/agy/conversation_summaries.db", fswatch::kRemove}, known), "agy@/acct");
  EXPECT_FALSE(ws->paths().contains(r + "/agy/conversation_summaries.db"));
  ws->syncFiles(agy);
  EXPECT_TRUE(ws->paths().contains(r + "/agy/conversation_summaries.db"));
}

TEST_F(WatchSetTest, NoWatcherWatchesNothing) {
  WatchSet ws([this](std::string_view l) { log_.emplace_back(l); },
              [](fswatch::Handlers) -> Result<std::unique_ptr<fswatch::Watcher>> {
                return std::unexpected(Error::New("too many open files"));
              },
              {});
  EXPECT_FALSE(ws.hasWatcher());
  EXPECT_EQ(Logged(), std::vector<std::string>{"discovery: no file watcher, periodic rescan only: too many open files"});
  ws.sync(WatchedState{.key = "claude", .watched = true, .layout = layoutOf("claude", "/")}, 64);
  EXPECT_TRUE(ws.paths().empty());
}

TEST(WatchSetNativeTest, NativeEventsMapToKeys) {
  const std::map<std::string, std::vector<nativeRoot>> roots = {
      {"codex", {{"codex", "/h/.codex/sessions", "/real/codex/sessions", 3}}},
      {"claude", {{"claude", "/h/.claude/projects", "/real/claude/projects", 1}}},
      {"grok", {}},
  };
  const KnownFunc known = [](std::string_view p) { return p == "/h/.claude/projects/p/known.jsonl"; };
  struct nativeCase {
    std::string name, path;
    uint32_t flags;
    std::vector<std::string> want;
  };
  for (const nativeCase& c : std::vector<nativeCase>{
           {"dropped: every natively watched key, sorted", "", 0x2, {"claude", "codex"}},
           {"root changed", "/x", 0x20, {"claude", "codex"}},
           {"two levels under depth 1", "/real/claude/projects/p/new.jsonl", 0x100, {"claude"}},
           {"three levels under depth 1", "/real/claude/projects/p/s/new.jsonl", 0x100, {}},
           {"the root itself", "/real/claude/projects", 0x1000, {}},
           {"known transcript written", "/real/claude/projects/p/known.jsonl", 0x1000, {}},
           {"known transcript removed", "/real/claude/projects/p/known.jsonl", 0x200, {"claude"}},
           {"known transcript renamed", "/real/claude/projects/p/known.jsonl", 0x800, {"claude"}},
           {"deep codex file", "/real/codex/sessions/2025/01/02/r.jsonl", 0x100, {"codex"}},
           {"outside every root", "/real/other/x", 0x100, {}},
           {"metadata only", "/real/claude/projects/p/x", 0x400, {}},
       }) {
    EXPECT_EQ(handleNative(roots, c.path, c.flags, known), c.want) << c.name;
  }
}

TEST(WatchSetNativeTest, RootsFollowLinks) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string r = std::filesystem::canonical(dir.path()).string();
  watchsetFolder(r + "/store/projects");
  std::filesystem::create_directory_symlink(r + "/store", r + "/link");
  const WatchedState s{.key = "claude", .watched = true, .layout = layoutOf("claude", r + "/link")};
  std::vector<nativeRoot> roots = nativeRootsOf(s);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].path, r + "/link/projects");
  EXPECT_EQ(roots[0].real, r + "/store/projects");
  // An event under the resolved folder is compared with known transcripts
  // under the configured one.
  const KnownFunc known = [&](std::string_view p) { return p == r + "/link/projects/p/k.jsonl"; };
  EXPECT_TRUE(handleNative({{"claude", roots}}, r + "/store/projects/p/k.jsonl", 0x1000, known).empty());
  EXPECT_EQ(handleNative({{"claude", roots}}, r + "/store/projects/p/n.jsonl", 0x1000, known),
            std::vector<std::string>{"claude"});
}

}  // namespace
}  // namespace keplo::discovery
