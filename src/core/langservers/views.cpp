#include "core/langservers/views.h"

#include "base/context.h"
#include "json/record_codec.h"

namespace keplo::core::langservers {

KEPLO_RECORD_CODEC(LanguageServerAlternative)
KEPLO_RECORD_CODEC(NodeRuntimeView)
KEPLO_RECORD_CODEC(LanguageServerView)

namespace {

double viewsProgress(const lsp::Progress& p) {
  if (p.Total <= 0) return -1;
  return static_cast<double>(p.Done) / static_cast<double>(p.Total);
}

const lsp::Asset* viewsAsset(const lsp::Server& srv, const std::string& target) {
  if (target.empty()) return nullptr;
  auto it = srv.Targets.find(target);
  return it == srv.Targets.end() ? nullptr : &it->second;
}

}  // namespace

NodeRuntimeView nodeView(lsp::Installer& inst) {
  NodeRuntimeView v;
  v.found = inst.FindNode();
  v.state = "missing";
  auto [node, ok] = inst.Registry().Node();
  if (!ok) {
    v.state = "unsupported";
    v.reason = "This build of Keplo carries no Node.js.";
    return v;
  }
  v.version = node.Version;
  v.host = node.Host;
  if (const lsp::Asset* a = viewsAsset(node, inst.Target())) {
    v.downloadBytes = a->Size;
    v.diskBytes = a->Unpacked;
  }
  lsp::NodeRuntime rt = inst.Node();
  v.path = rt.Path;
  v.usingVersion = rt.Version;
  lsp::Status st = inst.Status(node.ID);
  if (st.Installing) {
    v.state = "installing";
    v.progress = viewsProgress(st.Progress);
  } else if (!rt.Path.empty() && rt.Managed) {
    v.state = "managed";
    v.diskBytes = inst.Size(node.ID);
  } else if (!rt.Path.empty()) {
    v.state = "path";
  } else if (std::string why = inst.Unsupported(node); why.empty()) {
    if (!st.Err.empty()) {
      v.state = "failed";
      v.reason = st.Err;
    }
  } else {
    v.state = "unsupported";
    v.reason = why;
  }
  return v;
}

LanguageServerView languageServerView(const ViewSources& src, const lsp::Server& srv,
                                      const std::vector<lsp::Running>& running) {
  lsp::Installer& inst = *src.installer;
  LanguageServerView v;
  v.id = srv.ID;
  v.name = srv.Name;
  v.label = srv.Label;
  v.languages = json::List<std::string>::Empty();
  v.languageIds = json::Map<std::string, std::string>::Empty();
  for (const auto& lang : srv.Languages) {
    v.languages.push_back(lang);
    v.languageIds[lang] = srv.LanguageID(lang);
  }
  v.version = srv.Version;
  v.source = srv.Source;
  v.host = srv.Host;
  v.licence = srv.Licence;
  v.homepage = srv.Homepage;
  v.toolchain = srv.Toolchain;
  v.requiresMin = srv.Requires ? srv.Requires->Min : "";
  v.projectCode = srv.ProjectCode;
  v.runsProjectCode = srv.RunsProjectCode;
  v.formats = srv.Formats;
  v.priority = srv.Priority;
  v.memoryLimitBytes = static_cast<int64_t>(srv.MemoryLimit() > 0 ? srv.MemoryLimit() : src.memoryLimit);
  for (const auto& r : running) {
    if (r.Server != srv.ID) continue;
    v.running++;
    v.memoryBytes += static_cast<int64_t>(r.RSS);
  }
  if (srv.Alternative) {
    v.alternative = LanguageServerAlternative{.name = srv.Alternative->Name,
                                              .homepage = srv.Alternative->Homepage,
                                              .install = srv.Alternative->Install,
                                              .found = inst.FindAlternative(srv)};
  }

  // Sizes: the download's, the built size, or the npm install's; the measured
  // size once installed.
  auto [rec, hasRec] = inst.Record(srv.ID);
  if (const lsp::Asset* a = viewsAsset(srv, inst.Target())) {
    v.downloadBytes = a->Size;
    v.diskBytes = a->Unpacked;
  } else if (srv.Source == lsp::kSourceGo) {
    v.diskBytes = srv.BuiltSize;
  } else if (srv.Npm) {
    v.downloadBytes = srv.Npm->Size;
    v.diskBytes = srv.Npm->Unpacked;
    v.installGroup = "npm:" + srv.Npm->Lock + "@" + srv.Version;
  }
  if (hasRec && !rec.Dir.empty()) v.diskBytes = inst.Size(srv.ID);
  v.ownBinary = rec.Custom;
  if (rec.Custom.empty()) v.installedVersion = rec.Version;
  v.safeMode = !srv.RunsProjectCode || (srv.SafeMode.has_value() && rec.Custom.empty());

  std::string phpReason;
  if (srv.NeedsPHP()) {
    lsp::PHPRuntime php = inst.PHP(Background());
    v.toolchain = "php";
    v.toolchainFound = php.Fits(srv);
    if (!v.toolchainFound) phpReason = php.Reason(srv);
  } else if (!srv.Toolchain.empty()) {
    v.toolchainFound = !inst.Toolchain(srv).empty();
  }

  lsp::Status st = inst.Status(srv.ID);
  lsp::Health health = src.health ? src.health(srv.ID) : lsp::Health{};
  v.halted = health.Halted;
  auto resolved = inst.Resolve(srv.ID);
  std::string unsupported = inst.Unsupported(srv);

  if (st.Installing) {
    v.state = "installing";
    v.progress = viewsProgress(st.Progress);
    return v;
  }
  if (srv.NeedsNode() && rec.Custom.empty() && unsupported.empty()) {
    lsp::NodeRuntime rt = inst.Node();
    if (rt.Path.empty() || !inst.NodeFits(rt, srv)) {
      v.state = "needs_node";
      if (!rt.Path.empty()) {
        v.reason = "Needs Node.js " + v.requiresMin + " or later; the PATH one is " + rt.Version + ".";
      }
      v.node = nodeView(inst);
      return v;
    }
  }
  if (srv.NeedsNode()) v.node = nodeView(inst);
  if (!health.Halted.empty() && resolved) {
    v.state = "crashed";
    v.reason = health.LastErr;
  } else if (v.running > 0) {
    v.state = "running";
  } else if (resolved && rec.Custom.empty() && rec.Version != srv.Version) {
    v.state = "update_available";
  } else if (!resolved) {
    if (!unsupported.empty()) {
      v.state = "unsupported";
      v.reason = unsupported;
    } else if (v.toolchain.empty() || v.toolchainFound) {
      v.state = st.Err.empty() ? "not_installed" : "failed";
      v.reason = st.Err;
    } else {
      v.state = "needs_tool";
      v.reason = phpReason;
    }
  } else {
    v.state = "ready";
    v.reason = health.LastErr;
  }
  return v;
}

}  // namespace keplo::core::langservers
