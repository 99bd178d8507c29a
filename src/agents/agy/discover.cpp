// The summary database: discovery of top-level conversations and the
// process-wide cache of every conversation row.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "agents/agy/adapter.h"
#include "agents/agy/store.h"
#include "agents/launch.h"
#include "agents/oneshot.h"
#include "agents/sqlitecopy/sqlitecopy.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "json/scan.h"
#include "sqlite/sqlite.h"

namespace keplo::agents::agy {

namespace {

constexpr std::string_view kNoTimeText = "0001-01-01 00:00:00+00:00";

// A text column as Go scans it into a string, with SQL NULL read as "".
std::string textCol(const sqlite::Row& r, int col) { return r.IsNull(col) ? std::string() : r.Text(col); }

// An integer column as Go scans it into an int64 (NULL read as 0).
Result<int64_t> intCol(const sqlite::Row& r, int col, std::string_view name) {
  if (r.IsNull(col)) return 0;
  std::string text = r.Text(col);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && p == text.data() + text.size()) return n;
  // A float column holding a whole number converts; anything else does not.
  double f = 0;
  auto [fp, fec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (fec == std::errc() && fp == text.data() + text.size() && std::isfinite(f) && f == std::trunc(f) &&
      std::fabs(f) < 9.2e18) {
    return static_cast<int64_t>(f);
  }
  return Fail(Errorf("sql: Scan error on column index %d, name %q: converting driver.Value type string (%q) to a "
                     "int64: invalid syntax",
                     static_cast<int64_t>(col), name, text));
}

// A nullable boolean column: NULL or a false value is false.
Result<bool> boolCol(const sqlite::Row& r, int col) {
  if (r.IsNull(col)) return false;
  std::string t = ToLowerASCII(TrimSpace(r.Text(col)));
  if (t == "1" || t == "t" || t == "true") return true;
  if (t == "0" || t == "f" || t == "false") return false;
  return Fail(Errorf("sql: Scan error on column index %d, name \"killed\": invalid boolean %q",
                     static_cast<int64_t>(col), t));
}

// Go's url.PathUnescape rules for a path: "%" followed by two hex digits.
Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
    int hi = hex(s[i + 1]);
    int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The scheme of a URI as Go's url.Parse reads it: "" when the text has none.
Result<std::string> uriScheme(std::string_view u, std::string_view& rest) {
  for (size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      rest = u.substr(i + 1);
      return std::string(u.substr(0, i));
    }
    break;
  }
  rest = u;
  return std::string();
}

std::string rowLabel(std::string_view db, std::string_view id) {
  return std::string(db) + " (conversation " + Quote(id) + ")";
}

// The later of the last input time and the step log's modification time.
Time lastActive(std::string_view root, std::string_view id, std::string_view last_input) {
  Time t = ParseTime(last_input);
  const std::string log = stepLog(root, id);
  if (log.empty()) return t;
  Result<FileInfo> fi = Stat(log);
  if (fi && fi->mtime > t) return fi->mtime.UTC();
  return t;
}

// The summary cache.
struct SummaryEntry {
  std::string sig;
  std::vector<SummaryRow> rows;
};
std::mutex g_summary_mu;
std::map<std::string, SummaryEntry>* g_summaries = new std::map<std::string, SummaryEntry>();

}  // namespace

bool noTime(std::string_view text) {
  if (TrimSpace(text).empty() || text == kNoTimeText) return true;
  return ParseTime(text).IsZero() && text.substr(0, 10) == "0001-01-01";
}

std::string fileSig(const std::string& db) {
  std::string out;
  for (const std::string& p : {db, db + "-wal"}) {
    if (Result<FileInfo> fi = Stat(p)) {
      out += std::to_string(fi->mtime.UnixNano()) + ":" + std::to_string(fi->size);
    }
    out += ";";
  }
  return out;
}

