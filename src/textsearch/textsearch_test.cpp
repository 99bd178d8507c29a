#include "textsearch/textsearch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"

namespace keplo::textsearch {
namespace {

using Ranges = std::vector<std::pair<int, int>>;

void textsearchSh(const std::string& dir, const std::string& script) {
  Command c;
  c.dir = dir;
  auto r = RunShell(Background(), "set -e\n" + script, c);
  ASSERT_TRUE(r && r->Success()) << script << (r ? r->stderr_data : r.error().message());
}

class TextSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    dir_ = tmp_.Join("proj");
    ASSERT_OK(MkdirAll(dir_, 0755));
    textsearchSh(dir_,
                 "git init -q .\n"
                 "printf 'hello World\\nnothing\\nhello again\\n' > a.txt\n"
                 "printf 'crlf Hello\\r\\n' > b.txt\n"
                 "printf 'bad \\377 hello\\n' > c.txt\n"
                 "mkdir sub; printf 'x = hello(1)\\n' > sub/d.go\n"
                 "echo 'hello ignored' > skip.log; echo '*.log' > .gitignore\n");
    Result<std::string> rg = Locate();
    ASSERT_TRUE(rg) << "ripgrep is not installed";
  }
  SearchResult run(SearchOptions o, Error* err = nullptr) {
    o.Dir = o.Dir.empty() ? dir_ : o.Dir;
    SearchResult r;
    Error e = Search(Background(), o, r);
    if (err) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.message();
    }
    return r;
  }

  ScopedTempDir tmp_;
  std::string dir_;
};

TEST_F(TextSearchTest, LiteralAndRegexWithRealRipgrep) {
  SearchResult r = run({.Query = "hello"});
  std::vector<std::string> got;
  for (const Match& m : r.Matches) got.push_back(m.Path + ":" + std::to_string(m.Line) + ":" + std::to_string(m.Column) + ":" + m.Text);
  // Smart case: "hello" finds "Hello" too; the non-UTF-8 line is absent; the
  // ignored file is not searched; no "./"; the CRLF is gone.
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt:1:1:hello World", "a.txt:3:1:hello again", "b.txt:1:6:crlf Hello",
                                           "sub/d.go:1:5:x = hello(1)"}));
  EXPECT_EQ(r.Matches[3].Ranges, (Ranges{{4, 9}}));
  EXPECT_GE(r.FilesSearched, 4);
  EXPECT_FALSE(r.Truncated);

  SearchResult upper = run({.Query = "Hello"});  // an upper-case letter: case-sensitive
  ASSERT_EQ(upper.Matches.size(), 1u);
  EXPECT_EQ(upper.Matches[0].Path, "b.txt");

  SearchResult re = run({.Query = "hel+o\\(", .Regex = true});
  ASSERT_EQ(re.Matches.size(), 1u);
  EXPECT_EQ(re.Matches[0].Path, "sub/d.go");
  EXPECT_TRUE(run({.Query = "hel+o\\("}).Matches.empty());  // literal: nothing

  SearchResult ign = run({.Query = "hello ignored", .IncludeIgnored = true});
  ASSERT_EQ(ign.Matches.size(), 1u);
  EXPECT_EQ(ign.Matches[0].Path, "skip.log");

  EXPECT_TRUE(run({.Query = "absent-text"}).Matches.empty());
}

TEST_F(TextSearchTest, CapsTruncateAndStopRipgrep) {
  struct Case {
    int max;
    int lines;
    size_t got;
    bool truncated;
  };
  for (Case c : {Case{3, 4, 3, true}, Case{3, 3, 3, false}, Case{0, 600, 500, true}, Case{-1, 600, 500, true},
                 Case{501, 600, 500, true}}) {
    ScopedTempDir d("textcap-");
    // Files of at most 50 lines each, since ripgrep stops at 50 per file.
    textsearchSh(d.path(), "i=0; while [ $i -lt " + std::to_string(c.lines) +
                               " ]; do echo needle >> f$((i / 40)).txt; i=$((i+1)); done");
    SearchResult r = run({.Dir = d.path(), .Query = "needle", .MaxMatches = c.max});
    EXPECT_EQ(r.Matches.size(), c.got) << c.max << " " << c.lines;
    EXPECT_EQ(r.Truncated, c.truncated) << c.max << " " << c.lines;
  }
  siginfo_t info{};
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);  // no ripgrep left to reap
}

