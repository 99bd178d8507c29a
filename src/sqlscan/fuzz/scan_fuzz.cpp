// Fuzz entry point for the statement scanner: lexer, splitter, caret lookup,
// cleaning and classifier. Build it with clang's -fsanitize=fuzzer for
// open-ended runs; the unit tests also call it over generated inputs.
//
// The first byte picks the dialect (its value modulo 9: the seven SQL
// dialects and generic, then MongoDB); the rest is the text. For any input: nothing crashes or reads freed memory; the lexer's
// tokens tile the text; the statements lie in order inside the text without
// overlapping, each starting at its first token (or its version-comment
// marker) and ending at its last (or at a marker after it) and each Text being the bytes from Start to End; the caret lookup
// answers one of the statements; the whole-text class is the first statement
// of the highest rank; a DROP's reason names the object it reports; Clean
// never grows the text and keeps its line breaks; masking adds no line
// breaks; parameters lie in order inside the text and are its bytes;
// redaction changes only texts that hold a secret's keyword; MongoDB tokens
// tile the text and its string decoder stays inside the literal; the agent
// gate accepts only a text's one read statement.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sqlscan/mongo.h"
#include "sqlscan/scan.h"
#include "sqlscan/sqlscan.h"

namespace {

using keplo::sqlscan::Dialect;
using keplo::sqlscan::Kind;
using keplo::sqlscan::Stmt;

void FuzzCheck(bool ok, const char* what, Dialect d, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "scan_fuzz: %s; dialect %s, text (%zu bytes):", what,
               std::string(keplo::sqlscan::String(d)).c_str(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void CheckLexer(Dialect d, std::string_view in) {
  keplo::sqlscan::scanner sc(d, in);
  keplo::sqlscan::token t;
  size_t pos = 0;
  bool at_start = true;
  while (sc.next(at_start, &t)) {
    FuzzCheck(t.start == pos && t.end > t.start && t.end <= in.size(), "tokens do not tile the text", d, in);
    pos = t.end;
    if (t.kind == keplo::sqlscan::tokDelim) at_start = true;
    if (t.kind == keplo::sqlscan::tokWord || t.kind == keplo::sqlscan::tokPunct ||
        t.kind == keplo::sqlscan::tokString || t.kind == keplo::sqlscan::tokIdent) {
      at_start = false;
    }
  }
  FuzzCheck(pos == in.size(), "tokens stop before the end of the text", d, in);
}

void CheckPieces(Dialect d, std::string_view in) {
  size_t prev = 0;
  for (const keplo::sqlscan::piece& p : keplo::sqlscan::split(d, in)) {
    FuzzCheck(!p.toks.empty() && p.start >= prev && p.start < p.end && p.end <= p.delimEnd && p.delimEnd <= in.size(),
          "pieces out of order or out of the text", d, in);
    FuzzCheck(p.toks.front().start == p.start || in.substr(p.start, 2) == "/*", "a piece starts off its first token", d,
          in);
    // A piece ends at its last token or at a version-comment marker after it.
    FuzzCheck(p.toks.back().end == p.end ||
              (p.toks.back().end < p.end &&
               in.substr(p.toks.back().end, p.end - p.toks.back().end).find_first_of("/*") != std::string_view::npos),
          "a piece ends off its last token", d, in);
    size_t at = p.start;
    for (const keplo::sqlscan::ctok& k : p.toks) {
      FuzzCheck(k.start >= at && k.end > k.start && k.end <= p.end && k.text == in.substr(k.start, k.end - k.start),
            "a piece's tokens out of order", d, in);
      at = k.end;
    }
    prev = p.delimEnd;
  }
}

void CheckMongo(std::string_view in) {
  const Dialect d = Dialect::MongoDB;
  size_t pos = 0;
  int quotes = 0;
  for (const keplo::sqlscan::mtok& t : keplo::sqlscan::mongoTokens(in)) {
    FuzzCheck(t.start == pos && t.end > t.start && t.end <= in.size() && t.text == in.substr(t.start, t.end - t.start),
              "MongoDB tokens do not tile the text", d, in);
    pos = t.end;
    if (t.kind == keplo::sqlscan::mtokString && quotes++ < 64) {
      keplo::sqlscan::MongoString s = keplo::sqlscan::DecodeMongoString(in, static_cast<int64_t>(t.start));
      if (s.Error) {
        FuzzCheck(s.Error->Pos >= static_cast<int64_t>(t.start) && s.Error->Pos <= static_cast<int64_t>(in.size()) &&
                      !s.Error->Msg.empty(),
                  "a MongoDB string error off the literal", d, in);
      } else {
        FuzzCheck(s.End > static_cast<int64_t>(t.start) && s.End <= static_cast<int64_t>(t.end),
                  "a MongoDB string ends off its token", d, in);
      }
    }
  }
  FuzzCheck(pos == in.size(), "MongoDB tokens stop before the end of the text", d, in);
  size_t prev = 0;
  for (const keplo::sqlscan::mpiece& p : keplo::sqlscan::mongoSplit(in)) {
    FuzzCheck(!p.toks.empty() && p.start >= prev && p.start < p.end && p.end <= p.delimEnd && p.delimEnd <= in.size(),
              "MongoDB calls out of order or out of the text", d, in);
    prev = p.delimEnd;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int pick = size == 0 ? 0 : data[0] % 9;
  const Dialect d = pick == 8 ? Dialect::MongoDB : static_cast<Dialect>(pick);
  std::string_view in = size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (d == Dialect::MongoDB) {
    CheckMongo(in);
  } else {
    CheckLexer(d, in);
    CheckPieces(d, in);
  }
  const std::vector<Stmt> stmts = keplo::sqlscan::Split(d, in);
  int64_t prev_end = 0;
  for (const Stmt& s : stmts) {
    FuzzCheck(s.Start >= prev_end && s.Start < s.End && s.End <= static_cast<int64_t>(in.size()),
          "statement out of order or out of the text", d, in);
    FuzzCheck(s.Text == in.substr(static_cast<size_t>(s.Start), static_cast<size_t>(s.End - s.Start)),
          "statement text is not its span", d, in);
    FuzzCheck(static_cast<int>(s.Kind) >= 0 && static_cast<int>(s.Kind) <= 4, "a kind out of range", d, in);
    prev_end = s.End;
    // (SQL Server's first rules may give a DROP another cause: a shell
    // command or a remote source named anywhere in it; a MongoDB method is
    // named as written and may be any word.)
    if (s.Verb == "DROP" && d != Dialect::MongoDB && !(d == Dialect::MSSQL && s.Reason.starts_with("R"))) {
      FuzzCheck(s.Reason.starts_with("Drops"), "a DROP reason that does not say so", d, in);
      for (std::string_view f : keplo::Fields(s.Object)) {
        FuzzCheck(s.Reason.find(f) != std::string::npos, "a DROP reason without its object", d, in);
      }
    }
  }
  for (int64_t caret : {int64_t{-1}, int64_t{0}, static_cast<int64_t>(in.size() / 2), static_cast<int64_t>(in.size())}) {
    std::optional<Stmt> at = keplo::sqlscan::StatementAt(d, in, caret);
    FuzzCheck(at.has_value() == !stmts.empty(), "the caret lookup disagrees with the split", d, in);
    if (at) {
      FuzzCheck(std::any_of(stmts.begin(), stmts.end(), [&](const Stmt& s) { return s.Start == at->Start && s.Text == at->Text; }),
            "the caret lookup answers a statement the split does not have", d, in);
    }
  }
  const Stmt whole = keplo::sqlscan::Classify(d, in);
  if (stmts.empty()) {
    FuzzCheck(whole.Kind == Kind::KindRead && whole.Text.empty(), "a text without statements is not a read", d, in);
  } else {
    const Stmt* best = &stmts.front();
    bool escape = false;
    for (const Stmt& s : stmts) {
      if (keplo::sqlscan::rank(s.Kind) > keplo::sqlscan::rank(best->Kind)) best = &s;
      escape = escape || s.ReadOnlyEscape;
    }
    FuzzCheck(whole.Kind == best->Kind && whole.Verb == best->Verb && whole.Object == best->Object &&
              whole.Reason == best->Reason && whole.ReadOnlyEscape == escape,
          "the whole text's class is not its highest statement's", d, in);
    FuzzCheck(whole.Start == stmts.front().Start && whole.End == stmts.back().End, "the whole text's span", d, in);
  }
  const std::string clean = keplo::sqlscan::Clean(d, in);
  FuzzCheck(clean.size() <= in.size(), "Clean grew the text", d, in);
  FuzzCheck(std::count(clean.begin(), clean.end(), '\n') <= std::count(in.begin(), in.end(), '\n'),
        "Clean added line breaks", d, in);
  // The agent gate: a refusal leaves the rest empty; an accepted statement
  // is the text's only one, a read, and valid UTF-8 messages come out.
  const keplo::sqlscan::AgentVerdict gate = keplo::sqlscan::AgentCheck(d, in);
  if (gate.refusal) {
    FuzzCheck(gate.stmt.Text.empty() && !gate.wrap && gate.prefix.empty() && gate.toResolve.empty(),
              "an agent refusal with a statement", d, in);
    FuzzCheck(keplo::ValidUTF8(gate.refusal->Message) && !gate.refusal->Rule.empty(), "an agent refusal's text", d, in);
  } else {
    FuzzCheck(stmts.size() == 1 && gate.stmt.Kind == Kind::KindRead && !gate.stmt.ReadOnlyEscape &&
                  gate.stmt.Text == stmts.front().Text,
              "the agent gate passed what is not one read", d, in);
    // The hoisted prefix is the statement's own first bytes and only SQL
    // Server has one; only SQL Server and Oracle list names to resolve.
    FuzzCheck(gate.stmt.Text.starts_with(gate.prefix) && gate.prefix.size() < gate.stmt.Text.size() &&
                  (gate.prefix.empty() || (d == Dialect::MSSQL && gate.wrap)),
              "an agent prefix that is not the statement's head", d, in);
    FuzzCheck(gate.toResolve.empty() || d == Dialect::MSSQL || d == Dialect::Oracle,
              "names to resolve for an engine without them", d, in);
    for (const keplo::sqlscan::AgentName& n : gate.toResolve) {
      FuzzCheck(!n.Parts.empty() && (d != Dialect::MSSQL || n.Parts.size() <= 2),
                "a name to resolve without parts, or in another database", d, in);
    }
  }
  const std::string masked = keplo::sqlscan::MaskLiterals(d, in);
  FuzzCheck(std::count(masked.begin(), masked.end(), '\n') <= std::count(in.begin(), in.end(), '\n'),
            "MaskLiterals added line breaks", d, in);
  int64_t param_end = 0;
  for (const keplo::sqlscan::Param& p : keplo::sqlscan::Params(d, in)) {
    FuzzCheck(p.Start >= param_end && p.Start < p.End && p.End <= static_cast<int64_t>(in.size()) &&
                  p.Text == in.substr(static_cast<size_t>(p.Start), static_cast<size_t>(p.End - p.Start)) &&
                  p.Text.ends_with(p.Name),
              "a parameter out of order or off its bytes", d, in);
    param_end = p.End;
  }
  // Redaction changes a text only for a cause it can name.
  if (keplo::sqlscan::Redact(d, in) != in) {
    const std::string up = keplo::ToUpper(in);
    bool cause = false;
    for (std::string_view w : {"IDENTIFIED", "PASSWORD", "PASSWD", "PWD", "CONN", "://", "SECRET", "TOKEN"}) {
      cause = cause || up.find(w) != std::string::npos;
    }
    FuzzCheck(cause, "redaction changed a text without a secret", d, in);
  }
  return 0;
}
