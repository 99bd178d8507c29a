#include "toolchain/detect.h"

#include <re2/re2.h>
#include <unistd.h>

#include <future>
#include <map>
#include <optional>

#include "agents/locate.h"
#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace keplo::toolchain {

namespace {

constexpr size_t kOutputCap = 4096;
constexpr auto kPipeGrace = std::chrono::milliseconds(500);
constexpr long long kSaturate = 1LL << 30;

// One version command.
struct cmd {
  std::string name;
  std::vector<std::string> args;
  std::function<std::string(std::string_view)> parse;  // empty: ParseVersion
  std::vector<std::string> env;                        // extra entries for this run
};

struct toolRow {
  std::string_view id, label;
};

constexpr toolRow kTools[] = {
    {"node", "Node.js"},      {"python", "Python"},   {"uv", "uv"},           {"docker", "Docker"},
    {"postgres-docker", "Docker"}, {"godot", "Godot"}, {"unity", "Unity"},    {"xcode", "Xcode"},
    {"dotnet", ".NET SDK"},   {"rust", "Rust"},       {"go", "Go"},           {"java", "Java"},
    {"flutter", "Flutter"},   {"android-sdk", "Android SDK"}, {"php", "PHP"}, {"composer", "Composer"},
    {"ddev", "DDEV"},         {"ruby", "Ruby"},       {"terraform", "Terraform"}, {"ollama", "Ollama"},
    {"renpy", "Ren'Py"},      {"cmake", "CMake"},     {"cc", "C compiler"},
};

std::function<std::string(std::string_view)> after(std::string prefix, bool last = false) {
  return [prefix = std::move(prefix), last](std::string_view out) { return VersionAfter(out, prefix, last); };
}

// The known install places of a program (Linux and macOS rules).
std::vector<std::string> known(const std::string& name) {
  std::vector<std::string> out = {"/opt/homebrew/bin/" + name, "/usr/local/bin/" + name, "~/.local/bin/" + name};
  static const std::map<std::string, std::vector<std::string>> more = {
      {"go", {"/usr/local/go/bin/go"}},
      {"cargo", {"~/.cargo/bin/cargo"}},
      {"cmake", {"/Applications/CMake.app/Contents/bin/cmake"}},
      {"docker", {"/Applications/Docker.app/Contents/Resources/bin/docker"}},
      {"ollama", {"/Applications/Ollama.app/Contents/Resources/ollama"}},
      {"composer", {"~/.composer/vendor/bin/composer", "~/.config/composer/vendor/bin/composer"}},
      {"terraform", {"/usr/local/terraform/terraform"}},
  };
  if (auto it = more.find(name); it != more.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::vector<std::string> knownWindows(const std::string& name) {
  if (name == "cmake") return {"C:/Program Files/CMake/bin/cmake"};
  if (name == "ollama") return {"%LOCALAPPDATA%/Programs/Ollama/ollama"};
  return {};
}

std::string envValue(const std::vector<std::string>& env, std::string_view name, bool fold) {
  std::string v;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view k = std::string_view(e).substr(0, eq);
    if (k == name || (fold && ToLowerASCII(k) == ToLowerASCII(name))) v = e.substr(eq + 1);
  }
  return v;
}

enum class outcome { ran, timedOut, failed };

// One scan's read-only state, shared by the probes.
struct runner {
  const Options* o;
  std::vector<std::string> env;
  std::string home;
  bool windows;

  std::pair<outcome, std::string> runWith(const Context& ctx, const std::string& exe,
                                          const std::vector<std::string>& extra,
                                          const std::vector<std::string>& args) const {
    Command c;
    c.args.push_back(exe);
    c.args.insert(c.args.end(), args.begin(), args.end());
    std::vector<std::string> e = env;
    e.insert(e.end(), extra.begin(), extra.end());
    c.env = std::move(e);
    if (Result<FileInfo> st = Stat(home); st && st->IsDir()) c.dir = home;
    c.stderr_to_stdout = true;
    c.stdout_cap = kOutputCap;
    c.timeout = o->Timeout;
    c.grace = Duration::zero();
    c.kill_wait = kPipeGrace;
    c.wait_delay = kPipeGrace;
    c.new_session = true;
    Result<RunResult> r = RunCommand(ctx, c);
    if (!r) return {outcome::failed, ""};
    if (r->Success()) return {outcome::ran, r->stdout_data};
    if (r->timed_out && !ctx.IsDone()) return {outcome::timedOut, r->stdout_data};
    return {outcome::failed, r->stdout_data};
  }

  std::optional<std::string> locate(const std::string& name, std::vector<std::string> unix,
                                    std::vector<std::string> win) const {
    Result<std::string> p = agents::LocateBinaryFor(env, windows, {name}, unix, win, nullptr);
    if (!p) return std::nullopt;
    return *p;
  }

  bool developerDir(const Context& ctx) const {
    std::optional<std::string> xs = locate("xcode-select", {o->shimDir + "/xcode-select"}, {});
    if (!xs) return false;
    auto [how, out] = runWith(ctx, *xs, {}, {"-p"});
    if (how != outcome::ran) return false;
    std::string_view dir = TrimSpace(out);
    return !dir.empty() && dir.front() == '/';
  }

  // On macOS a program in the shim folder stands for the developer tools,
  // which may be missing.
  bool real(const Context& ctx, const std::string& exe) const {
    if (o->GOOS != "darwin") return true;
    if (path::Dir(exe) != path::Clean(o->shimDir)) return true;
    const std::string base = path::Base(exe);
    if (base == "cc" || base == "gcc" || base == "clang" || base == "python" || base == "python3") {
      return developerDir(ctx);
    }
    if (base == "java") {
      const std::string jh = path::Join(path::Dir(path::Clean(o->shimDir)), "libexec", "java_home");
      return runWith(ctx, jh, {}, {}).first == outcome::ran;
    }
    return true;
  }

  Tool command(const Context& ctx, const std::vector<cmd>& cmds) const {
    for (const cmd& c : cmds) {
      if (ctx.IsDone()) break;
      std::optional<std::string> exe = locate(c.name, windows ? std::vector<std::string>{} : known(c.name),
                                              windows ? knownWindows(c.name) : std::vector<std::string>{});
      if (!exe || !real(ctx, *exe)) continue;
      auto [how, out] = runWith(ctx, *exe, c.env, c.args);
      if (how == outcome::failed) continue;
      return Tool{.ID = "", .Found = true, .Version = c.parse ? c.parse(out) : ParseVersion(out)};
    }
    return Tool{};
  }
};

// The version commands of every probed tool (the folder searches of bundles
// and SDKs are not made here: those tools are probed by their commands
// where they have one, else reported missing).
std::vector<std::pair<std::string, std::vector<cmd>>> probes(bool windows) {
  std::vector<cmd> python = {{"python3", {"--version"}, nullptr, {}}, {"python", {"--version"}, nullptr, {}}};
  if (windows) python.push_back({"py", {"-3", "--version"}, nullptr, {}});
  std::vector<cmd> cc = {{"cc", {"--version"}, nullptr, {}},
                         {"clang", {"--version"}, nullptr, {}},
                         {"gcc", {"--version"}, nullptr, {}}};
  if (windows) cc.push_back({"cl", {}, nullptr, {}});
  return {
      {"node", {{"node", {"--version"}, nullptr, {}}}},
      {"python", python},
      {"uv", {{"uv", {"--version"}, nullptr, {}}}},
      {"docker", {{"docker", {"--version"}, nullptr, {}}}},
      {"godot", {{"godot", {"--version"}, nullptr, {}}, {"godot4", {"--version"}, nullptr, {}}}},
      {"unity", {}},
      {"xcode", {}},
      {"dotnet", {{"dotnet", {"--version"}, nullptr, {}}}},
      {"rust", {{"cargo", {"--version"}, nullptr, {}}}},
      {"go", {{"go", {"version"}, nullptr, {}}}},
      {"java", {{"java", {"-version"}, after(R"(version\s*")"), {}}}},
      {"flutter", {{"flutter", {"--version"}, nullptr, {}}}},
      {"android-sdk", {}},
      {"php", {{"php", {"--version"}, after("PHP "), {}}}},
      {"composer", {{"composer", {"--version", "--no-ansi"}, after("Composer version "), {}}}},
      {"ddev", {{"ddev", {"--version"}, after("ddev version "), {}}}},
      {"ruby", {{"ruby", {"--version"}, after("ruby "), {}}}},
      {"terraform", {{"terraform", {"-version"}, after("Terraform "), {"CHECKPOINT_DISABLE=1"}}}},
      {"ollama", {{"ollama", {"--version"}, after("version is ", true), {}}}},
      {"renpy", {}},
      {"cmake", {{"cmake", {"--version"}, after("cmake version "), {}}}},
      {"cc", cc},
  };
}

}  // namespace

const Tool* Report::Find(std::string_view id) const {
  for (const Tool& t : Tools) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

std::string_view ToolLabel(std::string_view id) {
  for (const toolRow& r : kTools) {
    if (r.id == id) return r.label;
  }
  return {};
}

bool Known(std::string_view id) { return !ToolLabel(id).empty(); }

std::vector<long long> Numbers(std::string_view s) {
  std::vector<long long> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    long long v = 0;
    bool full = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (!full) {
        v = v * 10 + (s[i] - '0');
        if (v > kSaturate) full = true;
      }
      ++i;
    }
    out.push_back(v);
  }
  return out;
}

int CmpVersion(std::string_view a, std::string_view b) {
  const std::vector<long long> x = Numbers(a), y = Numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const long long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q ? static_cast<int>(std::min<long long>(p - q, 1LL << 30))
                             : static_cast<int>(std::max<long long>(p - q, -(1LL << 30)));
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

std::string Newest(const std::vector<std::string>& versions) {
  std::string best;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i == 0 || CmpVersion(versions[i], best) > 0) best = versions[i];
  }
  return best;
}

std::string ParseVersion(std::string_view out) {
  static const RE2 re(R"((\d+(?:\.\d+)+))");
  std::string v;
  re2::StringPiece in(out.data(), out.size());
  if (RE2::FindAndConsume(&in, re, &v)) return v;
  return "";
}

std::string VersionAfter(std::string_view out, std::string_view prefix, bool last) {
  RE2 re("(?:" + std::string(prefix) + R"()\s*v?(\d+(?:\.\d+)*))");
  if (!re.ok()) return "";
  re2::StringPiece in(out.data(), out.size());
  std::string v, found;
  while (RE2::FindAndConsume(&in, re, &v)) {
    found = v;
    if (!last) break;
  }
  return found;
}

std::string OSName(std::string_view goos) { return goos == "darwin" ? "macos" : std::string(goos); }

Detector::Detector(Options o) : o_(std::move(o)) {
  if (o_.Timeout <= Duration::zero()) o_.Timeout = std::chrono::seconds(3);
  if (o_.TTL <= Duration::zero()) o_.TTL = std::chrono::minutes(10);
  if (!o_.Now) o_.Now = [] { return keplo::Now(); };
  if (o_.GOOS.empty()) o_.GOOS = "darwin";
}

Report Detector::Detect(const Context& ctx) {
  std::lock_guard<std::mutex> lk(mu_);
  if (have_ && o_.Now().Sub(at_) < o_.TTL) return report_;
  return scanLocked(ctx);
}

Report Detector::Refresh(const Context& ctx) {
  std::lock_guard<std::mutex> lk(mu_);
  return scanLocked(ctx);
}

Report Detector::scanLocked(const Context& ctx) {
  Report r = scan(ctx);
  if (!ctx.IsDone()) {
    report_ = r;
    have_ = true;
    at_ = r.CheckedAt;
  }
  return r;
}

Report Detector::scan(const Context& ctx) {
  runner run{.o = &o_, .env = {}, .home = {}, .windows = o_.GOOS == "windows"};
  if (o_.Env) {
    run.env = o_.Env();
  } else {
    for (char** e = environ; *e != nullptr; ++e) run.env.emplace_back(*e);
  }
  if (run.windows) {
    for (std::string& e : run.env) {
      const size_t eq = e.find('=');
      if (eq != std::string::npos && e.compare(0, eq, "PATH") != 0 && ToLowerASCII(e.substr(0, eq)) == "path") {
        e = "PATH=" + e.substr(eq + 1);
      }
    }
  }
  run.home = o_.Home;
  if (run.home.empty()) run.home = envValue(run.env, run.windows ? "USERPROFILE" : "HOME", run.windows);
  if (run.home.empty()) run.home = HomeDir();

  std::mutex resultsMu;
  std::map<std::string, Tool> results;
  std::vector<std::future<void>> tasks;
  for (auto& [id, cmds] : probes(run.windows)) {
    tasks.push_back(std::async(std::launch::async, [&, id = id, cmds = cmds] {
      Tool t = run.command(ctx, cmds);
      std::lock_guard<std::mutex> lk(resultsMu);
      results[id] = std::move(t);
    }));
  }
  for (std::future<void>& t : tasks) t.get();

  Report r;
  r.CheckedAt = o_.Now();
  r.OS = OSName(o_.GOOS);
  std::string line = "toolchain:";
  for (const toolRow& row : kTools) {
    const std::string id(row.id);
    Tool t = results[row.id == "postgres-docker" ? std::string("docker") : id];
    t.ID = id;
    line += " " + id + "=" + (t.Found ? "yes" : "no");
    r.Tools.push_back(std::move(t));
  }
  if (o_.Logf) o_.Logf(line);
  return r;
}

}  // namespace keplo::toolchain
