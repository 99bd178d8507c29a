// The Linear tracker provider ("linear") over Linear's GraphQL API, its
// GraphQL transport with OAuth token renewal, and the browser sign-in.
//
// A connection authenticates with a personal API key (secret kind "apikey",
// sent as the Authorization value alone) or an OAuth access token (kind
// "oauth", sent as "Bearer <token>"). Every GraphQL request goes through
// Provider::run: one JSON POST per attempt, GraphQL errors mapped before the
// HTTP status, reads retried (0.5/1/2/4 s without a jitter hook), and for
// OAuth connections the token renewed when it expires within 60 s and once
// after an "auth" failure. Renewals of one connection are serialised; a
// renewed secret is shared with operations that waited for it and handed to
// Conn::OnSecret once.
//
// OAuth::Login runs the authorization-code flow with PKCE (S256): a loopback
// listener on 127.0.0.1 (Boost.Beast, "/callback" only) receives the code,
// which is traded at the token endpoint through the shared client.
//
// Thread-safety: one Provider serves every connection; its renewal maps are
// guarded by mu_ (lock order: a connection's renewal lock, then mu_; mu_ is
// never held while waiting). OAuth is immutable during a sign-in; Login,
// Refresh and token may run at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "connectors/client.h"
#include "connectors/connectors.h"
#include "connectors/url.h"
#include "json/value.h"

namespace keplo::connectors::linear {

inline constexpr std::string_view kWebHost = "linear.app";
inline constexpr std::string_view kUploadsHost = "uploads.linear.app";
inline constexpr std::string_view kGraphQLEndpoint = "https://api.linear.app/graphql";
inline constexpr std::string_view kAuthURL = "https://linear.app/oauth/authorize";
inline constexpr std::string_view kTokenURL = "https://api.linear.app/oauth/token";
inline constexpr int kDefaultPort = 47863;

// "unsupported" "Sign in with Linear is not set up in this build — use a
// personal API key": Login and Refresh without a client id.
const Error& ErrNoClientID();

// Opens an address in the system browser.
using OpenFunc = std::function<keplo::Error(const std::string& address)>;

// The settings of the browser sign-in. Nothing changes during a sign-in.
struct OAuth {
  std::string ClientID;             // blank: sign-in is not available
  std::string AuthURL;              // empty: kAuthURL
  std::string TokenURL;             // empty: kTokenURL
  std::vector<std::string> Scopes;  // empty: "read"
  int Port = 0;                     // 0: kDefaultPort
  std::shared_ptr<Client> HTTP;     // null: a default client

  // One browser sign-in: listen, open the authorization page, wait up to
  // 300 s for the callback, trade the code. The listener is shut down on
  // every way out.
  Outcome<Secret> Login(const Context& ctx, const OpenFunc& open) const;
  // Trades the secret's refresh token for a new secret.
  Outcome<Secret> Refresh(const Context& ctx, const Secret& secret) const;
  // "http://127.0.0.1:<port>/callback".
  std::string RedirectURI() const;

  // Inner steps, exposed for their tests.
  int port() const { return Port == 0 ? kDefaultPort : Port; }
  std::string authURL() const;
  // One request to the token endpoint with the form (keys sorted).
  Outcome<Secret> token(const Context& ctx, const url::Values& form) const;
};

// The PKCE challenge: base64url (no padding) of the SHA-256 of the verifier.
std::string Challenge(std::string_view verifier);
// n random bytes in base64url without padding.
keplo::Result<std::string> randomString(size_t n);

class Provider final : public connectors::Provider, public StateLister {
 public:
  // Set when sign-in is configured; null: OAuth tokens are never renewed.
  std::shared_ptr<const linear::OAuth> OAuth;
  // Host (with port) of the file-upload service; empty: kUploadsHost.
  std::string UploadsHost;

  Caps Capabilities() const override;
  Outcome<> Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const override;
  Outcome<> DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                          std::string_view commentID) const override;
  Outcome<> DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                               const std::string& path, int64_t limit) const override;
  Outcome<> EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID,
                        std::string_view body) const override;
  Outcome<Ticket> Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const override;
  std::string ID() const override { return "linear"; }
  Outcome<Page<TicketSummary>> MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const override;
  std::optional<Ref> ParseRef(std::string_view text) const override;
  Outcome<Page<TicketSummary>> Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                      std::string_view cursor) const override;
  Outcome<> SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                      std::string_view stateID) const override;
  Outcome<Account> Test(const Context& ctx, const Conn& conn) const override;
  Outcome<std::vector<Transition>> Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const override;
  Outcome<std::vector<std::string>> States(const Context& ctx, const Conn& conn) const override;

  // The transport with renewal. conn is the operation's own copy: a renewed
  // secret replaces its Secret. vars null sends "variables": null; dest null
  // ignores the data.
  Outcome<> run(const Context& ctx, Conn& conn, std::string_view doc, const json::Value* vars, json::Value* dest,
                bool read) const;
  Outcome<> query(const Context& ctx, Conn& conn, std::string_view doc, const json::Value* vars,
                  json::Value* dest) const {
    return run(ctx, conn, doc, vars, dest, true);
  }
  // One renewal under the connection's lock.
  Outcome<> refresh(const Context& ctx, Conn& conn) const;

  // Uploaded images of the Markdown texts, first occurrence of a URL first.
  std::vector<Attachment> uploads(const std::vector<std::string_view>& texts) const;
  bool isUpload(std::string_view rawURL) const;

 private:
  bool expiresSoon(const Conn& conn) const;

  mutable std::mutex mu_;  // guards locks_ and rotated_
  mutable std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;  // never shrinks
  mutable std::unordered_map<std::string, Secret> rotated_;
};

// One GraphQL error of an answer.
struct GqlError {
  std::string Message;
  std::string Code;  // extensions.code
  std::string Type;  // extensions.type
};

// One GraphQL operation with the read retries (no renewal).
Outcome<> graphql(const Context& ctx, std::string_view doc, const json::Value* vars, json::Value* dest, bool read,
                  const Conn& conn);
// GraphQL errors as a tracker error (the first error a rule holds for decides).
Error mapGQL(const std::vector<GqlError>& errs);
// The Authorization value: the token alone for "apikey", else "Bearer <token>".
std::string authorization(const Secret& s);

}  // namespace keplo::connectors::linear
