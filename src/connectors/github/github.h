// The GitHub issues provider ("github"), for GitHub's cloud service and
// GitHub Enterprise Server through the REST API.
//
// Keys are "owner/repo#number"; a pull request has "!" in place of "#" and
// is never a ticket: lists drop pull requests and every operation on a key
// refuses them. Lists use the client's ETag cache, so an unchanged page
// costs a 304. GitHub issues have no attachments to download here.
//
// Thread-safety: the provider keeps no state; calls may run at once on any
// threads. The only shared state is the client's ETag cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connectors/connectors.h"
#include "connectors/header.h"

namespace keplo::connectors::github {

inline constexpr std::string_view kCloudAPIBase = "https://api.github.com";
inline constexpr std::string_view kCloudWebBase = "https://github.com";

struct BasePair {
  std::string API;
  std::string Web;
  friend bool operator==(const BasePair&, const BasePair&) = default;
};

// The API and web bases of an address a user typed: the cloud pair for an
// empty address or a cloud host, else an Enterprise pair ("/api/v3" added to
// or cut from the path). Errors are CheckBaseURL's.
Outcome<BasePair> Bases(std::string_view typed);

class Provider final : public connectors::Provider {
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
  std::string ID() const override { return "github"; }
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

struct KeyParts {
  std::string owner;
  std::string repo;  // may hold "/"
  int64_t number = 0;
  bool pull = false;
};
// Splits a key at its last "#" or "!"; the repository may hold "/".
std::optional<KeyParts> splitKey(std::string_view key);
// The web base of an API base.
std::string webBase(std::string_view apiBase);
// "write" when the X-OAuth-Scopes header lists repo or public_repo, "read"
// when it lists neither, empty without the header.
WriteAccess writeAccess(const Header& header);

}  // namespace keplo::connectors::github
