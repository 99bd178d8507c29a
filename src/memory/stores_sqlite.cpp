#include <charconv>

#include "agents/sqlitecopy/sqlitecopy.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "json/scan.h"
#include "memory/classify.h"
#include "memory/stores.h"
#include "sqlite/sqlite.h"

namespace keplo::memory {

namespace {

constexpr std::string_view kSqliteSessionIDs =
    "memory_session_id IN (SELECT memory_session_id FROM sdk_sessions WHERE content_session_id = ? AND "
    "memory_session_id IS NOT NULL)";

bool sqliteExists(std::string_view path) {
  Result<FileInfo> fi = Stat(path);
  return fi && fi->IsRegular();
}

// The first text that is not blank once trimmed.
std::string sqliteFirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    t = TrimSpace(t);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string sqliteSummaryTitle(int64_t prompt) {
  return prompt > 0 ? "Summary after prompt " + std::to_string(prompt) : "Session summary";
}

// A private copy of a database in the session's scratch folder.
Result<std::unique_ptr<agents::sqlitecopy::DB>> sqliteOpenCopy(std::string_view path, const Session& s) {
  if (s.TmpDir.empty()) return Fail(Error::New("memory: no scratch directory"));
  return agents::sqlitecopy::OpenIn(s.TmpDir, path);
}

Result<int64_t> sqliteCount(sqlite::Conn& c, const std::string& sql, std::string_view arg) {
  Result<sqlite::Stmt> st = c.Prepare(sql);
  if (!st) return Fail(st.error());
  st->BindAll(arg);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return 0;
  return st->row().Int(0);
}

}  // namespace

Time epochMS(int64_t n) {
  if (n <= 0) return Time();
  if (n < 100'000'000'000LL) return Time::FromUnix(n).UTC();
  return Time::FromUnixMilli(n).UTC();
}

Time sqliteTime(std::string_view text) {
  std::string t(TrimSpace(text));
  if (Result<Time> r = ParseRFC3339(t)) return r->UTC();
  if (t.size() >= 19 && (t[10] == ' ' || t[10] == 'T')) {
    std::string u = t;
    u[10] = 'T';
    if (Result<Time> r = ParseRFC3339(u + "Z")) return r->UTC();
  }
  return Time();
}

std::vector<std::string> jsonList(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text == "[]" || text == "null") return {};
  if (json::Valid(text) && text.front() == '[') {
    Result<std::vector<json::Span>> els = json::Elements(text);
    bool strings = els.has_value();
    std::vector<std::string> out;
    for (const json::Span& e : els ? *els : std::vector<json::Span>{}) {
      if (e.kind != json::Kind::kString) {
        strings = false;
        break;
      }
      Result<std::string> v = json::Unquote(e.text);
      if (!v) {
        strings = false;
        break;
      }
      std::string_view tv = TrimSpace(*v);
      if (!tv.empty()) out.emplace_back(tv);
    }
    if (strings) return out;
  }
  return {std::string(text)};
}

void section(std::string& out, std::string_view heading, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  out += "## ";
  out += heading;
  out += "\n\n";
  for (const std::string& e : entries) out += "- " + e + "\n";
  out += "\n";
}

Result<StoreResult> ReadClaudeMem(std::string_view path, std::string_view session_id, int limit) {
  StoreResult out;
  if (session_id.empty()) return out;
  Result<std::unique_ptr<agents::sqlitecopy::DB>> db = agents::sqlitecopy::OpenInPlace(path);
  if (!db) return Fail(db.error());
  std::string ids(kSqliteSessionIDs);
  Result<StoreResult> res = (*db)->With([&](sqlite::Conn& c) -> Result<StoreResult> {
    Result<int64_t> obs = sqliteCount(c, "SELECT count(*) FROM observations WHERE " + ids, session_id);
    if (!obs) return Fail(Errorf("claude-mem: observations: %w", obs.error()));
    Result<int64_t> sums = sqliteCount(c, "SELECT count(*) FROM session_summaries WHERE " + ids, session_id);
    if (!sums) return Fail(Errorf("claude-mem: summaries: %w", sums.error()));
    Result<int64_t> inj =
        sqliteCount(c, "SELECT count(*) FROM file_context_injections WHERE session_id = ?", session_id);
    out.Writes = *obs + *sums;
    out.Reads = inj ? *inj : 0;

    Result<sqlite::Stmt> st = c.Prepare(
        "SELECT id, coalesce(type, ''), coalesce(title, ''), coalesce(subtitle, ''), coalesce(created_at_epoch, 0), "
        "coalesce(agent_id, '')\n\t\tFROM observations WHERE " +
        ids + " ORDER BY created_at_epoch DESC LIMIT ?");
    if (!st) return Fail(Errorf("claude-mem: observations: %w", st.error()));
    st->BindAll(session_id, limit);
    for (;;) {
      Result<bool> more = st->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      sqlite::Row r = st->row();
      Record rec{"claude-mem", "observation", std::to_string(r.Int(0)), r.Text(1),
                 clip(sqliteFirstNonBlank({r.TextView(2), r.TextView(3), "Observation"})), epochMS(r.Int(4)),
                 r.Text(5), kOpWrite, true};
      out.Records.push_back(std::move(rec));
    }
    Result<sqlite::Stmt> ss = c.Prepare(
        "SELECT id, coalesce(request, ''), coalesce(prompt_number, 0), coalesce(created_at_epoch, 0)\n\t\tFROM "
        "session_summaries WHERE " +
        ids + " ORDER BY created_at_epoch DESC LIMIT ?");
    if (!ss) return Fail(Errorf("claude-mem: summaries: %w", ss.error()));
    ss->BindAll(session_id, limit);
    for (;;) {
      Result<bool> more = ss->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      sqlite::Row r = ss->row();
      std::string title = sqliteSummaryTitle(r.Int(2));
      if (std::string line = firstLine(r.TextView(1)); !line.empty()) title += " · " + line;
      out.Records.push_back(
          Record{"claude-mem", "summary", std::to_string(r.Int(0)), "", clip(title), epochMS(r.Int(3)), "", kOpWrite, true});
    }
    if (out.Reads > 0) {
      Result<sqlite::Stmt> fs = c.Prepare(
          "SELECT file_path, coalesce(injected_at_epoch, 0) FROM file_context_injections WHERE session_id = ?\n\t\t\t"
          "ORDER BY injected_at_epoch DESC LIMIT ?");
      if (fs) {
        fs->BindAll(session_id, limit);
        for (;;) {
          Result<bool> more = fs->Step();
          if (!more || !*more) break;
          sqlite::Row r = fs->row();
          std::string file = r.Text(0);
          out.Records.push_back(
              Record{"claude-mem", "file context", file, "", clip(file), epochMS(r.Int(1)), "", kOpRead, false});
        }
      }
    }
    return out;
  });
  (void)(*db)->Close();
  return res;
}

Result<Item> ReadClaudeMemItem(std::string_view path, std::string_view session_id, std::string_view kind,
                               std::string_view id) {
  int64_t row_id = 0;
  std::string_view digits = id.starts_with("+") ? id.substr(1) : id;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row_id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || session_id.empty()) {
    return Fail(ErrNotFound);
  }
  if (kind != "summary" && kind != "observation") return Fail(ErrNotFound);
  Result<std::unique_ptr<agents::sqlitecopy::DB>> db = agents::sqlitecopy::OpenInPlace(path);
  if (!db) return Fail(db.error());
  std::string ids(kSqliteSessionIDs);
  Result<Item> res = (*db)->With([&](sqlite::Conn& c) -> Result<Item> {
    Item it;
    if (kind == "summary") {
      Result<sqlite::Stmt> st = c.Prepare(
          "SELECT coalesce(request, ''), coalesce(investigated, ''), coalesce(learned, ''), coalesce(completed, "
          "''),\n\t\t\tcoalesce(next_steps, ''), coalesce(notes, ''), coalesce(prompt_number, 0), "
          "coalesce(created_at_epoch, 0)\n\t\t\tFROM session_summaries WHERE id = ? AND " +
          ids);
      if (!st) return Fail(st.error());
      st->BindAll(row_id, session_id);
      Result<bool> row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) return Fail(ErrNotFound);
      sqlite::Row r = st->row();
      static constexpr std::string_view labels[] = {"Request", "Investigated", "Learned",
                                                    "Completed", "Next steps", "Notes"};
      std::string text;
      for (int i = 0; i < 6; i++) {
        std::string_view v = TrimSpace(r.TextView(i));
        if (!v.empty()) text += "## " + std::string(labels[i]) + "\n\n" + std::string(v) + "\n\n";
      }
      it = Item{"summary", "", sqliteSummaryTitle(r.Int(6)), epochMS(r.Int(7)), std::string(TrimSpace(text))};
      return it;
    }
    Result<sqlite::Stmt> st = c.Prepare(
        "SELECT coalesce(type, ''), coalesce(title, ''), coalesce(subtitle, ''), coalesce(narrative, ''), "
        "coalesce(facts, ''),\n\t\t\tcoalesce(concepts, ''), coalesce(files_read, ''), coalesce(files_modified, "
        "''), coalesce(created_at_epoch, 0)\n\t\t\tFROM observations WHERE id = ? AND " +
        ids);
    if (!st) return Fail(st.error());
    st->BindAll(row_id, session_id);
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound);
    sqlite::Row r = st->row();
    std::string text;
    if (!r.TextView(2).empty()) text += r.Text(2) + "\n\n";
    if (!r.TextView(3).empty()) text += r.Text(3) + "\n\n";
    section(text, "Facts", jsonList(r.TextView(4)));
    section(text, "Concepts", jsonList(r.TextView(5)));
    section(text, "Files read", jsonList(r.TextView(6)));
    section(text, "Files modified", jsonList(r.TextView(7)));
    it = Item{"observation", r.Text(0), sqliteFirstNonBlank({r.TextView(1), r.TextView(2), "Observation"}),
              epochMS(r.Int(8)), std::string(TrimSpace(text))};
    return it;
  });
  (void)(*db)->Close();
  return res;
}

