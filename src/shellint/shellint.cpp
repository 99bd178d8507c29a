#include "shellint/shellint.h"

#include <algorithm>
#include <charconv>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "embedded/shellint_scripts.h"

namespace keplo::shellint {

namespace {

// Embedded script → where it goes below the integration folder. zsh finds
// its start-up files by their dotted names in ZDOTDIR.
struct scriptRow {
  std::string_view embedded;
  std::string_view target;
};
constexpr scriptRow kScripts[] = {
    {"scripts/zsh/zshenv", "zsh/.zshenv"},
    {"scripts/zsh/zprofile", "zsh/.zprofile"},
    {"scripts/zsh/zshrc", "zsh/.zshrc"},
    {"scripts/zsh/zlogin", "zsh/.zlogin"},
    {"scripts/zsh/keplo.zsh", "zsh/keplo.zsh"},
    {"scripts/bash/keplo.bash", "bash/keplo.bash"},
    {"scripts/fish/keplo.fish", "fish/keplo.fish"},
    {"scripts/pwsh/keplo.ps1", "pwsh/keplo.ps1"},
};

constexpr size_t kMaxPayload = 4096;
constexpr char kESC = '\x1b';
constexpr char kBEL = '\a';

// The name of an environment entry: the part before the first "=".
std::string_view entryName(std::string_view e) {
  size_t eq = e.find('=');
  return eq == std::string_view::npos ? e : e.substr(0, eq);
}

bool hasAny(const std::vector<std::string> &args, std::initializer_list<std::string_view> words, bool fold) {
  for (const std::string &a : args) {
    for (std::string_view w : words) {
      if (fold ? EqualFold(a, w) : a == w) return true;
    }
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits s at its first sep: (before, after); no sep gives (s, "").
std::pair<std::string_view, std::string_view> cut(std::string_view s, char sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

void appendEvent(std::vector<Event> &events, std::string_view payload) {
  auto [code, rest] = cut(payload, ';');
  if (code == "7") {
    if (std::optional<std::string> p = fileURLPath(rest)) events.push_back(Event{.Kind = KindCwd, .Text = *p});
    return;
  }
  const bool vsc = code == "633";
  if (!vsc && code != "133") return;
  auto [letter, args] = cut(rest, ';');
  if (letter.size() != 1) return;
  switch (letter[0]) {
    case 'A':
      events.push_back(Event{.Kind = KindPromptStart});
      return;
    case 'B':
      events.push_back(Event{.Kind = KindPromptEnd});
      return;
    case 'C':
      events.push_back(Event{.Kind = KindCommandStart});
      return;
    case 'D': {
      Event ev{.Kind = KindCommandEnd};
      std::string_view first = TrimSpace(cut(args, ';').first);
      int v = 0;
      if (!first.empty() && first[0] == '+') first.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
      if (!first.empty() && ec == std::errc() && ptr == first.data() + first.size()) ev.Exit = v;
      events.push_back(std::move(ev));
      return;
    }
    case 'E':
      if (vsc) events.push_back(Event{.Kind = KindCommandLine, .Text = unescape633(cut(args, ';').first)});
      return;
    case 'P':
      if (vsc && args.size() > 4 && args.starts_with("Cwd=")) {
        events.push_back(Event{.Kind = KindCwd, .Text = unescape633(args.substr(4))});
      }
      return;
    default:
      return;
  }
}

// Percent-decodes a URL path; false on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// ---- Scripts

Error Prepare(std::string_view folder) {
  if (!folder.starts_with('/')) return Errorf("shellint: %q is not absolute", folder);
  const EmbeddedFiles files = embedded::shellint_scripts();
  for (const scriptRow &row : kScripts) {
    const EmbeddedFile *f = files.Find(row.embedded);
    if (!f) return Errorf("shellint: %w", Errorf("embedded script %s missing", row.embedded));
    const std::string target = path::Join(folder, row.target);
    if (Result<std::vector<std::string>> made = MkdirAll(path::Dir(target), 0700); !made) {
      return Errorf("shellint: %w", made.error());
    }
    Result<std::string> have = ReadFile(target);
    if (have && *have == f->bytes()) continue;
    if (!have && !IsNotExist(have.error())) return Errorf("shellint: %w", have.error());
    // Written whole under a temporary name, then renamed: a shell starting
    // meanwhile never reads half a script. The mode is exactly 0600.
    if (Error err = WriteFileAtomic(target, f->bytes(), 0600)) return Errorf("shellint: %w", err);
  }
  return {};
}

std::string Shell(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string name = ToLowerASCII(path::Base(s));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  for (std::string_view known : {"zsh", "bash", "fish", "pwsh", "powershell"}) {
    if (name == known) return name;
  }
  return {};
}

Injected Inject(std::string_view shell, const std::vector<std::string> &args, const std::vector<std::string> &env,
                std::string_view folder) {
  Injected same{.args = args, .env = env, .injected = false};
  const std::string name = Shell(shell);
  if (lookup(env, "KEPLO_SHELL_INTEGRATION") == "0" || name.empty()) return same;

  Injected out{.args = args, .env = without(env, {"KEPLO_SHELL_INTEGRATION"}), .injected = true};
  if (name == "zsh") {
    if (hasAny(args, {"-c", "-f", "--no-rcs"}, false)) return same;
    const std::string user = lookup(env, "ZDOTDIR");
    out.env = without(out.env, {"ZDOTDIR", "KEPLO_USER_ZDOTDIR"});
    if (!user.empty()) out.env.push_back("KEPLO_USER_ZDOTDIR=" + user);
    out.env.push_back("ZDOTDIR=" + path::Join(folder, "zsh"));
  } else if (name == "bash") {
    if (hasAny(args, {"-c", "--rcfile", "--init-file", "--norc", "--posix"}, false)) return same;
    out.env = without(out.env, {"KEPLO_BASH_LOGIN"});
    std::vector<std::string> rest;
    bool login = false;
    for (const std::string &a : args) {
      if (a == "-l" || a == "--login") {
        login = true;
      } else {
        rest.push_back(a);
      }
    }
    if (login) out.env.emplace_back("KEPLO_BASH_LOGIN=1");
    out.args = {"--rcfile", path::Join(folder, "bash/keplo.bash")};
    out.args.insert(out.args.end(), rest.begin(), rest.end());
    if (std::find(rest.begin(), rest.end(), "-i") == rest.end()) out.args.emplace_back("-i");
  } else if (name == "fish") {
    if (hasAny(args, {"-c", "--command", "-N", "--no-config"}, false)) return same;
    out.args.emplace_back("--init-command");
    out.args.push_back("source " + quoteSingle(path::Join(folder, "fish/keplo.fish")));
  } else {  // pwsh, powershell
    if (hasAny(args, {"-c", "-command", "-f", "-file", "-e", "-ec", "-encodedcommand", "-noexit"}, true)) {
      return same;
    }
    std::string script = path::Join(folder, "pwsh/keplo.ps1");
    std::string quoted;
    for (char c : script) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    out.args.emplace_back("-NoExit");
    out.args.emplace_back("-Command");
    out.args.push_back(". ([scriptblock]::Create([System.IO.File]::ReadAllText('" + quoted + "')))");
  }
  out.env.emplace_back("KEPLO_SHELL_INTEGRATION=1");
  return out;
}

// ---- Reports

std::vector<Event> Parser::Feed(std::string_view data) {
  std::vector<Event> events;
  size_t i = 0;
  while (i < data.size()) {
    switch (st_) {
      case ground: {
        size_t e = data.find(kESC, i);
        if (e == std::string_view::npos) return events;
        i = e + 1;
        st_ = escape;
        break;
      }
      case escape: {
        char c = data[i++];
        if (c == ']') {
          buf_.clear();
          st_ = osc;
        } else if (c != kESC) {
          st_ = ground;
        }
        break;
      }
      case osc: {
        size_t e = data.find_first_of(std::string_view("\a\x1b", 2), i);
        size_t end = e == std::string_view::npos ? data.size() : e;
        if (buf_.size() + (end - i) > kMaxPayload) {
          buf_.clear();
          buf_.shrink_to_fit();
          st_ = skip;
          i = end;  // the terminator, if any, is skip's
          break;
        }
        buf_.append(data.substr(i, end - i));
        if (e == std::string_view::npos) return events;
        i = e + 1;
        if (data[e] == kBEL) {
          appendEvent(events, buf_);
          buf_.clear();
          st_ = ground;
        } else {
          st_ = oscEsc;
        }
        break;
      }
      case oscEsc:
        if (data[i] == '\\') {
          ++i;
          appendEvent(events, buf_);
          buf_.clear();
          st_ = ground;
        } else {
          st_ = escape;  // the byte is looked at again there
        }
        break;
      case skip: {
        size_t e = data.find_first_of(std::string_view("\a\x1b", 2), i);
        if (e == std::string_view::npos) return events;
        i = e + 1;
        st_ = data[e] == kBEL ? ground : skipEsc;
        break;
      }
      case skipEsc:
        if (data[i] == '\\') {
          ++i;
          st_ = ground;
        } else {
          st_ = escape;
        }
        break;
    }
  }
  return events;
}

// ---- Helpers

std::string lookup(const std::vector<std::string> &env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    if (eq != std::string::npos && std::string_view(*it).substr(0, eq) == key) return it->substr(eq + 1);
  }
  return {};
}

std::vector<std::string> without(const std::vector<std::string> &env, const std::vector<std::string_view> &keys) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string &e : env) {
    if (std::find(keys.begin(), keys.end(), entryName(e)) == keys.end()) out.push_back(e);
  }
  return out;
}

std::string quoteSingle(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::string> fileURLPath(std::string_view text) {
  if (text.starts_with('/')) return std::string(text);
  // A URL: scheme ":" [ "//" authority ] path [ "?" query ] [ "#" fragment ].
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  if (!EqualFold(scheme, "file")) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  rest = cut(rest, '#').first;
  rest = cut(rest, '?').first;
  std::string_view raw;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (std::optional<std::string> host = percentDecode(rest.substr(0, slash)); !host) return std::nullopt;
    raw = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (rest.starts_with('/')) {
    raw = rest;
  } else {
    return std::nullopt;  // opaque: no path
  }
  std::optional<std::string> p = percentDecode(raw);
  if (!p || p->empty()) return std::nullopt;
  if (p->size() >= 3 && (*p)[2] == ':') p->erase(0, 1);
  return p;
}

std::string unescape633(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    if (i + 3 < text.size() && text[i + 1] == 'x') {
      int hi = hexDigit(text[i + 2]), lo = hexDigit(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += '\\';
  }
  return out;
}

}  // namespace keplo::shellint
