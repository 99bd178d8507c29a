// The detector against stand-in tool programs on a private search path
// (KEPLO_AGENTS_PATH_ONLY keeps the machine's own tools out).
#include "toolchain/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/files.h"

namespace keplo::toolchain {
namespace {

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() + "/bin";
    ASSERT_TRUE(MkdirAll(bin_, 0755));
    tool("node", "echo v20.11.0; echo run >> \"" + tmp_.path() + "/node-runs\"");
    tool("uv", "echo 'uv 20'");
    tool("ollama", "echo 'ollama version is 0.1.32'; echo 'Warning: client version is 0.1.30'");
    tool("java", "echo 'openjdk version \"21.0.2\" 2024-01-16' >&2");
    tool("terraform", "[ \"$CHECKPOINT_DISABLE\" = 1 ] && echo 'Terraform v1.7.0'");
    tool("python3", "exit 1");
    tool("python", "echo 'Python 3.12.1'");
    // Prints, then hangs with a child of its own holding the output open.
    tool("docker", "echo 'Docker version 24.0.7, build afdd53b'; /bin/sleep 30 & exec /bin/sleep 30");
  }
  void tool(const std::string& name, const std::string& body) {
    ASSERT_FALSE(WriteFileAtomic(bin_ + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }
  Options options() {
    Options o;
    o.Env = [this] {
      return std::vector<std::string>{"PATH=" + bin_, "KEPLO_AGENTS_PATH_ONLY=1", "HOME=" + tmp_.path()};
    };
    o.GOOS = "linux";
    o.Timeout = std::chrono::milliseconds(200);
    o.Now = [this] { return now_; };
    o.Logf = [this](std::string_view l) { lines_.emplace_back(l); };
    return o;
  }
  size_t nodeRuns() {
    Result<std::string> t = ReadFile(tmp_.path() + "/node-runs");
    return t ? static_cast<size_t>(std::count(t->begin(), t->end(), '\n')) : 0;
  }

  ScopedTempDir tmp_;
  std::string bin_;
  Time now_ = Time::FromUnixNano(1'700'000'000'000'000'000);
  std::vector<std::string> lines_;
};

TEST_F(DetectorTest, ReportOfAllTools) {
  Detector d(options());
  Report r = d.Refresh(Context());
  ASSERT_EQ(r.Tools.size(), 23u);
  const char* order[] = {"node", "python", "uv", "docker", "postgres-docker", "godot", "unity", "xcode",
                         "dotnet", "rust", "go", "java", "flutter", "android-sdk", "php", "composer",
                         "ddev", "ruby", "terraform", "ollama", "renpy", "cmake", "cc"};
  for (size_t i = 0; i < 23; ++i) EXPECT_EQ(r.Tools[i].ID, order[i]);
  struct Want {
    std::string id;
    bool found;
    std::string version;
  };
  const Want wants[] = {
      {"node", true, "20.11.0"},      {"uv", true, ""},           {"ollama", true, "0.1.30"},
      {"java", true, "21.0.2"},       {"terraform", true, "1.7.0"}, {"python", true, "3.12.1"},
      {"docker", true, "24.0.7"},     {"postgres-docker", true, "24.0.7"}, {"go", false, ""},
      {"cc", false, ""},
  };
  for (const Want& w : wants) {
    const Tool* t = r.Find(w.id);
    ASSERT_NE(t, nullptr) << w.id;
    EXPECT_EQ(t->Found, w.found) << w.id;
    EXPECT_EQ(t->Version, w.version) << w.id;
  }
  EXPECT_EQ(r.OS, "linux");
  EXPECT_EQ(r.CheckedAt, now_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "toolchain: node=yes python=yes uv=yes docker=yes postgres-docker=yes godot=no unity=no xcode=no "
            "dotnet=no rust=no go=no java=yes flutter=no android-sdk=no php=no composer=no ddev=no ruby=no "
            "terraform=yes ollama=yes renpy=no cmake=no cc=no");
}

TEST_F(DetectorTest, ReportKeptForItsTTL) {
  Detector d(options());
  d.Detect(Context());
  d.Detect(Context());
  EXPECT_EQ(nodeRuns(), 1u);
  now_ = now_.Add(std::chrono::minutes(10));
  d.Detect(Context());
  EXPECT_EQ(nodeRuns(), 2u);
  d.Refresh(Context());
  EXPECT_EQ(nodeRuns(), 3u);
  // A scan whose context ended is returned but does not replace the
  // stored report: the next Detect scans again.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  now_ = now_.Add(std::chrono::minutes(11));
  Report cancelled = d.Detect(ctx);
  EXPECT_EQ(cancelled.CheckedAt, now_);
  EXPECT_FALSE(cancelled.Find("node")->Found);
  EXPECT_EQ(nodeRuns(), 3u);
  Report fresh = d.Detect(Context());
  EXPECT_TRUE(fresh.Find("node")->Found);
  EXPECT_EQ(nodeRuns(), 4u);
}

TEST(ToolchainVersions, NumbersAndComparison) {
  EXPECT_LT(CmpVersion("1.2", "1.2.0"), 0);
  EXPECT_GT(CmpVersion("2022.3.10f1", "2022.3.9f1"), 0);
  EXPECT_GT(CmpVersion("1.10", "1.9"), 0);
  EXPECT_EQ(CmpVersion("1.2", "1.2"), 0);
  EXPECT_EQ(Numbers("v1.22.3-rc4"), (std::vector<long long>{1, 22, 3, 4}));
  // Digits are added while the value stays at most 2^30; the digit that
  // passes it is kept and the rest of the run ignored.
  EXPECT_EQ(Numbers("10737418245678.1"), (std::vector<long long>{10737418245LL, 1}));
  EXPECT_EQ(Newest({"1.2", "1.10", "1.10.0", "1.9"}), "1.10.0");
  EXPECT_EQ(Newest({"2.0", "2.0"}), "2.0");
  EXPECT_EQ(ParseVersion("20"), "");
  EXPECT_EQ(ParseVersion("v20.11.0"), "20.11.0");
  EXPECT_EQ(VersionAfter("PHP 8.3.1 (cli)", "PHP ", false), "8.3.1");
  EXPECT_EQ(OSName("darwin"), "macos");
  EXPECT_TRUE(Known("postgres-docker"));
  EXPECT_FALSE(Known("postgres"));
}

}  // namespace
}  // namespace keplo::toolchain
