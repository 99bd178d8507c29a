// The Jira Cloud provider ("jira"), through REST API v3 at the user's site or
// through the vendor's API gateway (the route of scoped tokens).
//
// Test learns which route the token works on: the site's tenant information
// gives the cloud id, then the gateway route ("<gateway>/ex/jira/<cloud id>")
// is tried before the site itself; the route that answered becomes the
// connection's API base. Rich text (descriptions, comments, the acceptance
// field) arrives as ADF and is converted to Markdown; when that conversion
// loses something and Jira sent a rendered HTML form too, the HTML is
// converted instead. Comments are written as ADF.
//
// Requests carry Basic credentials (the account's e-mail and the API token).
//
// Thread-safety: the provider keeps no state besides Gateway, which is set
// before use; calls may run at once on any threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "connectors/connectors.h"
#include "json/value.h"

namespace keplo::connectors::jira {

// The vendor's API gateway, used when Provider::Gateway is empty.
inline constexpr std::string_view kDefaultGateway = "https://api.atlassian.com";

class Provider final : public connectors::Provider, public connectors::StateLister {
 public:
  // The base of the API gateway; empty: kDefaultGateway. Trailing "/" are
  // ignored.
  std::string Gateway;

  Caps Capabilities() const override;
  Outcome<> Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const override;
  Outcome<> DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                          std::string_view commentID) const override;
  Outcome<> DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                               const std::string& path, int64_t limit) const override;
  Outcome<> EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID,
                        std::string_view body) const override;
  Outcome<Ticket> Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const override;
  std::string ID() const override { return "jira"; }
  Outcome<Page<TicketSummary>> MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const override;
  std::optional<Ref> ParseRef(std::string_view text) const override;
  Outcome<Page<TicketSummary>> Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                      std::string_view cursor) const override;
  Outcome<> SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                      std::string_view transitionID) const override;
  Outcome<Account> Test(const Context& ctx, const Conn& conn) const override;
  Outcome<std::vector<Transition>> Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const override;

  // Every status name of the site, each once (compared without regard to case).
  Outcome<std::vector<std::string>> States(const Context& ctx, const Conn& conn) const override;

  // The numeric id of an issue (what time-tracking tools file work under).
  Outcome<int64_t> IssueID(const Context& ctx, const Conn& conn, std::string_view key) const;

 private:
  std::string gatewayBase() const;
};

// Inner rules, exposed for their tests.

// A time as Jira writes it ("2024-03-05T14:07:09.123+0100"), the same without
// fraction (a fraction of another length is read too, as Go's time parsing
// does after the seconds), or RFC 3339; in UTC. The zero time when none fits.
Time parseTime(std::string_view text);
// The sprint of a customfield_10020 value: the name of the list's last
// entry; empty for anything else.
std::string sprintOf(const json::Value* raw);
// The Markdown of a rich-text field: its ADF, or its rendered HTML when the
// ADF conversion was lossy and the HTML is not blank.
std::string richText(const json::Value* raw, const json::Value* rendered);
// Trimmed names, blank ones dropped, each kept once (case ignored), in order.
std::vector<std::string> uniqueNames(const std::vector<std::string>& names);

}  // namespace keplo::connectors::jira
