// The Azure DevOps work-item provider ("azure"), for the cloud service (also
// under the older per-organization hosts) and Azure DevOps Server
// collections, through the REST API with a personal access token (Basic
// authentication with an empty user name).
//
// Keys are "AB#<number>". Lists run a WIQL query for skip + 51 ids and read
// the page's 50 work items in batches of at most 200; the cursor is
// "skip:<n>" and the query runs again for every page. HTML fields and
// comments become Markdown (markup::HTMLToMarkdown) unless the tracker says
// they are Markdown already. POSTed reads (WIQL, batches) are retried like
// GETs; writes go once. The ETag cache is never used.
//
// Thread-safety: the provider keeps no state; calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connectors.h"

namespace keplo::connectors::azure {

inline constexpr std::string_view kCloudHost = "dev.azure.com";
// The older cloud domain: each organization had the host "<org>.visualstudio.com".
inline constexpr std::string_view kLegacyDomain = "visualstudio.com";

// The API base of a typed organization name or address.
Outcome<std::string> Base(std::string_view text);
// The site key of an address (no scheme, lower case); empty when the text is
// no URL with a host. A cloud address, the same organization's legacy host
// and a typed organization name share one key.
std::string OrgHost(std::string_view address);
// The WIQL text a saved query stands for: a bare condition (with or without
// a leading "where") gets "SELECT [System.Id] FROM WorkItems WHERE " before it.
Outcome<std::string> WIQL(std::string_view text);
// "todo", "inProgress" or "done" by the state name.
std::string Category(std::string_view state);
// The web address of a work item.
std::string WebURL(std::string_view root, std::string_view project, int64_t id);

class Provider final : public connectors::Provider, public StateLister {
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
  std::string ID() const override { return "azure"; }
  Outcome<Page<TicketSummary>> MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const override;
  std::optional<Ref> ParseRef(std::string_view text) const override;
  Outcome<Page<TicketSummary>> Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                      std::string_view cursor) const override;
  Outcome<> SetStatus(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view to) const override;
  Outcome<Account> Test(const Context& ctx, const Conn& conn) const override;
  Outcome<std::vector<Transition>> Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const override;
  Outcome<std::vector<std::string>> States(const Context& ctx, const Conn& conn) const override;
};

// Inner rules, exposed for their tests.

// The number of a key ("AB#12", "#12", "ab12", "12"); 0 and others fail.
Outcome<int64_t> workItemID(std::string_view key);
// The skip of a list cursor: "" is 0, "skip:<n>" is n.
Outcome<int64_t> cursorSkip(std::string_view cursor);
// The type of an attachment by its name's extension.
std::string mimeOf(std::string_view name);

}  // namespace keplo::connectors::azure
