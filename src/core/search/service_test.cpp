// The search service on its own: a real store file, real git repositories
// and real ripgrep, with neighbours that record the events.
#include "core/search/service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "core/contract/errors.h"
#include "json/codec.h"
#include "worktrees/gitfixture.h"

namespace keplo::core::search {
namespace {

using worktrees::testing::HermeticEnv;
using worktrees::testing::Sh;
using worktrees::testing::TestGit;

class SearchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    home_ = dir_.Join("home");
    ASSERT_OK(MkdirAll(home_, 0755));
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    lister_.git = TestGit(home_);
    make();
  }
  void TearDown() override { svc_.reset(); }
  void make(std::function<Result<std::string>()> locate = {}, Duration deadline = Duration::zero()) {
    Neighbours n{
        .store = st_.get(),
        .ctx = ctx_,
        .clock = &clock_,
        .lister = [this] { return lister_; },
        .project = [this](const Context& c, std::string_view id) -> Result<store::Project> {
          Result<store::Project> p = st_->Projects.Get(c, id);
          if (!p) return Fail(contract::Coded(contract::code::kNotFound, Sprintf("project %q", id)));
          return p;
        },
        .emit =
            [this](std::string_view name, const contract::Payload& p) {
              std::lock_guard lock(mu_);
              events_.push_back(std::string(name) + " " + p.Json());
            },
        .pageError = [](const Error& e) { return contract::FindCoded(e) ? e : contract::Coded("internal", e.message(), e); },
        .watch = [this](const std::string& id, const std::string&, std::function<void(std::string_view)>) {
          std::lock_guard lock(mu_);
          events_.push_back("watch " + id);
        },
        .ignored = [this](const Context& c, const std::string& folder, const std::vector<std::string>& rel) {
          return filenames::checkIgnore(c, lister_, folder, rel);
        },
        .locateRipgrep = std::move(locate),
        .textDeadline = deadline,
    };
    svc_ = std::make_unique<Service>(std::move(n));
  }
  // A project folder built by script, registered in the store; its id.
  std::string project(const std::string& name, const std::string& script) {
    std::string path = dir_.Join(name);
    EXPECT_OK(MkdirAll(path, 0755));
    Sh(path, script, HermeticEnv(home_));
    Result<store::Project> p = st_->Projects.Upsert(ctx_, {path, name, std::string(store::kSourceManual)});
    EXPECT_OK(p);
    return p ? p->ID : "";
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until the project's index has left "building".
  std::string settled(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      auto st = svc_->GetFileIndexStatus(json::List<std::string>{id});
      if (st && (*st)[0].state != "building") return (*st)[0].state;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "building";
  }
  contract::FileSearchRequest fileReq(std::vector<std::string> ids, std::string query, int64_t limit = 0) {
    contract::FileSearchRequest r;
    r.projectIds = json::List<std::string>(std::move(ids));
    r.query = std::move(query);
    r.limit = limit;
    return r;
  }
  contract::TextSearchRequest textReq(std::vector<std::string> ids, std::string query) {
    contract::TextSearchRequest r;
    r.projectIds = json::List<std::string>(std::move(ids));
    r.query = std::move(query);
    return r;
  }

  ScopedTempDir dir_;
  std::string home_;
  Context ctx_;
  std::unique_ptr<store::Store> st_;
  filenames::Lister lister_;
  FakeClock clock_;
  std::unique_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(SearchServiceTest, FileIndexSwitch) {
  std::string a = project("a", "git init -q .\necho 1 > one.txt; echo 2 > two.txt\n");
  ASSERT_OK(svc_->SetProjectFileIndex(a, true));
  ASSERT_OK(svc_->SetProjectFileIndex(a, true));  // a second switch-on changes nothing
  EXPECT_EQ(settled(a), "ready");
  Result<store::Project> stored = st_->Projects.Get(ctx_, a);
  ASSERT_OK(stored);
  EXPECT_TRUE(stored->FileIndex);
  std::vector<std::string> ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], "watch " + a);
  EXPECT_EQ(ev[1], "fileindex:status {\"projectId\":\"" + a + "\",\"state\":\"building\",\"files\":0,\"truncated\":false}");
  EXPECT_EQ(ev.back(), "fileindex:status {\"projectId\":\"" + a + "\",\"state\":\"ready\",\"files\":2,\"truncated\":false}");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), ev[1]), 1);

  auto st = svc_->GetFileIndexStatus(json::List<std::string>{a, "nope", a});
  ASSERT_OK(st);
  ASSERT_EQ(st->size(), 3u);
  EXPECT_EQ((*st)[0].state, "ready");
  EXPECT_EQ((*st)[1].state, "off");
  EXPECT_EQ((*st)[1].files, 0);

  ASSERT_OK(svc_->SetProjectFileIndex(a, false));
  ASSERT_OK(svc_->SetProjectFileIndex(a, false));  // "off" again, also without an index
  ev = events();
  EXPECT_EQ(ev.back(), "fileindex:status {\"projectId\":\"" + a + "\",\"state\":\"off\",\"files\":0,\"truncated\":false}");
  EXPECT_EQ(ev[ev.size() - 2], ev.back());
  Error unknown = svc_->SetProjectFileIndex("nope", true);
  EXPECT_EQ(unknown.message(), "not_found: project \"nope\"");
}