Result<std::string> firstWorkspace(std::string_view uris) {
  if (TrimSpace(uris).empty()) return std::string();
  Result<json::Span> v = json::ScanValue(uris);
  if (Error err = json::Check(uris)) return Fail(err);
  if (!v || v->kind != json::Kind::kArray) {
    return Fail(Errorf("json: cannot unmarshal %s into Go value of type []string", json::KindWord(v->kind)));
  }
  Result<std::vector<json::Span>> els = json::Elements(uris);
  if (!els) return Fail(els.error());
  std::vector<std::string> list;
  for (const json::Span& e : *els) {
    if (e.kind == json::Kind::kNull) {
      list.emplace_back();
      continue;
    }
    if (e.kind != json::Kind::kString) {
      return Fail(Errorf("json: cannot unmarshal %s into Go value of type string", json::KindWord(e.kind)));
    }
    Result<std::string> s = json::Unquote(e.text);
    if (!s) return Fail(s.error());
    list.push_back(std::move(*s));
  }
  if (list.empty()) return std::string();
  const std::string& first = list.front();
  std::string_view u = first;
  if (size_t hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  std::string_view rest;
  Result<std::string> scheme = uriScheme(u, rest);
  if (!scheme) return Fail(Errorf("parse %q: %w", first, scheme.error()));
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  Result<std::string> p = unescapePath(rest);
  if (!p) return Fail(Errorf("parse %q: %w", first, p.error()));
  if (*scheme != "file") return Fail(Errorf("unexpected scheme %q", *scheme));
  std::string out = std::move(*p);
  if (out.size() >= 3 && out[0] == '/' && out[2] == ':') out.erase(0, 1);
  return out;
}

std::vector<SummaryRow> summaries(const Context& ctx, const std::string& root, const std::string& tmp_dir) {
  if (root.empty()) return {};
  const std::string db = path::Join(root, kSummaryDB);
  const std::string sig = fileSig(db);
  std::lock_guard lock(g_summary_mu);
  if (auto it = g_summaries->find(root); it != g_summaries->end() && it->second.sig == sig) return it->second.rows;
  Result<FileInfo> fi = Stat(db);
  if (!fi || tmp_dir.empty()) return {};
  Result<std::unique_ptr<sqlitecopy::DB>> h = sqlitecopy::OpenIn(tmp_dir, db);
  if (!h) return {};
  std::optional<std::vector<SummaryRow>> rows = (*h)->With([&](sqlite::Conn& c) -> std::optional<std::vector<SummaryRow>> {
    static constexpr std::string_view kFull =
        "SELECT conversation_id, last_modified_time, workspace_uris, parent_conversation_id, agent_name, title, "
        "status, killed FROM conversation_summaries";
    static constexpr std::string_view kOld =
        "SELECT conversation_id, last_modified_time, workspace_uris, parent_conversation_id, agent_name, title, "
        "'', 0 FROM conversation_summaries";
    Result<sqlite::Stmt> st = c.Prepare(kFull);
    if (!st) st = c.Prepare(kOld);
    if (!st) return std::nullopt;
    std::vector<SummaryRow> out;
    while (true) {
      if (ctx.IsDone()) return std::nullopt;
      Result<bool> more = st->Step();
      if (!more) return std::nullopt;
      if (!*more) break;
      sqlite::Row r = st->row();
      if (r.IsNull(0)) continue;
      Result<bool> killed = boolCol(r, 7);
      if (!killed) continue;
      SummaryRow row{.id = r.Text(0),
                     .parent = textCol(r, 3),
                     .agent = textCol(r, 4),
                     .title = textCol(r, 5),
                     .modified = ParseTime(textCol(r, 1)),
                     .status = textCol(r, 6),
                     .killed = *killed};
      if (row.id.empty()) continue;
      Result<std::string> cwd = firstWorkspace(textCol(r, 2));
      if (cwd) row.cwd = std::move(*cwd);
      out.push_back(std::move(row));
    }
    return out;
  });
  (void)(*h)->Close();
  if (!rows) return {};
  (*g_summaries)[root] = SummaryEntry{.sig = sig, .rows = *rows};
  return std::move(*rows);
}

std::optional<SummaryRow> Adapter::summaryRowOf(std::string_view id) const {
  Result<std::string> tmp = ScratchDir(TmpDir, HookOptions.Getenv);
  for (SummaryRow& r : summaries(Context(), DataRoot(), tmp ? *tmp : std::string())) {
    if (EqualFold(r.id, id)) return std::move(r);
  }
  return std::nullopt;
}

Result<DiscoverResult> Adapter::Discover(const Context& ctx, Time since) const {
  DiscoverResult out;
  const std::string root = DataRoot();
  if (root.empty()) return out;
  const std::string db = path::Join(root, kSummaryDB);
  Result<FileInfo> fi = Stat(db);
  if (!fi && IsNotExist(fi.error())) return out;
  if (WrittenBefore(since, {db, db + "-wal"})) return out;
  Result<std::string> tmp = ScratchDir(TmpDir, HookOptions.Getenv);
  if (!tmp) return Fail(tmp.error());
  Result<std::unique_ptr<sqlitecopy::DB>> h = sqlitecopy::OpenIn(*tmp, db);
  if (!h) {
    out.Warnings.push_back({.Path = db, .Reason = h.error().message()});
    return out;
  }
  auto warn = [&](std::string path, std::string reason) {
    out.Warnings.push_back({.Path = std::move(path), .Reason = std::move(reason)});
  };
  Error query_err = (*h)->With([&](sqlite::Conn& c) -> Error {
    Result<sqlite::Stmt> st = c.Prepare(
        "SELECT conversation_id, title, last_modified_time, last_user_input_time, workspace_uris, "
        "parent_conversation_id, nesting_depth FROM conversation_summaries");
    if (!st) return st.error();
    while (true) {
      if (ctx.IsDone()) return {};
      Result<bool> more = st->Step();
      if (!more) {
        warn(db, more.error().message());
        return {};
      }
      if (!*more) return {};
      sqlite::Row r = st->row();
      if (r.IsNull(0)) {
        warn(db, "sql: Scan error on column index 0, name \"conversation_id\": converting NULL to string is unsupported");
        continue;
      }
      Result<int64_t> depth = intCol(r, 6, "nesting_depth");
      if (!depth) {
        warn(db, depth.error().message());
        continue;
      }
      const std::string id = r.Text(0);
      const std::string title = textCol(r, 1);
      const std::string modified_text = textCol(r, 2);
      const std::string input_text = textCol(r, 3);
      const std::string uris = textCol(r, 4);
      const std::string parent = textCol(r, 5);
      if (id.empty()) {
        warn(rowLabel(db, id), "empty conversation_id");
        continue;
      }
      if (!parent.empty() || *depth > 0) continue;
      Time last = ParseTime(modified_text);
      if (last.IsZero()) {
        if (!noTime(modified_text)) {
          warn(rowLabel(db, id), "unparsable last_modified_time");
          continue;
        }
        last = lastActive(root, id, input_text);
        if (last.IsZero()) continue;
      }
      Time start = ParseTime(input_text);
      if (Time first = firstStep(root, id); !first.IsZero() && (start.IsZero() || start > first)) start = first;
      if (start.IsZero() || start > last) start = last;
      std::string cwd;
      if (Result<std::string> w = firstWorkspace(uris)) {
        cwd = std::move(*w);
      } else {
        warn(rowLabel(db, id), "workspace_uris: " + w.error().message());
      }
      if (!cwd.empty() && IsOneShotDir(cwd)) continue;
      DiscoveredSession s{.Agent = std::string(kID),
                          .NativeID = id,
                          .Cwd = std::move(cwd),
                          .Title = title,
                          .StartedAt = start,
                          .LastActivityAt = last};
      if (KeepSince(since, s)) out.Sessions.push_back(std::move(s));
    }
  });
  (void)(*h)->Close();
  if (query_err) {
    if (Error e = ctx.Err()) return Fail(e);
    return DiscoverResult{.Warnings = {ParseWarning{.Path = db, .Reason = query_err.message()}}};
  }
  std::stable_sort(out.Sessions.begin(), out.Sessions.end(), [](const DiscoveredSession& a, const DiscoveredSession& b) {
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    return a.NativeID < b.NativeID;
  });
  out.Err = ctx.Err();
  return out;
}

}  // namespace keplo::agents::agy
