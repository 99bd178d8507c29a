// The segment walk of a command line and the shell context's word helpers.
#include "agents/risk/shell.h"

#include "agents/risk/paths.h"
#include "agents/risk/shellctx.h"
#include "agents/risk_redact.h"
#include "base/paths.h"

namespace keplo::agents::risk {

namespace {

constexpr size_t kShellSummaryRunes = 160;

bool runsFile(std::string_view name) { return oneOf(name, {".", "sh", "ksh", "zsh", "bash", "dash", "source"}); }

bool nameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

}  // namespace

void classifyShellCommand(findingSet& findings, std::string_view command, std::string_view cwd, std::string_view home) {
  shellCtx ctx(findings, std::string(cwd), std::string(home));
  ctx.run(command, 0);
  ctx.judgeDatabaseTexts();
}

std::string baseName(std::string_view clean_word) { return path::Base(clean_word); }

std::string segSummary(Args words) {
  std::string line;
  for (size_t i = 0; i < words.size(); i++) {
    std::string w = clean(words[i]);
    for (char& c : w) {
      if (c == '\n') c = ' ';
    }
    if (i > 0) line += ' ';
    if (w.empty()) {
      line += "''";
    } else if (w.find_first_of(" \t'\"") == std::string::npos) {
      line += w;
    } else if (w.find('\'') == std::string::npos) {
      line += "'" + w + "'";
    } else if (w.find('"') == std::string::npos) {
      line += "\"" + w + "\"";
    } else {
      line += '\'';
      for (char c : w) {
        if (c == '\'') {
          line += "'\\''";
        } else {
          line += c;
        }
      }
      line += '\'';
    }
  }
  return clipRunes(RedactLine(line), kShellSummaryRunes);
}

void shellCtx::run(std::string_view text, int depth) {
  // Put back on every way out: a cd inside bash -c '...' does not move the
  // outer line, and the outer segment's state survives the nested walk.
  struct restore {
    shellCtx& c;
    int depth;
    Words stdin_;
    std::string dir;
    Args words;
    const std::vector<ShellSegment>* segments;
    size_t seg_index;
    std::string summary;
    ~restore() {
      c.stdin_ = std::move(stdin_);
      if (depth >= 1) c.dir_ = std::move(dir);
      c.words_ = words;
      c.segments_ = segments;
      c.seg_index_ = seg_index;
      c.summary_ = std::move(summary);
    }
  } guard{*this, depth, stdin_, dir_, words_, segments_, seg_index_, summary_};
  const Words& inherited = guard.stdin_;

  const std::vector<ShellSegment> segs = ShellSegments(text);
  for (size_t i = 0; i < segs.size(); i++) {
    const ShellSegment& seg = segs[i];
    stdin_ = stdinTexts(segs, i);
    stdin_.insert(stdin_.end(), inherited.begin(), inherited.end());
    summary_.clear();
    words_ = seg.Words;
    segments_ = &segs;
    seg_index_ = i;
    if (assign(words_)) continue;
    for (const std::string& target : writeRedirects(words_)) written(target);

    Words kept = dropRedirections(words_);
    Unwrapped u = commandWords(kept);
    if (u.privileged) add("priv.sudo", kHigh, u.words.empty() ? std::string() : baseName(clean(u.words[0])));
    if (u.words.empty()) continue;
    std::string first_clean = clean(u.words[0]);
    std::string name = baseName(first_clean);
    Args args = u.words.subspan(1);

    if (name == "curl" || name == "wget") {
      download(name, args, words_);
      if (seg.Op == "|" && i + 1 < segs.size()) {
        Words next_kept = dropRedirections(segs[i + 1].Words);
        Unwrapped next = commandWords(next_kept);
        if (!next.words.empty() && programFromStdin(baseName(clean(next.words[0])), next.words.subspan(1))) {
          summary_ = clipRunes(segSummary(words_) + " | " + segSummary(segs[i + 1].Words), kShellSummaryRunes);
          pipeShell(urlHostOf(curlURL(args)));
        }
      }
    }
    if (i + 1 < segs.size() && seg.Op.empty() && !words_.empty() && clean(words_.back()) == "<" && runsFile(name)) {
      Unwrapped next = commandWords(segs[i + 1].Words);
      if (!next.words.empty()) {
        std::string next_name = baseName(clean(next.words[0]));
        if (next_name == "curl" || next_name == "wget") {
          summary_ = clipRunes(segSummary(words_) + "(" + segSummary(segs[i + 1].Words) + ")", kShellSummaryRunes);
          pipeShell(urlHostOf(curlURL(next.words.subspan(1))));
        }
      }
    }
    if (downloads_ && first_clean.find_first_of("/\\") != std::string::npos) {
      if (auto it = downloads_->find(path::Clean(first_clean)); it != downloads_->end()) pipeShell(it->second);
    }
    if (name == "cd" || name == "pushd") {
      cd(args);
    } else {
      command(name, args, depth);
    }
  }
}

void shellCtx::addProd(std::string_view rule, std::string_view severity, std::string_view target,
                       std::string_view prod) {
  if (summary_.empty()) summary_ = segSummary(words_);
  if (!remote_host_.empty()) {
    target = remote_host_;
    prod = remote_host_;
  }
  findings_.addProd(rule, severity, target, summary_, prod);
}

void shellCtx::add(std::string_view rule, std::string_view severity, std::string_view target) {
  bool local = oneOf(
      rule, {"fs.rm_recursive", "fs.delete_other", "git.reset_hard", "git.discard", "perm.chmod", "fs.outside_write"});
  addProd(rule, severity, target, local ? std::string_view() : target);
}

bool shellCtx::assign(Args words) {
  size_t i = 0;
  if (!words.empty() && oneOf(clean(words[0]), {"local", "export", "declare", "typeset", "readonly"})) {
    i = 1;
    while (i < words.size() && clean(words[i]).starts_with('-')) i++;
    if (i == words.size()) return true;
  }
  for (size_t j = i; j < words.size(); j++) {
    if (!isAssignment(clean(words[j]))) return false;
  }
  for (size_t j = i; j < words.size(); j++) {
    std::string_view w = words[j];
    size_t eq = w.find('=');
    std::string name = clean(w.substr(0, eq));
    expansion e = expand(w.substr(eq + 1));
    if (!e.ok || e.glob) {
      vars_.erase(name);
    } else {
      vars_[name] = std::move(e.text);
    }
  }
  return true;
}

expansion shellCtx::expand(std::string_view word) const {
  if (literal(word)) return {std::string(word), false, true};
  expansion out;
  size_t i = 0;
  while (i < word.size()) {
    char c = word[i];
    if (c != kMarker) {
      out.text += c;
      i++;
      continue;
    }
    char next = i + 1 < word.size() ? word[i + 1] : '\0';
    if (i + 1 >= word.size()) return {};
    if (next == '*' || next == '?' || next == '[') {
      out.glob = true;
      out.ok = true;
      return out;
    }
    if (next != '$') return {};
    i += 2;
    bool brace = i < word.size() && word[i] == '{';
    if (brace) i++;
    size_t start = i;
    while (i < word.size() && nameChar(word[i], i == start)) i++;
    std::string_view name = word.substr(start, i - start);
    if (name.empty()) return {};
    if (brace) {
      if (i >= word.size() || word[i] != '}') return {};
      i++;
    }
    std::optional<std::string> value = lookup(name);
    if (!value) return {};
    out.text += *value;
  }
  out.ok = true;
  return out;
}

std::optional<std::string> shellCtx::lookup(std::string_view name) const {
  if (auto it = vars_.find(std::string(name)); it != vars_.end()) return it->second;
  if (name == "HOME") {
    if (home_.empty()) return std::nullopt;
    return home_;
  }
  if (name == "TMPDIR") return currentTempDir();
  return std::nullopt;
}

void shellCtx::cd(Args args) {
  const std::string* target = nullptr;
  for (const std::string& a : args) {
    std::string c = clean(a);
    if (c == "-" || !c.starts_with('-')) {
      target = &a;
      break;
    }
  }
  if (!target) {
    dir_ = home_.empty() ? std::string(kUnknownDir) : home_;
    return;
  }
  if (clean(*target) == "-") {
    dir_ = std::string(kUnknownDir);
    return;
  }
  std::string b(base());
  expansion e = expand(*target);
  if (!e.ok || e.glob) {
    dir_ = std::string(kUnknownDir);
    return;
  }
  if (b == kUnknownDir && !e.text.starts_with('/') && !e.text.starts_with('~')) return;
  std::string resolved = ResolvePath(e.text, b == kUnknownDir ? std::string_view() : std::string_view(b), home_);
  dir_ = resolved.empty() ? std::string(kUnknownDir) : resolved;
}

std::string shellCtx::pathTarget(std::string_view word) const {
  if (literal(word)) {
    std::string p = ResolvePath(word, cwd_, home_);
    if (!p.empty()) return displayPath(p, cwd_, home_);
  }
  return clean(word);
}

bool shellCtx::insideCwd(std::string_view word) const {
  if (!remote_host_.empty() || !literal(word)) return false;
  std::string p = ResolvePath(word, cwd_, home_);
  return !p.empty() && inside(cwd_, p);
}

}  // namespace keplo::agents::risk