TEST_F(SearchServiceTest, StartsStoredIndexesOnce) {
  std::string a = project("a", "echo 1 > one.txt\n");
  std::string b = project("b", "echo 1 > one.txt\n");
  ASSERT_OK(st_->Projects.SetFileIndex(ctx_, b, true));
  svc_->startNameIndexes(ctx_);
  EXPECT_EQ(settled(b), "ready");
  auto st = svc_->GetFileIndexStatus(json::List<std::string>{a, b});
  ASSERT_OK(st);
  EXPECT_EQ((*st)[0].state, "off");
  svc_->dropNameIndexes();
  ASSERT_OK(svc_->SetProjectFileIndex(a, true));  // after the stop no index starts
  EXPECT_EQ((*svc_->GetFileIndexStatus(json::List<std::string>{a}))[0].state, "off");
}

TEST_F(SearchServiceTest, SearchProjectFiles) {
  std::string a = project("a", "git init -q .\nmkdir src; echo 1 > src/view.go; echo 2 > src/viewer.go\n");
  std::string b = project("b", "mkdir lib; echo 1 > lib/view.go\n");
  ASSERT_OK(svc_->SetProjectFileIndex(a, true));
  ASSERT_EQ(settled(a), "ready");

  struct LimitCase {
    int64_t limit;
    bool ok;
  };
  for (LimitCase c : {LimitCase{0, true}, LimitCase{200, true}, LimitCase{201, false}, LimitCase{-1, false}}) {
    auto r = svc_->SearchProjectFiles(fileReq({a}, "view", c.limit));
    EXPECT_EQ(r.has_value(), c.ok) << c.limit;
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid_argument: limit must be 1..200");
    }
  }
  EXPECT_EQ(svc_->SearchProjectFiles(fileReq({}, "view")).error().message(), "invalid_argument: projectIds is empty");

  auto r = svc_->SearchProjectFiles(fileReq({b, a, b}, "view.go:12:5"));
  ASSERT_OK(r);
  std::vector<std::string> got;
  for (const auto& h : r->hits) got.push_back(h.projectId + ":" + h.path + ":" + std::to_string(h.score));
  // Equal scores: shorter path, then bytes; both projects merged by score.
  EXPECT_EQ(got, (std::vector<std::string>{b + ":lib/view.go:1019", a + ":src/view.go:1019", a + ":src/viewer.go:312"}));
  EXPECT_EQ(r->line, 12);
  EXPECT_EQ(r->column, 5);
  EXPECT_FALSE(r->indexed);  // b has no index
  EXPECT_FALSE(r->building);
  EXPECT_EQ(r->total, 3);
  EXPECT_TRUE(r->skipped.empty());

  auto cut = svc_->SearchProjectFiles(fileReq({a, b}, "view", 1));
  ASSERT_OK(cut);
  EXPECT_EQ(cut->hits.size(), 1u);
  EXPECT_EQ(cut->total, 3);
  EXPECT_FALSE(cut->truncated);
  EXPECT_FALSE(cut->line.has_value());
  EXPECT_FALSE(cut->column.has_value());
  auto indexedOnly = svc_->SearchProjectFiles(fileReq({a}, "view"));
  ASSERT_OK(indexedOnly);
  EXPECT_TRUE(indexedOnly->indexed);

  // One project's folder gone: skipped; all gone: the first failure, coded.
  ASSERT_OK(RemoveAll(dir_.Join("b")));
  auto one = svc_->SearchProjectFiles(fileReq({a, b}, "view"));
  ASSERT_OK(one);
  EXPECT_EQ(one->skipped, json::List<std::string>{b});
  EXPECT_EQ(one->hits.size(), 2u);
  auto none = svc_->SearchProjectFiles(fileReq({b}, "view"));
  ASSERT_FALSE(none);
  EXPECT_EQ(contract::CodeOf(none.error()), "internal");
  EXPECT_EQ(svc_->SearchProjectFiles(fileReq({"nope"}, "view")).error().message(), "not_found: project \"nope\"");
}

