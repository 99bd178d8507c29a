// The statement splitter: cuts a text into statements per dialect, and the
// public operations built on it (Split, StatementAt, Classify).
#include <algorithm>

#include "base/text.h"
#include "sqlscan/classify.h"
#include "sqlscan/mongo.h"
#include "sqlscan/scan.h"

namespace keplo::sqlscan {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The 33 words at which a SQL Server statement may begin without a separator.
bool mssqlStartWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "ALTER",  "BACKUP", "BEGIN",  "BULK",     "COMMIT",   "CREATE",   "DBCC",   "DECLARE",   "DELETE",
      "DENY",   "DROP",   "EXEC",   "EXECUTE",  "GRANT",    "IF",       "INSERT", "KILL",      "MERGE",
      "PRINT",  "RAISERROR", "RECONFIGURE", "RESTORE", "RETURN", "REVOKE", "ROLLBACK", "SELECT", "SET",
      "SHUTDOWN", "TRUNCATE", "UPDATE", "USE", "WAITFOR", "WHILE"};
  static_assert(std::size(kWords) == 33 && std::is_sorted(std::begin(kWords), std::end(kWords)));
  return std::binary_search(std::begin(kWords), std::end(kWords), w);
}

}  // namespace

void splitter::reset() {
  toks_.clear();
  upper_.clear();
  depth_ = 0;
  block_ = 0;
  create_ = false;
  routine_ = false;
  plsql_ = false;
  module_ = false;
  merge_ = false;
  with_verb_.clear();
  pending_end_ = false;
  in_version_ = false;
  version_start_ = 0;
  version_end_ = 0;
}

bool splitter::emit(size_t delim_end, piece* out) {
  bool have = !toks_.empty();
  if (have) {
    out->start = in_version_ ? version_start_ : toks_.front().start;
    out->end = std::max(toks_.back().end, version_end_);
    out->delimEnd = std::max(delim_end, out->end);
    // The caller's previous statement comes back for reuse.
    out->toks.swap(toks_);
    out->upper.swap(upper_);
  }
  reset();
  return have;
}

void splitter::resolveEnd() {
  if (!pending_end_) return;
  pending_end_ = false;
  if (block_ > 0) block_--;
}

// Between the previous line feed and the token only blank bytes, looking back
// over blank bytes alone, so the test costs O(1) amortised.
static bool blankBefore(std::string_view text, size_t i) {
  while (i > 0 && isBlank(text[i - 1])) i--;
  return i == 0 || text[i - 1] == '\n';
}

