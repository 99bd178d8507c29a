#include "connectors/connectors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"

namespace keplo::connectors {
namespace {

TEST(TrackerError, TextWithAndWithoutStatus) {
  EXPECT_EQ((Error{Kind::kServer, 502, "Bad Gateway", Duration{0}}).text(), "connectors: server (HTTP 502): Bad Gateway");
  EXPECT_EQ((Error{Kind::kOffline, 0, "cancelled", Duration{0}}).text(), "connectors: offline: cancelled");
  // %v prints the text, as log lines use it.
  EXPECT_EQ(Sprintf("%v", Error{Kind::kRateLimited, 429, "rate limited", 2 * kSecond}),
            "connectors: rateLimited (HTTP 429): rate limited");
}

TEST(TrackerError, KindNames) {
  const std::pair<Kind, std::string_view> cases[] = {
      {Kind::kAuth, "auth"},         {Kind::kScope, "scope"},       {Kind::kRateLimited, "rateLimited"},
      {Kind::kNotFound, "notFound"}, {Kind::kInvalid, "invalid"},   {Kind::kServer, "server"},
      {Kind::kOffline, "offline"},   {Kind::kTooLarge, "tooLarge"}, {Kind::kUnsupported, "unsupported"},
      {Kind::kWrongSite, "wrongSite"},
  };
  for (const auto& [k, name] : cases) EXPECT_EQ(KindName(k), name);
}

TEST(SecretText, EveryFormattingPathHidesTheToken) {
  Secret s{"basic", "user@example.com:tok-123", "refresh-456", Time()};
  const std::string want = "connectors.Secret{basic, redacted}";
  std::ostringstream os;
  os << s;
  std::vector<std::string> forms = {s.String(), fmt::format("{}", s), os.str(), ::testing::PrintToString(s),
                                    Sprintf("%v", s), Sprintf("%s", s)};
  for (const std::string& f : forms) {
    EXPECT_EQ(f, want);
    EXPECT_EQ(f.find("tok-123"), std::string::npos);
    EXPECT_EQ(f.find("refresh-456"), std::string::npos);
  }
}

Ticket sample() {
  Ticket t;
  t.Provider = "github";
  t.Key = "o/r#7";
  t.URL = "https://github.com/o/r/issues/7";
  t.Title = "Crash on start";
  t.Type = "Issue";
  t.Status = "open";
  t.StatusCategory = "todo";
  t.Reporter = Person{"octo", "octo"};
  t.BodyMd = "It *crashes*.";
  t.Scope = "o/r";
  return t;
}

TEST(TicketJSON, ShapeBeforeAndAfterSeal) {
  Ticket t = sample();
  nlohmann::ordered_json before = nlohmann::ordered_json::parse(TicketJSON(t));
  // Lists never filled are null until Seal; an unassigned ticket has a null assignee.
  EXPECT_TRUE(before["labels"].is_null());
  EXPECT_TRUE(before["assignee"].is_null());
  EXPECT_TRUE(before["parent"].is_null());
  EXPECT_FALSE(before.contains("created"));
  EXPECT_FALSE(before.contains("updated"));

  Seal(t, Time::Date(2024, 5, 6, 7, 8, 9, 120'000'000, 3600));
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(TicketJSON(t));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "key", "url", "title", "type", "status", "statusCategory",
                                            "priority", "labels", "assignee", "reporter", "bodyMd", "acceptance",
                                            "comments", "links", "parent", "subtasks", "sprint", "attachments",
                                            "scope", "fetchedAt", "hash"}));
  for (const char* list : {"labels", "comments", "links", "subtasks", "attachments"}) {
    EXPECT_EQ(j[list], nlohmann::ordered_json::array()) << list;
  }
  EXPECT_EQ(j["fetchedAt"], "2024-05-06T06:08:09.12Z");  // UTC, trailing zeros cut
  EXPECT_EQ(j["reporter"], (nlohmann::ordered_json{{"id", "octo"}, {"name", "octo"}}));

  t.Created = Time::Date(2024, 1, 2);
  t.Updated = Time::Date(2024, 1, 3, 4, 5, 6);
  connectors::Comment c;
  c.ID = "1";
  c.BodyMd = "hi";
  t.Comments.push_back(c);
  j = nlohmann::ordered_json::parse(TicketJSON(t));
  EXPECT_EQ(j["created"], "2024-01-02T00:00:00Z");
  EXPECT_EQ(j["updated"], "2024-01-03T04:05:06Z");
  // A comment without a time shows Go's zero time; its author is an empty person.
  EXPECT_EQ(j["comments"][0]["created"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["comments"][0]["author"], (nlohmann::ordered_json{{"id", ""}, {"name", ""}}));
}

TEST(TicketJSON, InvalidUTF8IsReplacedNotThrown) {
  Ticket t = sample();
  t.Title = "bad \xff byte";
  std::string text = TicketJSON(t);
  EXPECT_NE(text.find("bad \xEF\xBF\xBD byte"), std::string::npos);
  EXPECT_EQ(ContentHash(t).size(), 16u);
}