StoreAnswer claudeMemStore(const Session& s, int limit) {
  std::string db = path::Join(s.Env.ClaudeMemDir, "claude-mem.db");
  if (!sqliteExists(db)) return {};
  StoreAnswer a;
  a.found = true;
  Result<StoreResult> r = ReadClaudeMem(db, s.NativeID, limit);
  if (r) a.result = std::move(*r);
  else a.err = r.error();
  return a;
}

Result<Item> claudeMemItem(const Session& s, std::string_view kind, std::string_view id) {
  return ReadClaudeMemItem(path::Join(s.Env.ClaudeMemDir, "claude-mem.db"), s.NativeID, kind, id);
}

StoreAnswer engramStore(const Session& s, int limit) {
  std::string path = path::Join(s.Env.EngramDir, "engram.db");
  StoreAnswer a;
  a.found = sqliteExists(path);
  if (!a.found || s.NativeID.empty()) return a;
  Result<std::unique_ptr<agents::sqlitecopy::DB>> db = sqliteOpenCopy(path, s);
  if (!db) {
    a.err = db.error();
    return a;
  }
  a.err = (*db)->With([&](sqlite::Conn& c) -> Error {
    const std::string base = "SELECT count(*) FROM observations WHERE session_id = ?";
    bool marks = true;
    Result<int64_t> n = sqliteCount(c, base + " AND deleted_at IS NULL", s.NativeID);
    if (!n) {
      marks = false;
      n = sqliteCount(c, base, s.NativeID);
      if (!n) return Errorf("engram: %w", n.error());
    }
    a.result.Writes = *n;
    std::string sql =
        "SELECT CAST(id AS TEXT), coalesce(type, ''), coalesce(title, ''), coalesce(created_at, '')\n\t\tFROM "
        "observations WHERE session_id = ?";
    if (marks) sql += " AND deleted_at IS NULL";
    sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
    Result<sqlite::Stmt> st = c.Prepare(sql);
    if (!st) return Errorf("engram: %w", st.error());
    st->BindAll(s.NativeID, limit);
    for (;;) {
      Result<bool> more = st->Step();
      if (!more) return more.error();
      if (!*more) break;
      sqlite::Row r = st->row();
      a.result.Records.push_back(Record{"engram", "observation", r.Text(0), r.Text(1),
                                        clip(sqliteFirstNonBlank({r.TextView(2), "Observation"})),
                                        sqliteTime(r.TextView(3)), "", kOpWrite, true});
    }
    return Error();
  });
  (void)(*db)->Close();
  return a;
}

