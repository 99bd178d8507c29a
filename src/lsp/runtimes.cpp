// Server commands and the Node.js and PHP runtimes they run on.
#include <algorithm>
#include <charconv>
#include <map>

#include <re2/re2.h>

#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "lsp/installer.h"

namespace keplo::lsp {

namespace {

const RE2& runtimesVersionRE() {
  static const RE2 re(R"(^[0-9]+(\.[0-9]+){0,2}$)");
  return re;
}

// The arguments known server programs take when the user names their own.
const std::map<std::string, std::vector<std::string>, std::less<>>& runtimesDefaultArgs() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"tsc", {"--lsp", "--stdio"}},
      {"tsgo", {"--lsp", "--stdio"}},
      {"typescript-language-server", {"--stdio"}},
      {"intelephense", {"--stdio"}},
      {"phpactor", {"language-server"}},
      {"phpantom_lsp", {}},
      {"pyrefly", {"lsp"}},
      {"ty", {"server"}},
      {"basedpyright-langserver", {"--stdio"}},
      {"pyright-langserver", {"--stdio"}},
      {"pylsp", {}},
      {"gopls", {}},
      {"rust-analyzer", {}},
      {"clangd", {}},
      {"marksman", {"server"}},
      {"taplo", {"lsp", "stdio"}},
  };
  return table;
}

// The numbers of a version of one to three parts; nullopt for anything else.
std::optional<std::vector<uint64_t>> runtimesParts(std::string_view v) {
  if (!RE2::FullMatch(v, runtimesVersionRE())) return std::nullopt;
  std::vector<uint64_t> out;
  for (std::string_view rest = v;;) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  out.resize(3, 0);
  return out;
}

bool runtimesRegularFile(const std::string& p) {
  auto info = Stat(p);
  return info && info->IsRegular();
}

Result<std::string> runtimesProbe(const Context& ctx, const std::string& program, std::vector<std::string> args) {
  keplo::Command cmd;
  cmd.args = {program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(10);
  cmd.grace = {};
  cmd.stdout_cap = 64 << 10;
  cmd.stderr_cap = 64 << 10;
  auto res = RunCommand(ctx, cmd);
  if (!res) return Fail(res.error());
  if (Error err = res->Err()) return Fail(err);
  return res->stdout_data;
}

}  // namespace

bool versionAtLeast(std::string_view a, std::string_view b) {
  auto x = runtimesParts(TrimSpace(a));
  auto y = runtimesParts(TrimSpace(b));
  if (!x || !y) return false;
  return *x >= *y;
}

NodeVersion ParseNodeVersion(std::string_view out) {
  std::string_view v = TrimSpace(out);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (!RE2::FullMatch(v, runtimesVersionRE())) return {};
  std::string_view major = v.substr(0, v.find('.'));
  int n = 0;
  auto [p, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
  if (ec != std::errc() || p != major.data() + major.size()) return {};
  return {std::string(v), n, true};
}

std::vector<std::string> customArgs(std::string_view p, const Server& srv) {
  std::string name = ToLower(path::Base(p));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name.ends_with(".cmd")) name.resize(name.size() - 4);
  auto& table = runtimesDefaultArgs();
  if (auto it = table.find(name); it != table.end()) return it->second;
  return {srv.Args.begin(), srv.Args.end()};
}

Result<std::string> runNodeVersion(const Context& ctx, const std::string& p) {
  return runtimesProbe(ctx, p, {"--version"});
}

Result<std::string> runPHPVersion(const Context& ctx, const std::string& p) {
  return runtimesProbe(ctx, p, {"-n", "-r", "echo PHP_VERSION;"});
}

