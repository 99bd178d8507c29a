// The editor's channels: which server serves an editor language, its root
// and configuration in a project, the relay of messages, the read of files
// outside the project the server pointed to, and the page errors of the
// manager's and installer's errors.
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/langservers/scope.h"
#include "core/langservers/service.h"
#include "core/pageerr/errors.h"
#include "lsp/uri.h"
#include "projectfiles/files.h"

namespace keplo::core::langservers {

namespace {

namespace code = contract::code;

// The text after a leading prefix and ": ", or the whole text when it does
// not lead.
std::string lspAfter(const std::string& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return text;
  std::string_view rest = std::string_view(text).substr(prefix.size());
  if (rest.starts_with(": ")) rest.remove_prefix(2);
  return std::string(rest);
}

// Whether the content reads as binary: a zero byte in its first 8,000
// bytes, or text that is not UTF-8.
bool lspBinary(std::string_view bytes) {
  if (bytes.substr(0, 8000).find('\0') != std::string_view::npos) return true;
  return !ValidUTF8(bytes);
}

}  // namespace

Error lspErr(const Error& err) {
  if (!err) return {};
  const std::string text = err.message();
  if (Is(err, lsp::ErrNoChannel)) return contract::Coded(code::kNotFound, "the language server channel is closed", err);
  if (Is(err, lsp::ErrNotInstalled)) return contract::Coded(code::kNotFound, "the language server is not installed", err);
  if (Is(err, lsp::ErrUnknownServer)) return contract::Coded(code::kNotFound, "unknown language server", err);
  if (Is(err, lsp::ErrHalted)) {
    return contract::Coded(code::kUnavailable,
                           Sprintf("the language server is stopped until you restart it (%s)",
                                   lspAfter(text, lsp::ErrHalted.message())),
                           err);
  }
  if (Is(err, lsp::ErrBridgeClosed)) return contract::Coded(code::kUnavailable, "the app is quitting", err);
  if (Is(err, lsp::ErrNotJSONRPC)) return contract::Coded(code::kInvalidArgument, "not a JSON-RPC message", err);
  if (Is(err, lsp::ErrNotPointed)) {
    return contract::Coded(code::kInvalidArgument, "the language server did not point to this file", err);
  }
  if (Is(err, lsp::ErrNeedsProjectCode)) {
    return contract::Coded(code::kUnavailable, "Off: needs this project's code. Trust the project to turn it on.",
                           err);
  }
  if (Is(err, lsp::ErrNeedsNode)) return contract::Coded(code::kUnavailable, "the language server needs Node.js", err);
  if (Is(err, lsp::ErrAlreadyInstalling)) return contract::Coded(code::kConflict, "installing", err);
  if (Is(err, lsp::ErrNotExecutable)) {
    return contract::Coded(code::kInvalidArgument, text.starts_with("lsp: ") ? text.substr(5) : text, err);
  }
  if (Is(err, lsp::ErrNotAvailable)) {
    return contract::Coded(code::kUnsupported, lspAfter(text, lsp::ErrNotAvailable.message()), err);
  }
  return mapErr(err);
}

std::string Service::preferredServer(std::string_view language) {
  if (!n_.uiValue) return "";
  Result<std::string> raw = n_.uiValue(n_.ctx, "global", "lsp.preferred");
  if (!raw || raw->empty()) return "";
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return "";
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return "";
  }
  auto it = j.find(std::string(language));
  return it == j.end() ? "" : it->get<std::string>();
}

std::optional<lsp::Server> Service::serverForLanguage(std::string_view language) {
  std::vector<lsp::Server> candidates = reg_->ServersFor(language);
  if (candidates.empty()) return std::nullopt;
  const std::string preferred = preferredServer(language);
  if (!preferred.empty()) {
    for (const auto& srv : candidates) {
      if (srv.ID == preferred && installer_->Resolve(srv.ID)) return srv;
    }
  }
  for (const auto& srv : candidates) {
    if (installer_->Resolve(srv.ID)) return srv;
  }
  return candidates.front();
}

lsp::Config Service::lspConfig(const store::Project& p, const lsp::Server& srv) {
  lsp::Config cfg;
  if (!srv.TypeAcquisition.empty() && n_.typeAcquisition) cfg.TypeAcquisition = n_.typeAcquisition(n_.ctx);
  if (!srv.PHPVersionFile.empty()) {
    if (n_.chosenPHP) cfg.PHPVersion = n_.chosenPHP(n_.ctx, p);
    if (cfg.PHPVersion.empty() && n_.detect) cfg.PHPVersion = n_.detect(p.Path, "php").first;
  }
  return cfg;
}

Result<LspChannel> Service::LspOpen(std::string_view project_id, std::string_view language, std::string_view scope) {
  std::shared_lock trust = readTrust();
  if (!n_.project) return Fail(contract::Coded(code::kUnavailable, "projects are not available"));
  Result<store::Project> p = n_.project(n_.ctx, project_id);
  if (!p) return Fail(p.error());
  std::optional<lsp::Server> srv = serverForLanguage(language);
  if (!srv) return Fail(contract::Coded(code::kUnsupported, Sprintf("no language server for %q", language)));
  Result<LspRoot> root = lspRoot(n_.ctx, *p, scope);
  if (!root) return Fail(root.error());
  lsp::Config cfg = lspConfig(*p, *srv);
  cfg.Trusted = root->view.trust == "trusted";
  if (srv->ChildDiscovery) {
    if (Result<std::string> folder = realFolder(p->Path)) cfg.Foreign = foreignChildren(*folder, root->root);
  }
  Result<lsp::Opened> opened = manager_->OpenWith(root->root, srv->ID, cfg);
  if (!opened) return Fail(lspErr(opened.error()));
  LspChannel out{.channelId = opened->ChannelID,
                 .rootUri = opened->RootURI,
                 .serverId = srv->ID,
                 .serverName = srv->Name,
                 .languageId = std::string(language)};
  if (auto it = srv->LanguageIDs.find(std::string(language)); it != srv->LanguageIDs.end()) out.languageId = it->second;
  return out;
}

Error Service::LspSend(std::string_view channel, std::string_view message) {
  if (message.size() > kMaxLspMessage) {
    return contract::Coded(code::kInvalidArgument, Sprintf("message larger than %d MiB", kMaxLspMessage >> 20));
  }
  return lspErr(manager_->Send(channel, message));
}

Error Service::LspClose(std::string_view channel) {
  Error err = manager_->Close(channel);
  if (Is(err, lsp::ErrNoChannel)) return {};
  return lspErr(err);
}

Result<LspFile> Service::LspReadFile(std::string_view channel, std::string_view uri) {
  Result<lsp::OutsideFile> f = manager_->ReadOutside(channel, uri, kMaxLspFile);
  if (!f) {
    if (IsNotExist(f.error())) {
      Result<std::string> p = lsp::uriToPath(uri);
      return Fail(contract::Coded(code::kNotFound, Sprintf("%s does not exist", path::Base(p ? *p : std::string(uri))),
                                  f.error()));
    }
    return Fail(lspErr(f.error()));
  }
  LspFile out{.uri = std::string(uri), .path = f->Path};
  if (f->TooLarge) {
    out.tooLarge = true;
    out.language = projectfiles::DetectLanguage(f->Path);
    return out;
  }
  out.language = projectfiles::DetectLanguage(f->Path, f->Bytes);
  if (lspBinary(f->Bytes)) {
    out.binary = true;
  } else {
    out.text = std::move(f->Bytes);
  }
  return out;
}

}  // namespace keplo::core::langservers
