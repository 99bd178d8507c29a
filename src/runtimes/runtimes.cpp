#include "runtimes/runtimes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::runtimes {

namespace {

using nlohmann::json;

constexpr size_t kMaxJSON = 16u << 20;
constexpr size_t kMaxLines = 64u << 10;

struct candidate {
  std::string constraint;
  std::string source;
};

struct ver {
  int major = 0;
  int minor = 0;
  bool operator<(const ver& o) const { return major != o.major ? major < o.major : minor < o.minor; }
};

// The file's first max bytes when it is a regular file of at most 16 MiB.
std::optional<std::string> readSmall(const std::string& p, size_t max) {
  Result<FileInfo> st = Stat(p);
  if (!st || st->type != FileType::kRegular || st->size > static_cast<int64_t>(kMaxJSON)) return std::nullopt;
  Result<std::string> data = ReadFileBounded(p, max);
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::optional<json> readJSON(const std::string& p) {
  std::optional<std::string> data = readSmall(p, kMaxJSON);
  if (!data) return std::nullopt;
  // The first JSON value; text after it is ignored.
  json v = json::parse(*data, nullptr, false, false);
  if (v.is_discarded()) {
    try {
      std::istringstream in(*data);
      in >> v;
    } catch (const json::exception&) {
      return std::nullopt;
    }
  }
  return v;
}

// The trimmed string at the path of keys; "" when absent or not a string.
std::string str(const json& v, std::initializer_list<const char*> keys) {
  const json* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object()) return "";
    auto it = cur->find(k);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? std::string(TrimSpace(cur->get<std::string>())) : std::string();
}

// The trimmed lines of the file's first 64 KiB, up to the first line longer
// than 64 KiB.
std::vector<std::string> lines(const std::string& p) {
  std::vector<std::string> out;
  std::optional<std::string> data = readSmall(p, kMaxLines);
  if (!data) return out;
  size_t pos = 0;
  while (pos < data->size()) {
    size_t nl = data->find('\n', pos);
    const size_t end = nl == std::string::npos ? data->size() : nl;
    if (end - pos > kMaxLines) break;
    out.emplace_back(TrimSpace(std::string_view(*data).substr(pos, end - pos)));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string versionFile(const std::string& p, std::string_view prefix) {
  for (const std::string& l : lines(p)) {
    if (l.empty() || l.starts_with("#")) continue;
    std::string v = ToLowerASCII(l);
    if (v.starts_with(prefix)) {
      v.erase(0, prefix.size());
      if (v.starts_with("-")) v.erase(0, 1);
    }
    return v;
  }
  return "";
}

std::string toolVersion(const std::string& p, std::initializer_list<std::string_view> names) {
  for (const std::string& l : lines(p)) {
    std::vector<std::string> f = fields(l);
    if (f.size() < 2) continue;
    if (std::find(names.begin(), names.end(), f[0]) != names.end()) return f[1];
  }
  return "";
}

std::pair<std::string, std::string> pyproject(const std::string& p) {
  std::string section, pyNeeds, poetry;
  for (const std::string& l : lines(p)) {
    if (l.starts_with("[")) {
      std::string_view s = l;
      while (!s.empty() && s.front() == '[') s.remove_prefix(1);
      while (!s.empty() && s.back() == ']') s.remove_suffix(1);
      section = std::string(TrimSpace(s));
      continue;
    }
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string key(TrimSpace(std::string_view(l).substr(0, eq)));
    std::string_view val = TrimSpace(std::string_view(l).substr(eq + 1));
    while (!val.empty() && (val.front() == '"' || val.front() == '\'')) val.remove_prefix(1);
    while (!val.empty() && (val.back() == '"' || val.back() == '\'')) val.remove_suffix(1);
    if (section == "project" && key == "requires-python") pyNeeds = std::string(val);
    if (section == "tool.poetry.dependencies" && key == "python") poetry = std::string(val);
  }
  return {pyNeeds, poetry};
}

std::vector<candidate> candidates(const std::string& root, std::string_view id) {
  auto at = [&](std::string_view name) { return path::Join(root, name); };
  std::vector<candidate> out;
  if (id == "go") {
    std::string go, toolchain;
    bool hasToolchain = false;
    for (const std::string& l : lines(at("go.mod"))) {
      std::vector<std::string> f = fields(l);
      if (f.size() < 2) continue;
      if (f[0] == "go") go = f[1];
      if (f[0] == "toolchain") {
        toolchain = f[1];
        hasToolchain = true;
      }
    }
    out.push_back({go, hasToolchain ? "go.mod go (toolchain " + toolchain + ")" : "go.mod go"});
  } else if (id == "php") {
    if (std::optional<json> c = readJSON(at("composer.json"))) {
      out.push_back({str(*c, {"config", "platform", "php"}), "composer.json config.platform.php"});
      out.push_back({str(*c, {"require", "php"}), "composer.json require.php"});
    }
    if (std::optional<json> c = readJSON(at("composer.lock"))) {
      out.push_back({str(*c, {"platform-overrides", "php"}), "composer.lock platform-overrides.php"});
      out.push_back({str(*c, {"platform", "php"}), "composer.lock platform.php"});
    }
    out.push_back({versionFile(at(".php-version"), "php"), ".php-version"});
  } else if (id == "node") {
    out.push_back({versionFile(at(".nvmrc"), "node"), ".nvmrc"});
    out.push_back({versionFile(at(".node-version"), "node"), ".node-version"});
    out.push_back({toolVersion(at(".tool-versions"), {"nodejs", "node"}), ".tool-versions"});
    if (std::optional<json> c = readJSON(at("package.json"))) {
      out.push_back({str(*c, {"engines", "node"}), "package.json engines.node"});
    }
  } else if (id == "python") {
    out.push_back({versionFile(at(".python-version"), "python"), ".python-version"});
    out.push_back({toolVersion(at(".tool-versions"), {"python"}), ".tool-versions"});
    auto [pyNeeds, poetry] = pyproject(at("pyproject.toml"));
    out.push_back({pyNeeds, "pyproject.toml requires-python"});
    out.push_back({poetry, "pyproject.toml tool.poetry.dependencies.python"});
  }
  return out;
}

std::optional<int> smallInt(std::string_view s, int lo) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > 999) return std::nullopt;
  return v;
}

std::optional<ver> parseVersion(std::string_view tok) {
  std::string_view t = TrimSpace(tok);
  if (t.starts_with("go")) t.remove_prefix(2);
  if (t.starts_with("v")) t.remove_prefix(1);
  if (size_t cut = t.find_first_of("@-+"); cut != std::string_view::npos) t = t.substr(0, cut);
  const size_t dot = t.find('.');
  std::optional<int> major = smallInt(t.substr(0, dot), 1);
  if (!major) return std::nullopt;
  if (dot == std::string_view::npos) return ver{*major, 0};
  std::string_view second = t.substr(dot + 1);
  second = second.substr(0, second.find('.'));
  if (second == "*" || second == "x" || second == "X") return ver{*major, 0};
  std::optional<int> minor = smallInt(second, 0);
  if (!minor) return std::nullopt;
  return ver{*major, *minor};
}

constexpr std::array<std::string_view, 11> kOps = {"===", ">=", "<=", "!=", "==", "~=", ">", "<", "=", "^", "~"};

std::optional<ver> branchLowest(std::string branch) {
  std::replace(branch.begin(), branch.end(), ',', ' ');
  const std::vector<std::string> toks = fields(branch);
  std::optional<ver> best;
  std::string_view prev;  // the token just before the current one
  for (size_t i = 0; i < toks.size(); ++i) {
    std::string_view tok = toks[i];
    // A hyphen range "a - b": a is the lower bound; "-" and b are skipped.
    const bool range = i + 2 < toks.size() && toks[i + 1] == "-";
    std::string_view op;
    for (std::string_view o : kOps) {
      if (tok.starts_with(o)) {
        op = o;
        tok.remove_prefix(o.size());
        break;
      }
    }
    if (op.empty() && i > 0 && std::find(kOps.begin(), kOps.end(), prev) != kOps.end()) op = prev;
    prev = range ? std::string_view(toks[i + 1]) : std::string_view(toks[i]);
    if (range) i += 2;
    if (op == "<" || op == "<=" || op == "!=") continue;
    std::optional<ver> v = parseVersion(tok);
    if (v && (!best || *best < *v)) best = v;
  }
  return best;
}

std::optional<std::array<long, 3>> numericParts(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.starts_with("v")) t.remove_prefix(1);
  if (size_t cut = t.find_first_of("-+@ "); cut != std::string_view::npos) t = t.substr(0, cut);
  std::array<long, 3> out{0, 0, 0};
  size_t n = 0;
  while (true) {
    const size_t dot = t.find('.');
    std::string_view part = t.substr(0, dot);
    if (n == 3 || part.empty()) return std::nullopt;
    long v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v < 0) return std::nullopt;
    out[n++] = v;
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

const std::vector<Runtime>& All() {
  static const std::vector<Runtime> table = {
      {"php", "PHP", {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"}, 2},
      {"node", "Node.js", {"18", "20", "22", "24", "26"}, 1},
      {"python", "Python", {"3.9", "3.10", "3.11", "3.12", "3.13", "3.14"}, 2},
      {"go", "Go", {"1.23", "1.24", "1.25", "1.26", "1.27"}, 2},
  };
  return table;
}

std::optional<Runtime> Get(std::string_view id) {
  for (const Runtime& r : All()) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

bool Valid(std::string_view id, std::string_view version) {
  std::optional<Runtime> r = Get(id);
  return r && std::find(r->choices.begin(), r->choices.end(), version) != r->choices.end();
}

std::string Lowest(std::string_view constraint, int parts) {
  std::string c(TrimSpace(constraint));
  if (c.empty()) return "";
  for (size_t at = c.find("||"); at != std::string::npos; at = c.find("||", at)) c.replace(at, 2, "|");
  std::optional<ver> best;
  size_t pos = 0;
  while (true) {
    const size_t bar = c.find('|', pos);
    std::optional<ver> v = branchLowest(c.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
    if (v && (!best || *v < *best)) best = v;
    if (bar == std::string::npos) break;
    pos = bar + 1;
  }
  if (!best) return "";
  if (parts == 1) return std::to_string(best->major);
  return std::to_string(best->major) + "." + std::to_string(best->minor);
}

std::pair<std::string, std::string> Detect(std::string_view root, std::string_view id) {
  std::optional<Runtime> r = Get(id);
  if (!r) return {};
  for (const candidate& c : candidates(std::string(root), id)) {
    std::string v = Lowest(c.constraint, r->parts);
    if (!v.empty()) return {v, c.source};
  }
  return {};
}

bool AtLeast(std::string_view a, std::string_view b) {
  std::optional<std::array<long, 3>> x = numericParts(a), y = numericParts(b);
  if (!x || !y) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((*x)[i] != (*y)[i]) return (*x)[i] > (*y)[i];
  }
  return true;
}

}  // namespace keplo::runtimes
