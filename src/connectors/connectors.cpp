#include "connectors/connectors.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/hash.h"

namespace keplo::connectors {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kAuth: return "auth";
    case Kind::kScope: return "scope";
    case Kind::kRateLimited: return "rateLimited";
    case Kind::kNotFound: return "notFound";
    case Kind::kInvalid: return "invalid";
    case Kind::kServer: return "server";
    case Kind::kOffline: return "offline";
    case Kind::kTooLarge: return "tooLarge";
    case Kind::kUnsupported: return "unsupported";
    case Kind::kWrongSite: return "wrongSite";
  }
  return "invalid";
}

std::string Error::text() const {
  if (Status != 0) return Sprintf("connectors: %s (HTTP %d): %s", KindName(Kind), Status, Msg);
  return Sprintf("connectors: %s: %s", KindName(Kind), Msg);
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }
void PrintTo(const Error& e, std::ostream* os) {
  *os << e.text();
  if (e.RetryAfter.count() != 0) *os << " (retry after " << DurationString(e.RetryAfter) << ")";
}

namespace {

using OJ = nlohmann::ordered_json;

// Times as RFC 3339 with the fraction's trailing zeros cut; the zero time is
// Go's "0001-01-01T00:00:00Z".
std::string timeText(const Time& t) { return t.UTC().FormatRFC3339Nano(); }

OJ personJSON(const std::optional<Person>& p) {
  if (!p) return nullptr;
  return OJ{{"id", p->ID}, {"name", p->Name}};
}

OJ linkJSON(const Link& l) { return OJ{{"key", l.Key}, {"title", l.Title}, {"status", l.Status}, {"type", l.Type}}; }

template <class T, class F>
OJ listJSON(const json::List<T>& list, F each) {
  if (!list.filled()) return nullptr;
  OJ out = OJ::array();
  for (const T& v : list) out.push_back(each(v));
  return out;
}

OJ ticketJSON(const Ticket& t) {
  OJ j;
  j["provider"] = t.Provider;
  j["key"] = t.Key;
  j["url"] = t.URL;
  j["title"] = t.Title;
  j["type"] = t.Type;
  j["status"] = t.Status;
  j["statusCategory"] = t.StatusCategory;
  j["priority"] = t.Priority;
  j["labels"] = listJSON(t.Labels, [](const std::string& s) { return OJ(s); });
  j["assignee"] = personJSON(t.Assignee);
  j["reporter"] = personJSON(t.Reporter);
  j["bodyMd"] = t.BodyMd;
  j["acceptance"] = t.Acceptance;
  j["comments"] = listJSON(t.Comments, [](const Comment& c) {
    return OJ{{"id", c.ID},
              {"author", OJ{{"id", c.Author.ID}, {"name", c.Author.Name}}},
              {"association", c.Association},
              {"created", timeText(c.Created)},
              {"bodyMd", c.BodyMd}};
  });
  j["links"] = listJSON(t.Links, linkJSON);
  j["parent"] = t.Parent ? linkJSON(*t.Parent) : OJ(nullptr);
  j["subtasks"] = listJSON(t.Subtasks, linkJSON);
  j["sprint"] = t.Sprint;
  j["attachments"] = listJSON(t.Attachments, [](const Attachment& a) {
    return OJ{{"id", a.ID}, {"name", a.Name}, {"mime", a.Mime}, {"bytes", a.Bytes}, {"url", a.URL}};
  });
  j["scope"] = t.Scope;
  j["fetchedAt"] = timeText(t.FetchedAt);
  j["hash"] = t.Hash;
  if (!t.Created.IsZero()) j["created"] = timeText(t.Created);
  if (!t.Updated.IsZero()) j["updated"] = timeText(t.Updated);
  return j;
}

OJ summaryJSON(const TicketSummary& s) {
  OJ j;
  j["key"] = s.Key;
  j["url"] = s.URL;
  j["title"] = s.Title;
  j["type"] = s.Type;
  j["status"] = s.Status;
  j["statusCategory"] = s.StatusCategory;
  j["priority"] = s.Priority;
  j["updated"] = timeText(s.Updated);
  j["scope"] = s.Scope;
  j["sprint"] = s.Sprint;
  return j;
}

// Tracker text that is not valid UTF-8 is replaced, never thrown about.
std::string dump(const OJ& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

template <class T>
void fill(json::List<T>& list) {
  if (!list.filled()) list = json::List<T>::Empty();
}

}  // namespace

std::string TicketJSON(const Ticket& t) { return dump(ticketJSON(t)); }
std::string TicketSummaryJSON(const TicketSummary& s) { return dump(summaryJSON(s)); }

std::string PageJSON(const Page<TicketSummary>& p) {
  OJ items = OJ::array();
  for (const TicketSummary& s : p.Items) items.push_back(summaryJSON(s));
  OJ j;
  j["items"] = std::move(items);
  j["next"] = p.Next;
  return dump(j);
}

std::string AccountJSON(const Account& a) {
  OJ j;
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["login"] = a.Login;
  j["site"] = a.Site;
  j["cloudId"] = a.CloudID;
  j["apiBase"] = a.APIBase;
  j["write"] = a.Write;
  return dump(j);
}

std::string ContentHash(const Ticket& t) {
  Ticket c = t;
  c.FetchedAt = Time();
  c.Hash.clear();
  c.Created = Time();
  c.Updated = Time();
  Sha256Digest d = Sha256(TicketJSON(c));
  return HexEncode(std::span<const uint8_t>(d.data(), 8));
}

void Seal(Ticket& t, Time now) {
  fill(t.Labels);
  fill(t.Comments);
  fill(t.Links);
  fill(t.Subtasks);
  fill(t.Attachments);
  if (t.FetchedAt.IsZero()) t.FetchedAt = now.UTC();
  t.Hash = ContentHash(t);
}

void KeepNewestComments(json::List<Comment>& comments, int n) {
  if (n <= 0 || comments.size() <= static_cast<size_t>(n)) return;
  std::vector<Comment>& v = comments.mutable_items();
  v.erase(v.begin(), v.end() - n);
}

}  // namespace keplo::connectors