const char* kSearchTextTree =
    "git init -q .\n"
    "printf 'needle one\\n' > a.txt\n"
    "printf '*.log\\n' > .gitignore\n"
    "printf 'needle log\\n' > x.log\n"
    "printf 'needle dot\\n' > .dotfile\n";

TEST_F(SearchServiceTest, SearchProjectTextMergesAndMarks) {
  ScopedTempDir outside("searchout-");
  Sh(outside.path(), "printf 'needle linked\\n' > l.txt", HermeticEnv(home_));
  std::string a = project("a", std::string(kSearchTextTree) + "ln -s " + outside.path() + " linked\n");
  std::string b = project("b", "printf 'needle b\\n' > b.txt\n");
  auto r = svc_->SearchProjectText(textReq({a, b, a}, "needle"));
  ASSERT_OK(r);
  std::vector<std::string> got;
  for (const auto& h : r->hits) got.push_back(h.path + (h.ignored ? " ignored" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(r->hits[0].projectId, a);
  EXPECT_EQ(r->hits[0].column, 1);
  EXPECT_EQ(r->hits[0].match.size(), 1u);

  auto req = textReq({a}, "needle");
  req.includeIgnored = true;
  auto ign = svc_->SearchProjectText(req);
  ASSERT_OK(ign);
  got.clear();
  for (const auto& h : ign->hits) got.push_back(h.path + (h.ignored ? " ignored" : ""));
  // a.txt once and unmarked; the dot-file git does not ignore unmarked and
  // before the marked ones; the linked folder marked without git.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a.txt");
  EXPECT_EQ(got[1], ".dotfile");
  EXPECT_EQ(std::set<std::string>(got.begin() + 2, got.end()),
            (std::set<std::string>{"x.log ignored", "linked/l.txt ignored"}));

  // A vanished folder is skipped; when it is the only one, not_found.
  ASSERT_OK(RemoveAll(dir_.Join("b")));
  auto skip = svc_->SearchProjectText(textReq({a, b}, "needle"));
  ASSERT_OK(skip);
  EXPECT_EQ(skip->skipped, json::List<std::string>{b});
  EXPECT_EQ(svc_->SearchProjectText(textReq({b}, "needle")).error().message(),
            "not_found: the project folder is not there");

  auto bad = textReq({a}, "(unclosed");
  bad.regex = true;
  EXPECT_EQ(svc_->SearchProjectText(bad).error().message(), "invalid_argument: regex parse error: unclosed group");
  EXPECT_EQ(svc_->SearchProjectText(textReq({a}, "two\nlines")).error().message(),
            "invalid_argument: the text to find must be on one line");
  EXPECT_EQ(svc_->SearchProjectText(textReq({}, "x")).error().message(),
            "invalid_argument: name at least one project to search");
  EXPECT_EQ(svc_->SearchProjectText(textReq({a}, "")).error().message(), "invalid_argument: the text to find is empty");
  EXPECT_EQ(svc_->SearchProjectText(textReq({"nope"}, "x")).error().message(), "not_found: project \"nope\"");
}

TEST_F(SearchServiceTest, SearchProjectTextCap) {
  std::string script = "i=0; while [ $i -lt 300 ]; do echo hit >> f$((i / 30)).txt; i=$((i+1)); done\n";
  std::string a = project("a", script), b = project("b", script);
  auto r = svc_->SearchProjectText(textReq({a, b}, "hit"));
  ASSERT_OK(r);
  ASSERT_EQ(r->hits.size(), 500u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->hits[299].projectId, a);
  EXPECT_EQ(r->hits[300].projectId, b);
  EXPECT_EQ(r->filesSearched, 20);
}

TEST_F(SearchServiceTest, RipgrepMissingAndTimeOut) {
  std::string a = project("a", "echo x > a.txt\n");
  make([] { return Result<std::string>(Fail(textsearch::ErrUnavailable)); });
  EXPECT_EQ(svc_->SearchProjectText(textReq({a}, "x")).error().message(),
            "unavailable: searching text needs ripgrep, which is not installed with this build");

  std::string fake = dir_.Join("slow-rg");
  ASSERT_OK(WriteFileAtomic(fake, "#!/bin/sh\nexec sleep 60\n", 0755));
  make([fake] { return Result<std::string>(fake); }, std::chrono::milliseconds(300));
  Error err = svc_->SearchProjectText(textReq({a}, "x")).error();
  EXPECT_EQ(contract::CodeOf(err), "timeout");
  EXPECT_EQ(err.message(), "timeout: the search took longer than 10 seconds; narrow the text or the projects");
}

// A newer request with the same id, and CancelTextSearch, cancel a running one.
TEST_F(SearchServiceTest, CancelTextSearch) {
  std::string a = project("a", "echo x > a.txt\n");
  std::string fake = dir_.Join("hang-rg"), started = dir_.Join("started");
  ASSERT_OK(WriteFileAtomic(fake, "#!/bin/sh\necho >> " + started + "\nexec sleep 60\n", 0755));
  make([fake] { return Result<std::string>(fake); });
  auto waitStarts = [&](size_t n) {
    for (int i = 0; i < 4000; ++i) {
      Result<std::string> s = ReadFile(started);
      if (s && s->size() >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto req = textReq({a}, "x");
  req.requestId = "r1";
  auto first = std::async(std::launch::async, [&] { return svc_->SearchProjectText(req); });
  waitStarts(1);
  auto second = std::async(std::launch::async, [&] { return svc_->SearchProjectText(req); });
  Result<contract::TextSearchResult> r1 = first.get();
  EXPECT_EQ(r1.error().message(), "unavailable: the text search was cancelled");
  waitStarts(2);
  ASSERT_OK(svc_->CancelTextSearch("unknown"));
  ASSERT_OK(svc_->CancelTextSearch(""));
  ASSERT_OK(svc_->CancelTextSearch("r1"));
  EXPECT_EQ(second.get().error().message(), "unavailable: the text search was cancelled");
}

TEST(TextSearchRegistryTest, RemoverKeepsTheSuccessor) {
  TextSearchRegistry reg;
  auto [c1, cancel1] = WithCancel(Background());
  auto [c2, cancel2] = WithCancel(Background());
  auto remove1 = reg.add("id", cancel1);
  auto remove2 = reg.add("id", cancel2);
  EXPECT_TRUE(c1.IsDone());  // the older request is cancelled
  remove1();                 // and its end does not remove the newer one
  reg.cancel("id");
  EXPECT_TRUE(c2.IsDone());
  remove2();
  reg.add("", cancel1)();  // an empty id registers nothing
}

}  // namespace
}  // namespace keplo::core::search
