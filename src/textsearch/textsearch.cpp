// ripgrep's JSON stream turned into sorted matches.
#include "textsearch/textsearch.h"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/files.h"
#include "base/process.h"
#include "base/syserr.h"
#include "base/text.h"

namespace keplo::textsearch {

KEPLO_SENTINEL(ErrInvalidQuery, "textsearch: invalid query");
KEPLO_SENTINEL(ErrUnavailable, "textsearch: ripgrep is not available");
KEPLO_SENTINEL(ErrTimeout, "textsearch: the search timed out");
KEPLO_SENTINEL(ErrNoRoot, "textsearch: the project folder is not there");

namespace {

constexpr size_t kTextClip = 300;
constexpr size_t kTextLead = 80;
constexpr size_t kTextStderrCap = 8192;
// One JSON record of ripgrep: a 2 MiB line escapes to about 12 MB.
constexpr size_t kTextMaxRecord = 32 << 20;

bool textContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text of an rgText record; false when it carries bytes instead.
bool textOf(simdjson::dom::element e, std::string& out) {
  std::string_view s;
  if (e["text"].get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

}  // namespace

Result<std::string> Locate() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    std::string cand = exe.substr(0, exe.rfind('/') + 1) + "rg";
    if (Result<FileInfo> fi = Stat(cand); fi && fi->IsRegular()) return cand;
  }
  if (Result<std::string> p = LookPath("rg")) return *p;
  return Fail(ErrUnavailable);
}

std::vector<std::string> args(const SearchOptions& opt) {
  std::vector<std::string> a = {"--no-config", "--json", "--max-count", "50", "--max-columns", "300",
                                "--max-filesize", "2M", "--smart-case"};
  if (!opt.Regex) a.push_back("--fixed-strings");
  if (opt.IncludeIgnored) a.insert(a.end(), {"--no-ignore-vcs", "--hidden", "--follow", "--glob", "!.git"});
  a.insert(a.end(), {"--", opt.Query, "."});
  return a;
}

std::pair<std::string, std::vector<std::pair<int, int>>> clipLine(std::string_view line,
                                                                   std::vector<std::pair<int, int>> ranges) {
  if (line.size() <= kTextClip) return {std::string(line), std::move(ranges)};
  size_t start = 0;
  if (!ranges.empty() && static_cast<size_t>(ranges[0].first) > kTextLead) start = ranges[0].first - kTextLead;
  while (start < line.size() && textContinuation(static_cast<unsigned char>(line[start]))) ++start;
  size_t end = std::min(start + kTextClip, line.size());
  while (end > start && end < line.size() && textContinuation(static_cast<unsigned char>(line[end]))) --end;
  std::vector<std::pair<int, int>> kept;
  for (auto [s, e] : ranges) {
    if (static_cast<size_t>(s) < start || static_cast<size_t>(s) >= end) continue;
    kept.push_back({s - static_cast<int>(start), std::min(e, static_cast<int>(end)) - static_cast<int>(start)});
  }
  return {std::string(line.substr(start, end - start)), std::move(kept)};
}

bool parseMatch(std::string_view raw, Match& out) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(raw.data(), raw.size()).get(doc) != simdjson::SUCCESS) return false;
  simdjson::dom::element pathEl, linesEl;
  if (doc["path"].get(pathEl) != simdjson::SUCCESS || doc["lines"].get(linesEl) != simdjson::SUCCESS) return false;
  std::string path, line;
  if (!textOf(pathEl, path) || !textOf(linesEl, line)) return false;
  int64_t lineNo = 0;
  if (doc["line_number"].get(lineNo) != simdjson::SUCCESS || lineNo < 1) return false;
  if (path.starts_with("./")) path.erase(0, 2);
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  std::vector<std::pair<int, int>> ranges;
  simdjson::dom::array subs;
  if (doc["submatches"].get(subs) == simdjson::SUCCESS) {
    for (simdjson::dom::element sm : subs) {
      int64_t s = 0, e = 0;
      if (sm["start"].get(s) != simdjson::SUCCESS || sm["end"].get(e) != simdjson::SUCCESS) continue;
      if (s < 0) continue;
      e = std::min<int64_t>(e, static_cast<int64_t>(line.size()));
      if (s < e) ranges.push_back({static_cast<int>(s), static_cast<int>(e)});
    }
  }
  out.Column = ranges.empty() ? 1 : 1 + static_cast<int>(RuneCount(std::string_view(line).substr(0, ranges[0].first)));
  auto [text, clipped] = clipLine(line, std::move(ranges));
  out.Path = std::move(path);
  out.Line = static_cast<int>(lineNo);
  out.Text = std::move(text);
  out.Ranges = std::move(clipped);
  return true;
}