std::vector<std::string> npmBinDirs(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  auto first = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& e : env) {
      size_t eq = e.find('=');
      if (eq != std::string::npos && std::string_view(e).substr(0, eq) == key) return e.substr(eq + 1);
    }
    return std::nullopt;
  };
  if (auto prefix = first("NPM_CONFIG_PREFIX"); prefix && !prefix->empty()) out.push_back(path::Join(*prefix, "bin"));
  auto home = first("HOME");
  if (!home || home->empty()) return out;
  if (auto rc = ReadFileBounded(path::Join(*home, ".npmrc"), 1 << 20)) {
    std::string_view rest = *rc;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      size_t eq = line.find('=');
      if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "prefix") continue;
      std::string value(TrimSpace(line.substr(eq + 1)));
      if (value.starts_with('~')) value = *home + value.substr(1);
      out.push_back(path::Join(value, "bin"));
    }
  }
  for (const char* sub : {".npm-global/bin", ".volta/bin", "Library/pnpm", ".local/share/pnpm", ".bun/bin", ".local/bin"}) {
    out.push_back(path::Join(*home, sub));
  }
  std::vector<std::string> nvm;
  std::string versions = path::Join(*home, ".nvm", "versions", "node");
  if (auto entries = ReadDir(versions)) {
    for (const auto& e : *entries) nvm.push_back(path::Join(versions, e.name, "bin"));
  }
  std::sort(nvm.rbegin(), nvm.rend());
  out.insert(out.end(), nvm.begin(), nvm.end());
  return out;
}

Result<Command> Installer::Resolve(std::string_view id) {
  auto [srv, known] = opts_.Registry->Server(id);
  if (!known) return Fail(ErrUnknownServer);
  auto [rec, ok] = Record(id);
  if (!ok) return Fail(ErrNotInstalled);
  Command cmd;
  if (!rec.Custom.empty()) {
    cmd.Path = rec.Custom;
    cmd.Args = customArgs(rec.Custom, srv);
    cmd.Custom = true;
    return cmd;
  }
  if (rec.Binary.empty()) return Fail(ErrNotInstalled);
  std::string script = path::Join(opts_.Dir, rec.Binary);
  if (!Stat(script)) return Fail(ErrNotInstalled);
  if (!rec.Dir.empty()) cmd.Dir = path::Join(opts_.Dir, rec.Dir);
  std::string runtime = srv.Requires ? srv.Requires->Runtime : "";
  if (runtime == "node") {
    NodeRuntime node = Node();
    if (node.Path.empty()) return Fail(ErrNeedsNode);
    if (!NodeFits(node, srv)) {
      return Fail(Errorf("%w: %s needs Node.js %s or later, the PATH one is %s", ErrNeedsNode, srv.Name,
                         srv.Requires->Min, node.Version));
    }
    cmd.Path = node.Path;
  } else if (runtime == "php") {
    PHPRuntime php = PHP(Background());
    if (!php.Fits(srv)) return Fail(Errorf("%w: %s", ErrMissingProgram, php.Reason(srv)));
    cmd.Path = php.Path;
  }
  if (cmd.Path.empty()) {
    cmd.Path = script;
  } else {
    cmd.Args.push_back(script);
  }
  cmd.Args.insert(cmd.Args.end(), srv.Args.begin(), srv.Args.end());
  cmd.Version = rec.Version;
  return cmd;
}

NodeRuntime Installer::Node() {
  auto [rec, ok] = Record("node");
  if (!ok) return {};
  if (!rec.Custom.empty() && runtimesRegularFile(rec.Custom)) return {rec.Custom, rec.CustomVersion, false};
  if (!rec.Binary.empty()) {
    std::string p = path::Join(opts_.Dir, rec.Binary);
    if (Stat(p)) return {p, rec.Version, true};
  }
  return {};
}

std::string Installer::FindNode() const {
  if (!opts_.LookPath) return "";
  return opts_.LookPath(env(), "node");
}