TEST_F(TextSearchTest, Errors) {
  Error err;
  run({.Query = "(unclosed", .Regex = true}, &err);
  ASSERT_TRUE(Is(err, ErrInvalidQuery));
  EXPECT_EQ(err.message(), "textsearch: invalid query: regex parse error: unclosed group");

  run({.Query = ""}, &err);
  EXPECT_TRUE(Is(err, ErrInvalidQuery));
  run({.Query = "two\nlines"}, &err);
  EXPECT_TRUE(Is(err, ErrInvalidQuery));
  EXPECT_EQ(err.message(), "textsearch: invalid query: the text to find must be on one line");

  // A missing folder fails before ripgrep is looked for.
  run({.Executable = "/nonexistent/rg", .Dir = dir_ + "/gone", .Query = "x"}, &err);
  EXPECT_TRUE(Is(err, ErrNoRoot));
  run({.Executable = "/nonexistent/rg", .Query = "x"}, &err);
  EXPECT_TRUE(Is(err, ErrUnavailable));
}

// A stand-in rg that prints two matches and then hangs: the time-out kills
// it and the two matches come back with ErrTimeout.
TEST_F(TextSearchTest, TimeoutKeepsCollectedMatches) {
  std::string fake = tmp_.Join("rg");
  ASSERT_OK(WriteFileAtomic(fake,
                            "#!/bin/sh\n"
                            "printf '%s\\n' '{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"./b\"},\"lines\":{\"text\":\"x\\n\"},"
                            "\"line_number\":2,\"submatches\":[{\"start\":0,\"end\":1}]}}'\n"
                            "printf '%s\\n' '{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"a\"},\"lines\":{\"bytes\":\"eA==\"},"
                            "\"line_number\":1,\"submatches\":[]}}'\n"
                            "printf '%s\\n' '{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"a\"},\"lines\":{\"text\":\"y\"},"
                            "\"line_number\":1,\"submatches\":[]}}'\n"
                            "exec sleep 60\n",
                            0755));
  Error err;
  SearchResult r = run({.Executable = fake, .Query = "x", .Timeout = std::chrono::milliseconds(1500)}, &err);
  EXPECT_TRUE(Is(err, ErrTimeout)) << err.message();
  ASSERT_EQ(r.Matches.size(), 2u);  // the bytes line is dropped
  EXPECT_EQ(r.Matches[0].Path, "a");
  EXPECT_EQ(r.Matches[0].Column, 1);
  EXPECT_EQ(r.Matches[1].Path, "b");
  EXPECT_EQ(r.FilesSearched, 0);
}

TEST(TextClipTest, ClipLineTable) {
  std::string l300(300, 'a'), l301(301, 'a');
  EXPECT_EQ(clipLine(l300, {{0, 1}}).first.size(), 300u);
  auto [t301, r301] = clipLine(l301, {{80, 81}});
  EXPECT_EQ(t301, l301.substr(0, 300));
  EXPECT_EQ(r301, (Ranges{{80, 81}}));
  auto [t81, r81] = clipLine(l301, {{81, 82}});
  EXPECT_EQ(t81, l301.substr(1, 300));
  EXPECT_EQ(r81, (Ranges{{80, 81}}));
  // Start on a continuation byte moves forward; end inside a character moves back.
  std::string multi = "a" + std::string("\xC3\xA9") + std::string(400, 'b');  // é at bytes 1-2
  auto [tm, rm] = clipLine(multi, {{82, 83}});
  EXPECT_EQ(tm, multi.substr(3, 300));  // byte 2 continues é: the start moves to 3
  EXPECT_EQ(rm, (Ranges{{79, 80}}));
  std::string endMulti = std::string(299, 'c') + "\xC3\xA9" + std::string(10, 'd');  // é at 299-300
  auto [te, re] = clipLine(endMulti, {{0, 1}, {298, 305}, {305, 306}});
  EXPECT_EQ(te.size(), 299u);
  EXPECT_EQ(re, (Ranges{{0, 1}, {298, 299}}));
  // A range before the clip start is dropped.
  auto [tb, rb] = clipLine(l301 + "zz", {{200, 202}, {10, 12}});
  EXPECT_EQ(rb, (Ranges{{80, 82}}));
  (void)tb;
}

TEST(TextClipTest, QueryErrorDetailAndArgs) {
  EXPECT_EQ(queryErrorDetail("rg: regex parse error:\n    (x\n    ^\nerror: unclosed group\n"),
            "regex parse error: unclosed group");
  EXPECT_EQ(queryErrorDetail("  \n \n"), "no message");
  EXPECT_EQ(queryErrorDetail("rg: something broke\n"), "something broke");
  EXPECT_EQ(args({.Query = "-x"}),
            (std::vector<std::string>{"--no-config", "--json", "--max-count", "50", "--max-columns", "300",
                                      "--max-filesize", "2M", "--smart-case", "--fixed-strings", "--", "-x", "."}));
  std::vector<std::string> ign = args({.Query = "q", .Regex = true, .IncludeIgnored = true});
  EXPECT_EQ(std::vector<std::string>(ign.begin() + 9, ign.end()),
            (std::vector<std::string>{"--no-ignore-vcs", "--hidden", "--follow", "--glob", "!.git", "--", "q", "."}));
}

}  // namespace
}  // namespace keplo::textsearch
