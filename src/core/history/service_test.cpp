// The history query over a real store file with seeded projects and sessions.
#include "core/history/service.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core::history {
namespace {

class HistoryQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
  }
  std::string project(const std::string& path, const std::string& name) {
    Result<store::Project> p = st_->Projects.Upsert(ctx_, {.Path = path, .DisplayName = name, .Source = "manual"});
    EXPECT_OK(p);
    return p ? p->ID : "";
  }
  // A session whose last activity is minute m of a fixed hour.
  void session(const std::string& native, const std::string& project, const std::string& title, int minute,
               const std::string& status = "closed", const std::string& override_ = "") {
    store::SessionRecord r{.Agent = "claude", .NativeID = native, .ProjectID = project, .Origin = "external",
                           .Status = status, .Title = title};
    r.StartedAt = Time::Date(2026, 3, 1, 9, 0);
    r.LastActivityAt = Time::Date(2026, 3, 1, 10, minute);
    ASSERT_OK(st_->Sessions.Upsert(ctx_, r));
    if (!override_.empty()) {
      ASSERT_OK(st_->Sessions.SetTitleOverride(ctx_, "claude:" + native, override_));
    }
  }
  static Filter page(int64_t p, int64_t per) {
    Filter f;
    f.page = p;
    f.perPage = per;
    return f;
  }
  static std::vector<std::string> ids(const Page& p) {
    std::vector<std::string> out;
    for (const contract::SessionView& v : p.items) out.push_back(v.id);
    return out;
  }

  Context ctx_;
  ScopedTempDir dir_{"keplo-history-"};
  std::unique_ptr<store::Store> st_;
};

TEST_F(HistoryQueryTest, RefusesBadFiltersWithTheirMessages) {
  Service svc(st_.get(), nullptr, nullptr, nullptr);
  auto with = [](std::function<void(Filter&)> set) {
    Filter f = page(1, 20);
    set(f);
    return f;
  };
  struct Case {
    std::string name;
    Filter f;
    std::string want;  // empty: accepted
  } cases[] = {
      {"page 0", with([](Filter& f) { f.page = 0; }), "invalid_argument: page 0"},
      {"perPage 201", with([](Filter& f) { f.perPage = 201; }), "invalid_argument: perPage 201 (1…200)"},
      {"perPage 0", with([](Filter& f) { f.perPage = 0; }), "invalid_argument: perPage 0 (1…200)"},
      {"perPage 200", with([](Filter& f) { f.perPage = 200; }), ""},
      {"unknown agent", with([](Filter& f) { f.agent = "vim\"x"; }), "invalid_argument: agent \"vim\\\"x\""},
      {"empty agent", with([](Filter& f) { f.agent = ""; }), "invalid_argument: agent \"\""},
      {"known agent", with([](Filter& f) { f.agent = "grok"; }), ""},
      {"unknown badge", with([](Filter& f) { f.badge = "busy"; }), "invalid_argument: badge \"busy\""},
      {"from not RFC 3339", with([](Filter& f) { f.from = "2026-03-01"; }),
       "invalid_argument: from \"2026-03-01\" is not RFC 3339"},
      {"to not RFC 3339", with([](Filter& f) { f.to = "yesterday"; }),
       "invalid_argument: to \"yesterday\" is not RFC 3339"},
      {"fractional seconds", with([](Filter& f) { f.from = "2026-03-01T10:00:00.123456789+02:00"; }), ""},
  };
  for (const Case& c : cases) {
    Result<Page> got = svc.Query(ctx_, c.f);
    if (c.want.empty()) {
      EXPECT_OK(got) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    Error mapped = mapErr(got.error());
    EXPECT_EQ(mapped.message(), c.want) << c.name;
    EXPECT_EQ(errCode(got.error()), "invalid_argument") << c.name;
  }
}

TEST_F(HistoryQueryTest, FilterJsonTellsAbsentFromEmpty) {
  Result<Filter> absent = json::FromJson<Filter>(R"({"page":1,"perPage":5})");
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->agent.has_value());
  Result<Filter> empty = json::FromJson<Filter>(R"({"page":1,"perPage":5,"agent":""})");
  ASSERT_OK(empty);
  ASSERT_TRUE(empty->agent.has_value());
  EXPECT_FALSE(Service::storeFilter(*empty));
}

