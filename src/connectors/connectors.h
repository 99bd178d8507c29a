// The tracker contract: what every issue-tracker provider (Jira, Azure
// DevOps, GitLab, GitHub, YouTrack, Linear) offers, the records that pass
// through it, the one ticket shape with Markdown bodies, and the tracker
// error with its ten kinds.
//
// Every tracker operation returns Outcome<T> (std::expected<T, Error>, with
// Outcome<> for operations without a value); callers decide by Error::Kind,
// never by the text. The records are plain values. Providers keep no state
// between calls: everything a call needs comes in its Conn and arguments.
//
// Note: inside this namespace `Error` is the tracker error; the program's
// general error value is keplo::Error.
//
// Thread-safety: the records are plain values; Provider implementations are
// stateless (or guard their own state) and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "connectors/secrets.h"
#include "json/record.h"

namespace keplo::connectors {

class Client;

// The kind of a tracker failure.
enum class Kind {
  kAuth,         // "auth": the credential was refused (HTTP 401)
  kScope,        // "scope": the credential may not do this (HTTP 403)
  kRateLimited,  // "rateLimited": HTTP 429, or 403 with a rate-limit sign
  kNotFound,     // "notFound": HTTP 404 and 410
  kInvalid,      // "invalid": other HTTP 4xx; a malformed URL, key, id or text
  kServer,       // "server": HTTP 5xx; an answer too large or not the JSON expected
  kOffline,      // "offline": no resolve, no connection, time-outs, cancellation
  kTooLarge,     // "tooLarge": a download over its byte limit
  kUnsupported,  // "unsupported": an operation the provider or connection cannot do
  kWrongSite,    // "wrongSite": the address answers but is not this tracker
};

// The kind's name: "auth", "scope", "rateLimited", ...
std::string_view KindName(Kind k);

// A tracker failure.
struct Error {
  connectors::Kind Kind = connectors::Kind::kInvalid;
  int Status = 0;          // the HTTP status; 0 when there was none
  std::string Msg;         // a short lower-case phrase
  Duration RetryAfter{0};  // how long the tracker asks to wait; 0 when it did not say

  // "connectors: <kind> (HTTP <status>): <msg>", or "connectors: <kind>:
  // <msg>" when Status is 0.
  std::string text() const;
  // The same, for %v.
  std::string String() const { return text(); }

