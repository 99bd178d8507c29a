// The GitLab issues provider ("gitlab"), for GitLab's cloud service and
// self-managed instances (also ones under a path), through REST API v4.
//
// Keys are the project's full path, "#" and the issue's number in the
// project; a merge request has "!" and is never a ticket (GetMergeRequest
// reads one for the pull-request view). Saved queries are a small filter
// language (label:, milestone:, author:, assignee:, state:, scope:,
// project:, free words, "quoted phrases") turned into the issue list's
// query parameters by SearchURL. Uploads linked from a description are the
// ticket's attachments; their address is always rebuilt from the key and
// the upload's secret, never taken from the ticket.
//
// Thread-safety: the provider keeps no state; calls may run at once on any
// threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connectors.h"

namespace keplo::connectors::gitlab {

inline constexpr std::string_view kCloudWebBase = "https://gitlab.com";

struct BasePair {
  std::string API;
  std::string Web;
  friend bool operator==(const BasePair&, const BasePair&) = default;
};

// The API and web bases of an address a user typed: the cloud pair for an
// empty address or the cloud host, else the address (a trailing "/api/v4"
// cut) as web base and that + "/api/v4" as API base.
Outcome<BasePair> Bases(std::string_view typed);
// The web base of an API base: trailing "/" and "/api/v4" cut.
std::string WebBase(std::string_view apiBase);
// A project path or key with the instance's own path prefix removed (for an
// instance that lives under a path); anything else comes back unchanged.
std::string StripContext(std::string_view webBase, std::string_view pathOrKey);

struct KeyParts {
  std::string path;
  int64_t number = 0;
  bool mergeRequest = false;
};
// "group/sub/project#12" or "group/project!3"; the number 1 to 9 digits and
// above 0.
std::optional<KeyParts> SplitKey(std::string_view key);

// The first page's URL of a saved query.
Outcome<std::string> SearchURL(std::string_view apiBase, std::string_view query);

struct MergeRequest {
  std::string Title;
  std::string State;
  bool Draft = false;
  std::string WebURL;
  friend bool operator==(const MergeRequest&, const MergeRequest&) = default;
};

// One merge request of a project (the path already relative to the
// instance, see StripContext).
Outcome<MergeRequest> GetMergeRequest(const Context& ctx, std::string_view projectPath, int64_t number,
                                      const Conn& conn);

class Provider final : public connectors::Provider {
 public:
  Caps Capabilities() const override;
  Outcome<> Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const override;
  Outcome<> DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                          std::string_view noteID) const override;
  Outcome<> DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                               const std::string& path, int64_t limit) const override;
  Outcome<> EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view noteID,
                        std::string_view body) const override;
  Outcome<Ticket> Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const override;
  std::string ID() const override { return "gitlab"; }
  Outcome<Page<TicketSummary>> MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const override;
  std::optional<Ref> ParseRef(std::string_view text) const override;
  Outcome<Page<TicketSummary>> Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                      std::string_view cursor) const override;
  Outcome<> SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                      std::string_view transitionID) const override;
  Outcome<Account> Test(const Context& ctx, const Conn& conn) const override;
  Outcome<std::vector<Transition>> Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const override;
};

// Inner rules, exposed for their tests.

// The words of a saved query: split at Unicode white space outside double
// quotes; the quotes dropped; an unclosed quote runs to the end.
std::vector<std::string> splitQuery(std::string_view text);
// The attachments of a description: its upload links, at most the first 50
// looked at, one per secret, malformed escapes left out.
std::vector<Attachment> uploads(std::string_view projectURL, std::string_view description);

}  // namespace keplo::connectors::gitlab