TEST_F(HistoryQueryTest, SearchMatchesProjectsWholeAndTitlesByOverride) {
  std::string shop = project("/work/shop-front", "Shop");
  std::string misc = project("/work/misc", "Misc");
  session("a", shop, "fix login", 1);
  session("b", shop, "refactor", 2);
  session("c", misc, "shop banner", 3);
  session("d", misc, "shop cart", 4, "closed", "renamed entirely");
  session("e", misc, "unrelated", 5, "closed", "Shop checkout");
  Service svc(st_.get(), nullptr, nullptr, nullptr);

  Filter f = page(1, 10);
  f.query = "  SHOP ";
  Result<Page> got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  // Newest first: e by its override, c by its title, both sessions of the
  // project Shop whatever their titles; d's agent title no longer counts.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"claude:e", "claude:c", "claude:b", "claude:a"}));
  EXPECT_EQ(got->total, 4);

  f.perPage = 3;
  f.page = 2;
  got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"claude:a"}));
  EXPECT_EQ(got->total, 4);
  EXPECT_EQ(got->page, 2);
  EXPECT_EQ(got->perPage, 3);
}

TEST_F(HistoryQueryTest, PlainQueryPagesInTheStore) {
  std::string p = project("/work/app", "App");
  for (int i = 0; i < 5; ++i) session("s" + std::to_string(i), p, "t", i);
  Service svc(st_.get(), nullptr, nullptr, nullptr);
  Filter f = page(2, 2);
  f.projectId = "nope";
  f.ProjectIDs = {p};  // replaces projectId
  Result<Page> got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"claude:s2", "claude:s1"}));
  EXPECT_EQ(got->total, 5);
}

TEST_F(HistoryQueryTest, BadgeFilterReadsEveryRowAndCountsMatches) {
  std::string p = project("/work/app", "App");
  session("w1", p, "t", 1, "working");
  session("c1", p, "t", 2);
  session("w2", p, "t", 3, "working");
  session("c2", p, "t", 4);
  Service svc(st_.get(), nullptr, nullptr, nullptr);
  Result<Page> all = svc.Query(ctx_, page(1, 10));
  ASSERT_OK(all);
  std::string running;
  for (const contract::SessionView& v : all->items) {
    if (v.id == "claude:w1") running = v.badge.kind;
  }
  ASSERT_FALSE(running.empty());

  Filter f = page(1, 1);
  f.badge = running;
  Result<Page> got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"claude:w2"}));
  EXPECT_EQ(got->total, 2);
}

TEST_F(HistoryQueryTest, MergesRemoteRowsNewestFirstLocalBeforeRemoteOnTies) {
  std::string p = project("/work/app", "App");
  session("l1", p, "t", 10);
  session("l2", p, "t", 20);
  auto remoteView = [](const std::string& id, const std::string& badge) {
    contract::SessionView v;
    v.id = id;
    v.badge.kind = badge;
    return v;
  };
  int calls = 0;
  RemoteFunc remote = [&](const Context&, const Filter&) -> Result<std::vector<RemoteRow>> {
    ++calls;
    return std::vector<RemoteRow>{
        {Time::Date(2026, 3, 1, 10, 20), remoteView("r-tie", "done")},
        {Time::Date(2026, 3, 1, 10, 30), remoteView("r-new", "done")},
        {Time::Date(2026, 3, 1, 10, 15), remoteView("r-err", "error")},
    };
  };
  Service svc(st_.get(), nullptr, nullptr, remote);
  Filter f = page(1, 10);
  f.includeRemote = true;
  Result<Page> got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"r-new", "claude:l2", "r-tie", "r-err", "claude:l1"}));
  EXPECT_EQ(got->total, 5);

  f.badge = "error";
  got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"r-err"}));

  f.badge.reset();
  f.page = 3;
  f.perPage = 2;
  got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"claude:l1"}));
  f.page = 4;
  got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  EXPECT_EQ(got->total, 5);
  EXPECT_EQ(json::ToJson(*got), R"({"items":[],"total":5,"page":4,"perPage":2})");
  EXPECT_EQ(calls, 4);

  // Without a remote function includeRemote changes nothing.
  Service plain(st_.get(), nullptr, nullptr, nullptr);
  got = plain.Query(ctx_, page(1, 10));
  ASSERT_OK(got);
  f = page(1, 10);
  f.includeRemote = true;
  Result<Page> merged = plain.Query(ctx_, f);
  ASSERT_OK(merged);
  EXPECT_EQ(ids(*merged), ids(*got));
}

TEST_F(HistoryQueryTest, EmptyAnswerWritesAnEmptyList) {
  Service svc(st_.get(), nullptr, nullptr, nullptr);
  Result<Page> got = svc.Query(ctx_, page(1, 5));
  ASSERT_OK(got);
  EXPECT_EQ(json::ToJson(*got), R"({"items":[],"total":0,"page":1,"perPage":5})");
  Filter f = page(1, 5);
  f.query = "x";
  got = svc.Query(ctx_, f);
  ASSERT_OK(got);
  EXPECT_EQ(json::ToJson(*got), R"({"items":[],"total":0,"page":1,"perPage":5})");
}

}  // namespace
}  // namespace keplo::core::history