  friend bool operator==(const Error&, const Error&) = default;
};
std::ostream& operator<<(std::ostream& os, const Error& e);
void PrintTo(const Error& e, std::ostream* os);

template <class T = void>
using Outcome = std::expected<T, Error>;

// An Error of that kind and message (status 0), as an unexpected value.
inline std::unexpected<Error> Fail(connectors::Kind kind, std::string msg, int status = 0) {
  return std::unexpected<Error>(Error{kind, status, std::move(msg), Duration{0}});
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// What a provider supports.
struct Caps {
  bool Search = false;           // runs saved queries
  bool MyIssues = false;         // lists the user's open assigned issues
  bool Comments = false;         // tickets carry comments
  bool Attachments = false;      // tickets carry downloadable attachments
  bool Transitions = false;      // lists the status moves of a ticket
  bool Labels = false;           // tickets carry labels
  bool WriteComment = false;     // posts comments
  bool SetStatus = false;        // moves a ticket's status
  bool EditOwnComments = false;  // edits and deletes the connection's own comments

  friend bool operator==(const Caps&, const Caps&) = default;
};

// A reference to one ticket: the tracker's key, and the lower-cased host
// (with port) of the link it came from (empty for a bare key).
struct Ref {
  std::string Key;
  std::string Host;
  friend bool operator==(const Ref&, const Ref&) = default;
};

struct Person {
  std::string ID;    // the tracker's account id
  std::string Name;  // display name
  friend bool operator==(const Person&, const Person&) = default;
};

// A linked, parent or sub ticket.
struct Link {
  std::string Key;
  std::string Title;
  std::string Status;
  std::string Type;  // the relation as seen from the ticket
  friend bool operator==(const Link&, const Link&) = default;
};

struct Attachment {
  std::string ID;
  std::string Name;   // file name
  std::string Mime;
  int64_t Bytes = 0;  // the size the tracker reports
  std::string URL;    // where the content is downloaded
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// What DownloadAttachment gets: the ticket and one of its attachments.
struct AttachmentRef {
  connectors::Ref Ref;
  connectors::Attachment Attachment;
};

struct Comment {
  std::string ID;           // what EditComment and DeleteComment take
  Person Author;            // empty when the tracker names none
  std::string Association;  // the author's relation to the repository, where reported
  Time Created;
  std::string BodyMd;       // Markdown
  friend bool operator==(const Comment&, const Comment&) = default;
};

// One whole ticket. Lists that were never filled encode as null until Seal
// makes them empty lists.
struct Ticket {
  std::string Provider;
  std::string Key;
  std::string URL;
  std::string Title;
  std::string Type;
  std::string Status;
  std::string StatusCategory;  // "todo", "inProgress", "done" or empty
  std::string Priority;
  json::List<std::string> Labels;
  std::optional<Person> Assignee;
  std::optional<Person> Reporter;
  std::string BodyMd;
  std::string Acceptance;
  json::List<Comment> Comments;  // oldest first
  json::List<Link> Links;
  std::optional<Link> Parent;
  json::List<Link> Subtasks;
  std::string Sprint;
  json::List<connectors::Attachment> Attachments;
  std::string Scope;
  Time FetchedAt;
  std::string Hash;
  Time Created;  // left out of the JSON when zero
  Time Updated;  // left out of the JSON when zero

  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// One row of an issue list.
struct TicketSummary {
  std::string Key;
  std::string URL;
  std::string Title;
  std::string Type;
  std::string Status;
  std::string StatusCategory;
  std::string Priority;
  Time Updated;
  std::string Scope;
  std::string Sprint;
  friend bool operator==(const TicketSummary&, const TicketSummary&) = default;
};

// One page of a list; Next is the opaque cursor of the following page, empty
// on the last one.
template <class T>
struct Page {
  std::vector<T> Items;
  std::string Next;
};

struct SavedQuery {
  std::string Name;
  std::string Query;  // in the tracker's own query language
};

struct GetOptions {
  int MaxComments = 0;  // above zero: keep only that many of the newest comments
};

// One status move offered for a ticket.
struct Transition {
  std::string ID;  // what SetStatus takes
  std::string Name;
  std::string To;  // the status it leads to
  friend bool operator==(const Transition&, const Transition&) = default;
};

// "write", "read", or empty when not known.
using WriteAccess = std::string;
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kRead = "read";

// What Test learns about a connection.
struct Account {
  std::string ID;  // the account id as comment authors carry it
  std::string Name;
  std::string Login;
  std::string Site;  // the host of the tracker's site
  std::string CloudID;
  std::string APIBase;
  WriteAccess Write;
  friend bool operator==(const Account&, const Account&) = default;
};

// What a provider call gets about one connection.
struct Conn {
  std::string ID;
  std::string BaseURL;  // Jira: the site URL; the others: the stored API base
  std::string APIBase;
  std::string User;
  connectors::Secret Secret;
  std::string AcceptanceField;
  std::shared_ptr<connectors::Client> HTTP;  // null: a fresh client with default settings
  std::function<void(const connectors::Secret&)> OnSecret;
};

// An issue tracker. Operations that talk to the tracker take a context first
// and the connection second.
class Provider {
 public:
  virtual ~Provider() = default;

  virtual Caps Capabilities() const = 0;
  virtual Outcome<> Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const = 0;
  virtual Outcome<> DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                                  std::string_view commentID) const = 0;
  virtual Outcome<> DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                                       const std::string& path, int64_t limit) const = 0;
  virtual Outcome<> EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID,
                                std::string_view body) const = 0;
  virtual Outcome<Ticket> Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const = 0;
  virtual std::string ID() const = 0;
  virtual Outcome<Page<TicketSummary>> MyIssues(const Context& ctx, const Conn& conn,
                                                std::string_view cursor) const = 0;
  // Whether the text is one of this tracker's keys or a link to one of its
  // tickets; no request is made.
  virtual std::optional<Ref> ParseRef(std::string_view text) const = 0;
  virtual Outcome<Page<TicketSummary>> Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                              std::string_view cursor) const = 0;
  virtual Outcome<> SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                              std::string_view transitionID) const = 0;
  virtual Outcome<Account> Test(const Context& ctx, const Conn& conn) const = 0;
  virtual Outcome<std::vector<Transition>> Transitions(const Context& ctx, const Conn& conn,
                                                       const Ref& ref) const = 0;
};

// The optional ability to list every status name of the connection's
// tracker; found with dynamic_cast.
class StateLister {
 public:
  virtual ~StateLister() = default;
  virtual Outcome<std::vector<std::string>> States(const Context& ctx, const Conn& conn) const = 0;
};

// The provider's StateLister, or null when it has none.
inline const StateLister* StatesOf(const Provider& p) { return dynamic_cast<const StateLister*>(&p); }

// Fills the missing lists with empty ones, sets FetchedAt to now (in UTC)
// when it is unset, and Hash to ContentHash.
void Seal(Ticket& t, Time now);

// The first 16 lower-case hex digits of the SHA-256 of the ticket's JSON
// with FetchedAt, Hash, Created and Updated cleared: equal for two fetches
// of an unchanged ticket.
std::string ContentHash(const Ticket& t);

// Keeps only the last n comments when n > 0 and there are more.
void KeepNewestComments(json::List<Comment>& comments, int n);

// The JSON texts of the records (keys in the documented order). Text that is
// not valid UTF-8 is written with U+FFFD; these never throw.
std::string TicketJSON(const Ticket& t);
std::string TicketSummaryJSON(const TicketSummary& s);
std::string PageJSON(const Page<TicketSummary>& p);
std::string AccountJSON(const Account& a);

}  // namespace keplo::connectors
