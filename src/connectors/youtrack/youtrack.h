// The YouTrack provider ("youtrack"), through YouTrack's REST API under
// "<address>/api", with a bearer token.
//
// Keys are a project's short name, "-" and a number ("DEMO-17"). Type,
// priority, sprint, status and assignee are custom fields looked up by name;
// a ticket's status category comes from its resolved time or the state
// value's isResolved flag, else from the status name. Descriptions and
// comments are Markdown already. Lists page with "skip:N" cursors. Moving an
// issue is a YouTrack command ("State <name>"); the transitions offered are
// every state name of the server.
//
// Thread-safety: the provider keeps no state; calls may run at once on any
// threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connectors.h"
#include "json/value.h"

namespace keplo::connectors::youtrack {

// The address of a connection from what the user typed: checked as a base
// URL (https added when no scheme is given), a trailing "/api" cut once.
Outcome<std::string> Base(std::string_view typed);

class Provider final : public connectors::Provider, public connectors::StateLister {
 public:
  Caps Capabilities() const override;
  Outcome<> Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const override;
  Outcome<> DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                          std::string_view commentID) const override;
  Outcome<> DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                               const std::string& path, int64_t limit) const override;
  Outcome<> EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID,
                        std::string_view body) const override;
  Outcome<Ticket> Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const override;
  std::string ID() const override { return "youtrack"; }
  Outcome<Page<TicketSummary>> MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const override;
  std::optional<Ref> ParseRef(std::string_view text) const override;
  Outcome<Page<TicketSummary>> Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                      std::string_view cursor) const override;
  // Sends the command "State <name>"; the transition id is the state's name.
  Outcome<> SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                      std::string_view stateName) const override;
  Outcome<Account> Test(const Context& ctx, const Conn& conn) const override;
  Outcome<std::vector<Transition>> Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const override;

  // The state names of every state bundle, each bundle by ordinal, each
  // name once (case counts).
  Outcome<std::vector<std::string>> States(const Context& ctx, const Conn& conn) const override;
};

// Inner rules, exposed for their tests.

// One value of a custom field.
struct FieldValue {
  std::string name;
  std::string login;
  std::string fullName;
  std::optional<bool> isResolved;
  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};
// The values of a custom field's raw value: a list, one object, or a scalar
// in its plain text form (numbers as the shortest "%g" form: 1.5e+06).
std::vector<FieldValue> fieldValues(const json::Value* raw);
// The status and its category of an issue record.
struct StatusPair {
  std::string status;
  std::string category;
  friend bool operator==(const StatusPair&, const StatusPair&) = default;
};
StatusPair statusOf(const json::Value& issue);
// A state name that counts as work in progress.
bool inProgress(std::string_view status);
// An attachment address resolved under the connection's address; empty when
// it is empty or lands on another origin.
std::string resolve(std::string_view baseURL, std::string_view target);

}  // namespace keplo::connectors::youtrack