Result<Item> engramItem(const Session& s, std::string_view kind, std::string_view id) {
  std::string path = path::Join(s.Env.EngramDir, "engram.db");
  if (kind != "observation" || !sqliteExists(path) || s.NativeID.empty()) return Fail(ErrNotFound);
  Result<std::unique_ptr<agents::sqlitecopy::DB>> db = sqliteOpenCopy(path, s);
  if (!db) return Fail(db.error());
  Result<Item> res = (*db)->With([&](sqlite::Conn& c) -> Result<Item> {
    Result<sqlite::Stmt> st = c.Prepare(
        "SELECT coalesce(type, ''), coalesce(title, ''), coalesce(content, ''), coalesce(topic_key, ''), "
        "coalesce(created_at, '')\n\t\tFROM observations WHERE CAST(id AS TEXT) = ? AND session_id = ?");
    if (!st) return Fail(st.error());
    st->BindAll(id, s.NativeID);
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound);
    sqlite::Row r = st->row();
    std::string text = r.Text(2);
    if (!r.TextView(3).empty()) text += "\n\nTopic: `" + r.Text(3) + "`";
    return Item{"observation", r.Text(0), sqliteFirstNonBlank({r.TextView(1), "Observation"}),
                sqliteTime(r.TextView(4)), std::string(TrimSpace(text))};
  });
  (void)(*db)->Close();
  return res;
}