TEST(Seal, KeepsASetFetchedAtAndFillsTheHash) {
  Ticket t = sample();
  t.FetchedAt = Time::Date(2020, 1, 1);
  Seal(t, Time::Date(2024, 1, 1));
  EXPECT_EQ(t.FetchedAt, Time::Date(2020, 1, 1));
  EXPECT_EQ(t.Hash, ContentHash(t));
  EXPECT_EQ(t.Hash.size(), 16u);
  EXPECT_EQ(t.Hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ContentHash, IgnoresFetchTimesAndDatesButNothingElse) {
  Ticket a = sample();
  Ticket b = sample();
  Seal(a, Time::Date(2024, 1, 1));
  b.Created = Time::Date(2023, 1, 1);
  b.Updated = Time::Date(2023, 6, 1);
  Seal(b, Time::Date(2024, 3, 1, 12));
  EXPECT_EQ(a.Hash, b.Hash);

  // Any other field changes it.
  using Change = std::function<void(Ticket&)>;
  const std::pair<const char*, Change> changes[] = {
      {"title", [](Ticket& t) { t.Title += "!"; }},
      {"status", [](Ticket& t) { t.Status = "closed"; }},
      {"label", [](Ticket& t) { t.Labels.push_back("bug"); }},
      {"assignee", [](Ticket& t) { t.Assignee = Person{"a", "A"}; }},
      {"comment", [](Ticket& t) { t.Comments.push_back(connectors::Comment{"9", {}, "", Time(), "x"}); }},
      {"attachment", [](Ticket& t) { t.Attachments.push_back(Attachment{"1", "a.png", "image/png", 3, "u"}); }},
      {"parent", [](Ticket& t) { t.Parent = Link{"P-1", "", "", "parent"}; }},
      {"sprint", [](Ticket& t) { t.Sprint = "S1"; }},
  };
  for (const auto& [name, change] : changes) {
    Ticket c = sample();
    change(c);
    Seal(c, Time::Date(2024, 1, 1));
    EXPECT_NE(c.Hash, a.Hash) << name;
  }
}

TEST(KeepNewestComments, KeepsTheLastNOldestFirst) {
  json::List<connectors::Comment> cs;
  for (int i = 1; i <= 10; i++) cs.push_back(connectors::Comment{std::to_string(i), {}, "", Time(), ""});
  json::List<connectors::Comment> all = cs;
  KeepNewestComments(all, 0);
  EXPECT_EQ(all.size(), 10u);
  KeepNewestComments(cs, 3);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].ID, "8");
  EXPECT_EQ(cs[2].ID, "10");
}

TEST(PageJSON, ItemsAreAlwaysAList) {
  EXPECT_EQ(PageJSON(Page<TicketSummary>{}), R"({"items":[],"next":""})");
  Page<TicketSummary> p;
  p.Items.push_back(TicketSummary{"o/r#1", "u", "t", "Issue", "open", "todo", "", Time(), "o/r", ""});
  p.Next = "n";
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(PageJSON(p));
  EXPECT_EQ(j["items"][0]["updated"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["next"], "n");
}

// A provider that lists states, and one that does not.
class Listing : public StateLister {
 public:
  Outcome<std::vector<std::string>> States(const Context&, const Conn&) const override {
    return std::vector<std::string>{"To Do", "Done"};
  }
};
class Plain : public Provider {
 public:
  Caps Capabilities() const override { return {}; }
  Outcome<> Comment(const Context&, const Conn&, const Ref&, std::string_view) const override { return {}; }
  Outcome<> DeleteComment(const Context&, const Conn&, const Ref&, std::string_view) const override { return {}; }
  Outcome<> DownloadAttachment(const Context&, const Conn&, const AttachmentRef&, const std::string&,
                               int64_t) const override {
    return {};
  }
  Outcome<> EditComment(const Context&, const Conn&, const Ref&, std::string_view, std::string_view) const override {
    return {};
  }
  Outcome<Ticket> Get(const Context&, const Conn&, const Ref&, GetOptions) const override { return Ticket{}; }
  std::string ID() const override { return "plain"; }
  Outcome<Page<TicketSummary>> MyIssues(const Context&, const Conn&, std::string_view) const override {
    return Page<TicketSummary>{};
  }
  std::optional<Ref> ParseRef(std::string_view) const override { return std::nullopt; }
  Outcome<Page<TicketSummary>> Search(const Context&, const Conn&, const SavedQuery&,
                                      std::string_view) const override {
    return Page<TicketSummary>{};
  }
  Outcome<> SetStatus(const Context&, const Conn&, const Ref&, std::string_view) const override { return {}; }
  Outcome<Account> Test(const Context&, const Conn&) const override { return Account{}; }
  Outcome<std::vector<Transition>> Transitions(const Context&, const Conn&, const Ref&) const override {
    return std::vector<Transition>{};
  }
};
class WithStates : public Plain, public Listing {};

TEST(StateLister, FoundAtRunTime) {
  Plain plain;
  WithStates listing;
  EXPECT_EQ(StatesOf(plain), nullptr);
  const StateLister* s = StatesOf(listing);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->States(Context(), Conn{})->size(), 2u);
}

}  // namespace
}  // namespace keplo::connectors