Result<NodeRuntime> Installer::UseNodeFromPath(const Context& ctx, std::string_view min) {
  if (!opts_.Registry->Server("node").second) return Fail(ErrUnknownServer);
  std::string p = FindNode();
  if (p.empty()) return Fail(Errorf("%w: Node.js is not on the PATH", ErrMissingProgram));
  auto out = opts_.NodeVersion ? opts_.NodeVersion(ctx, p) : runNodeVersion(ctx, p);
  if (!out) return Fail(Errorf("lsp: %s --version: %w", p, out.error()));
  NodeVersion v = ParseNodeVersion(*out);
  if (!v.ok) return Fail(Errorf("lsp: %s answered %q, not a Node.js version", p, TrimSpace(*out)));
  if (v.major < kMinPathNodeMajor) {
    return Fail(Errorf("%w: Node.js %s on the PATH is older than %d", ErrMissingProgram, v.version, kMinPathNodeMajor));
  }
  if (!min.empty() && !versionAtLeast(v.version, min)) {
    return Fail(Errorf("%w: Node.js %s on the PATH is older than %s", ErrMissingProgram, v.version, min));
  }
  std::string clean = path::Clean(p);
  {
    std::lock_guard lock(mu_);
    auto& rec = loadLocked()["node"];
    rec.Custom = clean;
    rec.CustomVersion = v.version;
    if (Error err = saveLocked()) return Fail(err);
  }
  return NodeRuntime{clean, v.version, false};
}

bool Installer::NodeFits(const NodeRuntime& rt, const Server& srv) const {
  if (!srv.Requires || srv.Requires->Runtime != "node" || srv.Requires->Min.empty()) return true;
  if (!rt.Version.empty()) return versionAtLeast(rt.Version, srv.Requires->Min);
  return rt.Managed;
}

PHPRuntime Installer::PHP(const Context& ctx) {
  if (!opts_.LookPath) return {};
  std::string p = opts_.LookPath(env(), "php");
  if (p.empty()) return {};
  auto info = Stat(p);
  if (!info) return {};
  {
    std::lock_guard lock(mu_);
    if (auto it = phpSeen_.find(p);
        it != phpSeen_.end() && it->second.size == info->size && it->second.modTime == info->mtime) {
      return {p, it->second.version, it->second.err};
    }
  }
  auto out = opts_.PHPVersion ? opts_.PHPVersion(ctx, p) : runPHPVersion(ctx, p);
  phpProbe probe{info->size, info->mtime, "", ""};
  if (!out) {
    probe.err = out.error().message();
  } else {
    std::string v(TrimSpace(*out));
    if (versionAtLeast(v, "0")) probe.version = v;
    else probe.err = Sprintf("php answered %q", v);
  }
  {
    std::lock_guard lock(mu_);
    phpSeen_[p] = probe;
  }
  return {p, probe.version, probe.err};
}

bool PHPRuntime::Fits(const Server& srv) const {
  if (!srv.Requires || srv.Requires->Runtime != "php") return true;
  if (Path.empty()) return false;
  return versionAtLeast(Version, srv.Requires->Min);
}

std::string PHPRuntime::Reason(const Server& srv) const {
  std::string out = "Needs PHP " + (srv.Requires ? srv.Requires->Min : std::string()) + " or later";
  if (Path.empty()) return out + "; there is no php on the PATH.";
  if (!Version.empty()) return out + "; the PATH has PHP " + Version + ".";
  return out + "; php on the PATH did not say its version.";
}

std::string Installer::Toolchain(const Server& srv) const {
  if (srv.Toolchain.empty() || !opts_.LookPath) return "";
  return opts_.LookPath(env(), srv.Toolchain);
}

std::string Installer::FindAlternative(const Server& srv) const {
  if (!srv.Alternative || srv.Alternative->Binary.empty() || !opts_.LookPath) return "";
  std::vector<std::string> e = env();
  if (std::string found = opts_.LookPath(e, srv.Alternative->Binary); !found.empty()) return found;
  std::vector<std::string> dirs = npmBinDirs(e);
  dirs.push_back("/opt/homebrew/bin");
  dirs.push_back("/usr/local/bin");
  std::string joined;
  for (const auto& d : dirs) {
    if (!joined.empty()) joined += ':';
    joined += d;
  }
  return opts_.LookPath({"PATH=" + joined}, srv.Alternative->Binary);
}

}  // namespace keplo::lsp