StoreAnswer codexMemoryStore(const Session& s, int limit) {
  std::string path = path::Join(s.Env.CodexDir, "memories_1.sqlite");
  StoreAnswer a;
  a.found = sqliteExists(path);
  if (!a.found || s.NativeID.empty() || limit <= 0) return a;
  Result<std::unique_ptr<agents::sqlitecopy::DB>> db = sqliteOpenCopy(path, s);
  if (!db) {
    a.err = db.error();
    return a;
  }
  a.err = (*db)->With([&](sqlite::Conn& c) -> Error {
    Result<sqlite::Stmt> st = c.Prepare(
        "SELECT coalesce(rollout_slug, ''), coalesce(generated_at, 0) FROM stage1_outputs WHERE thread_id = ?");
    if (!st) return Errorf("codex memories: %w", st.error());
    st->BindAll(s.NativeID);
    Result<bool> row = st->Step();
    if (!row) return Errorf("codex memories: %w", row.error());
    if (!*row) return Error();
    sqlite::Row r = st->row();
    std::string title = "Memory extracted from this session";
    if (std::string slug = r.Text(0); !slug.empty()) {
      for (char& ch : slug) {
        if (ch == '_') ch = ' ';
      }
      title += " · " + slug;
    }
    a.result.Records.push_back(
        Record{"codex-memories", "memory", s.NativeID, "", clip(title), epochMS(r.Int(1)), "", kOpWrite, true});
    a.result.Writes = 1;
    return Error();
  });
  (void)(*db)->Close();
  return a;
}

Result<Item> codexMemoryItem(const Session& s, std::string_view kind, std::string_view id) {
  std::string path = path::Join(s.Env.CodexDir, "memories_1.sqlite");
  if (kind != "memory" || id != s.NativeID || s.NativeID.empty() || !sqliteExists(path)) return Fail(ErrNotFound);
  Result<std::unique_ptr<agents::sqlitecopy::DB>> db = sqliteOpenCopy(path, s);
  if (!db) return Fail(db.error());
  Result<Item> res = (*db)->With([&](sqlite::Conn& c) -> Result<Item> {
    Result<sqlite::Stmt> st = c.Prepare(
        "SELECT coalesce(raw_memory, ''), coalesce(rollout_summary, ''), coalesce(generated_at, 0) FROM "
        "stage1_outputs WHERE thread_id = ?");
    if (!st) return Fail(st.error());
    st->BindAll(s.NativeID);
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound);
    sqlite::Row r = st->row();
    std::string text;
    if (std::string_view raw = TrimSpace(r.TextView(0)); !raw.empty()) text += "## Memory\n\n" + std::string(raw) + "\n\n";
    if (std::string_view sum = TrimSpace(r.TextView(1)); !sum.empty()) {
      text += "## Session summary\n\n" + std::string(sum) + "\n";
    }
    return Item{"memory", "", "Memory extracted from this session", epochMS(r.Int(2)), std::string(TrimSpace(text))};
  });
  (void)(*db)->Close();
  return res;
}

}  // namespace keplo::memory