bool splitter::goLine(const token& t) const {
  if (!blankBefore(text_, t.start)) return false;
  size_t e = lineEnd(text_, t.end);
  std::string_view rest = text_.substr(t.end, e - t.end);
  if (size_t c = rest.find("--"); c != std::string_view::npos) rest = rest.substr(0, c);
  rest = TrimSpace(rest);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool splitter::slashLine(const token& t) const {
  if (!blankBefore(text_, t.start)) return false;
  for (size_t i = t.end; i < text_.size() && text_[i] != '\n'; i++) {
    if (!isBlank(text_[i])) return false;
  }
  return true;
}

bool splitter::mssqlBreak(const ctok& w) {
  if (toks_.empty() || depth_ > 0 || module_ || routine_ || !mssqlStartWord(w.up)) return false;
  const ctok& first = toks_.front();
  const std::string_view f = first.kind == tokWord ? first.up : first.text;
  const ctok& prev = toks_.back();
  const std::string_view p = prev.kind == tokWord ? prev.up : prev.text;
  const std::string_view v = w.up;
  if (in(f, {"IF", "ELSE", "DENY", "GRANT", "WHILE", "REVOKE"})) return false;
  if (f == "WITH" && in(v, {"SELECT", "INSERT", "UPDATE", "DELETE", "MERGE"}) && p == ")" && with_verb_.empty()) {
    with_verb_ = std::string(v);  // the main statement after the common table expressions
    return false;
  }
  if (v == "IF" || v == "WHILE") return !(f == "DROP" || f == "ALTER" || p == "ELSE");
  if (v == "SET") return !(in(f, {"UPDATE", "MERGE", "ALTER"}) || p == "UPDATE" || p == "DELETE");
  if (v == "DROP") return f != "ALTER";
  if (v == "ALTER") return !(f == "ALTER" || p == "OR");
  if (v == "CREATE") return p != "OR";
  if (v == "SELECT") {
    return !(in(p, {"UNION", "ALL", "INTERSECT", "EXCEPT"}) || f == "INSERT" || with_verb_ == "INSERT" ||
             (f == "DECLARE" && p == "FOR") || ((f == "CREATE" || f == "ALTER") && p == "AS"));
  }
  if (v == "INSERT" || v == "UPDATE" || v == "DELETE") {
    return !((p == "THEN" && merge_) || (v == "INSERT" && p == "BULK") ||
             ((f == "CREATE" || f == "ALTER") && p == "ON") || (f == "DECLARE" && p == "FOR"));
  }
  if (v == "EXEC" || v == "EXECUTE") return !(f == "INSERT" || in(p, {"WITH", ",", "AS"}));
  if (v == "ROLLBACK") return p != "WITH";
  return true;
}

void splitter::addOracle(const ctok& w) {
  const size_t n = toks_.size();  // w is already the last token
  const std::string_view u = w.up;
  if (n == 1) {
    create_ = u == "CREATE";
    plsql_ = u == "BEGIN" || u == "DECLARE";
    return;
  }
  if (toks_.front().kind == tokWord && toks_.front().up == "WITH") {
    if (n == 2 && (u == "FUNCTION" || u == "PROCEDURE")) {
      plsql_ = true;
      return;
    }
    if (n == 3 && u == "AS" && toks_[1].kind == tokWord && (toks_[1].up == "FUNCTION" || toks_[1].up == "PROCEDURE")) {
      plsql_ = false;
      return;
    }
  }
  if (create_ && !plsql_ && n <= 6 && depth_ == 0) {
    if (in(u, {"OR", "REPLACE", "EDITIONABLE", "NONEDITIONABLE", "FORCE", "NOFORCE"})) return;
    if (in(u, {"TYPE", "PACKAGE", "TRIGGER", "FUNCTION", "PROCEDURE"})) {
      plsql_ = true;
    } else {
      create_ = false;
    }
  }
}

void splitter::add(const token& t) {
  const std::string_view text = text_.substr(t.start, t.end - t.start);
  toks_.push_back(ctok{t.kind, depth_, t.start, t.end, text, t.kind == tokWord ? upper_.upper(text) : std::string_view()});
  const ctok& w = toks_.back();
  if (w.text.size() == 1 && w.kind == tokPunct && (w.text[0] == '(' || w.text[0] == ')')) {
    if (w.text[0] == '(') {
      depth_++;
    } else if (depth_ > 0) {
      depth_--;
    }
    return;
  }
  if (d_ == Dialect::Generic) return;
  if (w.kind != tokWord) {
    resolveEnd();
    return;
  }
  const std::string_view u = w.up;
  if (pending_end_) {
    pending_end_ = false;
    if (in(u, {"IF", "FOR", "LOOP", "WHILE", "REPEAT"})) return;
    if (block_ > 0) block_--;
    if (u == "CASE") return;
  }
  if (d_ == Dialect::Oracle) {
    addOracle(w);
    return;
  }
  const size_t n = toks_.size();
  const bool mssql = d_ == Dialect::MSSQL;
  if (mssql && depth_ == 0) {
    if (u == "MERGE") {
      merge_ = true;
    } else if (n >= 2 && n <= 8 && toks_.front().kind == tokWord &&
               (toks_.front().up == "CREATE" || toks_.front().up == "ALTER") &&
               in(u, {"PROC", "VIEW", "SCHEMA", "TRIGGER", "FUNCTION", "PROCEDURE"})) {
      module_ = true;
    }
  }
  if (mssql && block_ > 0 && n >= 2 && toks_[n - 2].kind == tokWord && toks_[n - 2].up == "BEGIN" &&
      in(u, {"TRAN", "TRANSACTION", "DISTRIBUTED"})) {
    block_--;
    return;
  }
  if (n == 1) {
    create_ = u == "CREATE" || (mssql && u == "ALTER");
  } else if (n == 3 && u == "ATOMIC" && toks_[0].kind == tokWord && toks_[0].up == "BEGIN" &&
             toks_[1].kind == tokWord && toks_[1].up == "NOT") {
    routine_ = true;
    block_++;
    return;
  } else if (create_ && block_ == 0 && depth_ == 0 && !routine_ &&
             (in(u, {"EVENT", "TRIGGER", "FUNCTION", "PROCEDURE"}) || (mssql && u == "PROC"))) {
    routine_ = true;
  }
  if (depth_ > 0 && block_ == 0) return;
  if (routine_ && u == "BEGIN") {
    block_++;
  } else if (block_ > 0) {
    if (u == "CASE") {
      block_++;
    } else if (u == "END") {
      pending_end_ = true;
    }
  }
}

bool splitter::next(piece* out) {
  token t;
  while (!done_) {
    if (!sc_.next(toks_.empty(), &t)) {
      done_ = true;
      return emit(text_.size(), out);
    }
    if (d_ == Dialect::MSSQL && t.kind == tokWord && t.end - t.start == 2 && (text_[t.start] | 0x20) == 'g' &&
        (text_[t.start + 1] | 0x20) == 'o' && goLine(t)) {
      resolveEnd();
      size_t e = lineEnd(text_, t.end);
      sc_.seek(e);
      if (emit(e, out)) return true;
      continue;
    }
    if (d_ == Dialect::Oracle && t.kind == tokPunct && text_[t.start] == '/' && slashLine(t)) {
      resolveEnd();
      if (emit(t.end, out)) return true;
      continue;
    }
    switch (t.kind) {
      case tokSpace:
      case tokComment:
      case tokDirective:
        continue;
      case tokVersion:
        if (!toks_.empty()) {
          version_end_ = t.end;
        } else if (!in_version_ && text_.compare(t.start, 2, "/*") == 0) {
          in_version_ = true;
          version_start_ = t.start;
        }
        continue;
      case tokDelim:
        resolveEnd();
        if (d_ != Dialect::Generic && t.end - t.start == 1 && text_[t.start] == ';' &&
            (depth_ > 0 || block_ > 0 || plsql_)) {
          t.kind = tokPunct;
          break;
        }
        if (emit(t.end, out)) return true;
        continue;
      default:
        break;
    }
    if (d_ == Dialect::MSSQL && t.kind == tokWord && !toks_.empty()) {
      const std::string_view text = text_.substr(t.start, t.end - t.start);
      const std::string up = ToUpper(text);
      const ctok w{t.kind, depth_, t.start, t.end, text, up};
      if (mssqlBreak(w)) {
        // The word begins the next statement.
        emit(0, out);
        add(t);
        return true;
      }
    }
    add(t);
  }
  return false;
}

std::vector<piece> split(Dialect d, std::string_view text) {
  std::vector<piece> out;
  splitter sp(d, text);
  piece p;
  while (sp.next(&p)) out.push_back(std::move(p));
  return out;
}

Stmt stmt(Dialect d, std::string_view text, const piece& p) {
  Stmt s = classifyToks(d, p.toks);
  s.Start = static_cast<int64_t>(p.start);
  s.End = static_cast<int64_t>(p.end);
  s.Text = std::string(text.substr(p.start, p.end - p.start));
  return s;
}

std::vector<Stmt> Split(Dialect d, std::string_view text) {
  std::vector<Stmt> out;
  if (d == Dialect::MongoDB) {
    for (const mpiece& p : mongoSplit(text)) out.push_back(stmt(text, p));
    return out;
  }
  splitter sp(d, text);
  piece p;
  while (sp.next(&p)) out.push_back(stmt(d, text, p));
  return out;
}

std::optional<Stmt> StatementAt(Dialect d, std::string_view text, int64_t caret) {
  if (d == Dialect::MongoDB) return mongoStatementAt(text, caret);
  const size_t at = static_cast<size_t>(std::clamp<int64_t>(caret, 0, static_cast<int64_t>(text.size())));
  splitter sp(d, text);
  piece p;
  piece before;  // the last statement that ends before the caret
  bool have_before = false;
  while (sp.next(&p)) {
    if (p.start <= at && at <= p.delimEnd) return stmt(d, text, p);
    if (p.start > at) {
      // The first statement after the caret: it is the answer unless the
      // caret is still on the line where the one before it ended.
      if (have_before && text.substr(before.delimEnd, at - before.delimEnd).find('\n') == std::string_view::npos) {
        return stmt(d, text, before);
      }
      return stmt(d, text, p);
    }
    before = std::move(p);
    have_before = true;
  }
  if (!have_before) return std::nullopt;
  return stmt(d, text, before);
}

Stmt Classify(Dialect d, std::string_view text) {
  if (d == Dialect::MongoDB) return classifyMongoText(text);
  splitter sp(d, text);
  piece p;
  Stmt best;
  size_t first = 0, last = 0;
  bool any = false, escape = false;
  while (sp.next(&p)) {
    Stmt s = classifyToks(d, p.toks);
    escape = escape || s.ReadOnlyEscape;
    if (!any) first = p.start;
    if (!any || rank(s.Kind) > rank(best.Kind)) best = std::move(s);
    last = p.end;
    any = true;
  }
  if (!any) {
    best.Kind = Kind::KindRead;
    return best;
  }
  best.Start = static_cast<int64_t>(first);
  best.End = static_cast<int64_t>(last);
  best.Text = std::string(text.substr(first, last - first));
  best.ReadOnlyEscape = escape;
  return best;
}

}  // namespace keplo::sqlscan