std::string queryErrorDetail(std::string_view stderrText) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= stderrText.size()) {
    size_t nl = stderrText.find('\n', start);
    if (nl == std::string_view::npos) nl = stderrText.size();
    std::string_view p = TrimSpace(stderrText.substr(start, nl - start));
    if (!p.empty()) pieces.push_back(p);
    start = nl + 1;
  }
  if (pieces.empty()) return "no message";
  std::string_view head = pieces[0];
  if (head.starts_with("rg: ")) head.remove_prefix(4);
  if (head.ends_with(':')) head.remove_suffix(1);
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].starts_with("error: ")) return std::string(head) + ": " + std::string(pieces[i].substr(7));
  }
  return std::string(head);
}

Error Search(const Context& ctx, const SearchOptions& opt, SearchResult& out) {
  SteadyTime began = std::chrono::steady_clock::now();
  out = SearchResult{};
  if (opt.Query.empty()) return Errorf("%w: the text to find is empty", ErrInvalidQuery);
  // ripgrep refuses a line feed in its pattern as a failure of its own; it is
  // the user's input, so it is refused here as an invalid query.
  if (opt.Query.find('\n') != std::string::npos) {
    return Errorf("%w: the text to find must be on one line", ErrInvalidQuery);
  }
  if (Result<FileInfo> fi = Stat(opt.Dir); !fi || !fi->IsDir()) return Errorf("%w: %s", ErrNoRoot, opt.Dir);
  std::string exe = opt.Executable;
  if (exe.empty()) {
    Result<std::string> found = Locate();
    if (!found) return found.error();
    exe = *found;
  }
  int cap = opt.MaxMatches >= 1 && opt.MaxMatches <= 500 ? opt.MaxMatches : 500;
  Duration limit = opt.Timeout > Duration::zero() ? opt.Timeout : std::chrono::seconds(10);
  auto [run, cancel] = WithTimeout(ctx, limit);

  Command cmd;
  cmd.args = args(opt);
  cmd.args.insert(cmd.args.begin(), exe);
  cmd.dir = opt.Dir;
  cmd.stderr_cap = kTextStderrCap;
  cmd.grace = Duration::zero();
  cmd.wait_delay = std::chrono::seconds(1);
  cmd.kill_wait = std::chrono::seconds(1);

  std::string pending;
  bool reading = true, summary = false;
  int begins = 0, searches = 0;
  simdjson::dom::parser parser;
  // One record; false ends the reading (what remains is drained unread).
  auto record = [&](std::string_view line) -> bool {
    if (TrimSpace(line).empty()) return true;
    simdjson::dom::element doc;
    if (parser.parse(line.data(), line.size()).get(doc) != simdjson::SUCCESS) return false;
    std::string_view type;
    if (doc["type"].get(type) != simdjson::SUCCESS) return false;
    if (type == "begin") {
      ++begins;
    } else if (type == "match") {
      simdjson::dom::element data;
      if (doc["data"].get(data) != simdjson::SUCCESS) return true;
      Match m;
      if (!parseMatch(simdjson::to_string(data), m)) return true;
      if (static_cast<int>(out.Matches.size()) == cap) {
        out.Truncated = true;
        return false;
      }
      out.Matches.push_back(std::move(m));
    } else if (type == "summary") {
      summary = true;
      int64_t n = 0;
      if (doc["data"]["stats"]["searches"].get(n) == simdjson::SUCCESS) searches = static_cast<int>(n);
    }
    return true;
  };
  cmd.stdout_reader = [&](std::string_view chunk) -> bool {
    if (!reading) return true;  // drained unread
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        if (pending.size() > kTextMaxRecord) {
          reading = false;
          pending.clear();
        }
        return true;
      }
      bool more;
      if (pending.empty()) {
        more = record(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        more = record(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
      if (!more) {
        reading = false;
        if (out.Truncated) return false;  // the cap: ripgrep is killed at once
        return true;
      }
    }
    return true;
  };

  Result<RunResult> r = RunCommand(run, cmd);
  if (r && reading && !pending.empty()) record(pending);
  bool timedOut = Is(run.Err(), ErrDeadlineExceeded) && !ctx.Err();
  cancel();
  if (!r) {
    if (Is(r.error(), ErrExecNotFound) || IsNotExist(r.error())) return ErrUnavailable;
    if (Error e = ctx.Err()) return e;
    return Errorf("textsearch: starting ripgrep: %w", r.error());
  }
  out.FilesSearched = summary ? searches : begins;
  std::stable_sort(out.Matches.begin(), out.Matches.end(), [](const Match& a, const Match& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    return a.Line < b.Line;
  });
  out.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
  if (out.Truncated) return {};
  if (Error e = ctx.Err()) return e;
  if (timedOut) return ErrTimeout;
  if (summary) return {};
  if (r->exited && (r->exit_code == 0 || r->exit_code == 1)) return {};
  std::string detail = queryErrorDetail(r->stderr_data);
  if (opt.Regex) return Errorf("%w: %s", ErrInvalidQuery, detail);
  return Errorf("textsearch: ripgrep failed: %s", detail);
}

}  // namespace keplo::textsearch
