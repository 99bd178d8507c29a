// Internals of the statement scanner shared by its lexer, splitter and
// classifier. Not for use outside the package.
//
// The lexer works on bytes, never fails and always makes progress: every call
// of next either returns a token of at least one byte or reports the end of
// the text. Tokens are offsets into the source text; nothing is copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {

enum tokKind : uint8_t {
  tokSpace = 0,      // a run of ASCII blank space
  tokComment = 1,    // a line or block comment
  tokWord = 2,       // keyword, name, number, $1, @var
  tokIdent = 3,      // a quoted identifier
  tokString = 4,     // a string literal
  tokPunct = 5,      // any other single byte
  tokDelim = 6,      // the statement delimiter
  tokDirective = 7,  // a DELIMITER line (MySQL and MariaDB)
  tokVersion = 8,    // the opening "/*!123" of a version comment, or its closing "*/"
};

struct token {
  tokKind kind = tokSpace;
  size_t start = 0;
  size_t end = 0;
};

// The lexer over one text. One per text and pass; not shared.
class scanner {
 public:
  scanner(Dialect d, std::string_view src) : dialect_(d), src_(src) {}

  // The next token, or false at the end of the text. at_start tells that no
  // token of the current statement has been seen yet; it only enables the
  // DELIMITER directive.
  bool next(bool at_start, token* tok);

  size_t pos() const { return pos_; }
  // Moves the position forward (never back) to p; the splitter skips the rest
  // of a GO line this way.
  void seek(size_t p);
  // The current statement delimiter (";" until a DELIMITER line changes it).
  std::string_view delimiter() const { return delim_; }

 private:
  // End of a word starting at i.
  size_t wordEnd(size_t i);
  // End of a line comment starting at i (before its line break).
  size_t commentEnd(size_t i) const;
  // End of a quoted literal or name opened at i, or npos when it is not closed.
  size_t quote(size_t i, bool escapes) const;
  // End of a [...] name opened at i, or npos when it is not closed.
  size_t bracket(size_t i, bool doubled) const;
  // End of a block comment opened at i, or npos when it is not closed.
  size_t blockComment(size_t i) const;
  // End of a version-comment opening marker at i, or 0 when there is none.
  size_t versionOpen(size_t i) const;
  // End of a dollar-quoted string opened at i (npos when not closed), or 0
  // when no dollar quote opens there.
  size_t dollar(size_t i) const;
  // End of an Oracle alternative-quoted literal whose quote byte is at q
  // (npos when not closed), or 0 when none opens there.
  size_t altQuote(size_t q) const;
  // A DELIMITER line at i: true, with the token and the new delimiter set.
  bool directive(size_t i, token* tok);
  // The custom delimiter starts at i.
  bool delimAt(size_t i);

  Dialect dialect_;
  std::string_view src_;
  size_t pos_ = 0;
  std::string delim_ = ";";
  bool custom_ = false;  // delim_ is not ";"
  bool in_version_ = false;
  // Opening bytes that once ran unclosed to the end of the text (generic
  // dialect only): from then on they are plain punctuation, so stray quotes
  // cost linear time.
  std::array<bool, 256> unterminated_{};
  // Search window for a long custom delimiter: no occurrence starts in
  // [win_from_, win_to_) except at hit_. Keeps the lookups linear whatever
  // the delimiter.
  size_t win_from_ = 0;
  size_t win_to_ = 0;
  size_t hit_ = std::string_view::npos;
};

// The offset of the next line feed at or after start, or the text's length.
size_t lineEnd(std::string_view text, size_t start);

// The width of an Oracle alternative-quote delimiter at i (one UTF-8
// character, or one byte where the bytes are not valid UTF-8) and the text
// that closes the literal (the matching bracket or the delimiter itself,
// then a quote).
std::pair<size_t, std::string> altDelimiter(std::string_view s, size_t i);
// True when an Oracle alternative-quoted literal's text (q'..., Nq'...) does
// not reach its closing text.
bool altQuoteOpen(std::string_view lit);

// Storage for the upper-case texts of a statement's words. A word that is
// already upper-case ASCII is its own upper-case text and takes no room.
// Blocks never move, so the views handed out stay valid when the store, or
// the piece that holds it, is moved.
class upperStore {
 public:
  upperStore() = default;
  upperStore(upperStore&& o) noexcept { swap(o); }
  upperStore& operator=(upperStore&& o) noexcept {
    upperStore moved(std::move(o));
    swap(moved);
    return *this;
  }

  // The upper-case text of word (Unicode simple case mapping, as Go's
  // strings.ToUpper; invalid bytes read as U+FFFD).
  std::string_view upper(std::string_view word);
  // Forgets every text, keeping one block for reuse.
  void clear();
  void swap(upperStore& o) noexcept;

 private:
  std::string_view keep(std::string_view s);

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t cap_ = 0;
};

// One token of a statement as the classifier reads it. Trivial, so that
// growing a statement's token list is a plain memory move; its views point
// into the source text and the piece's upperStore.
struct ctok {
  tokKind kind;
  int depth;  // parenthesis depth before the token
  size_t start;
  size_t end;
  std::string_view text;
  std::string_view up;  // upper-case text for words; empty for other tokens
};
static_assert(std::is_trivially_copyable_v<ctok>);

using toks = std::span<const ctok>;

// One statement as cut by the splitter. Its tokens view the source text, so a
// piece must not outlive it. Move-only: the tokens view its upper store.
struct piece {
  size_t start = 0;
  size_t end = 0;
  size_t delimEnd = 0;  // how far the statement claims the text (its delimiter, GO or slash line included)
  std::vector<ctok> toks;
  upperStore upper;
};

// The splitter over one text, handing out one statement at a time so that
// callers that classify as they go hold one statement's tokens at a time.
class splitter {
 public:
  splitter(Dialect d, std::string_view text) : d_(d), text_(text), sc_(d, text) {}
  // The next statement, or false when the text has no more. Whatever *out
  // held is reused for later statements, so a caller keeps a piece by moving
  // it away before the next call.
  bool next(piece* out);

 private:
  void reset();
  // Ends the statement being collected; false when it has no tokens.
  bool emit(size_t delim_end, piece* out);
  void add(const token& t);
  void addOracle(const ctok& w);
  void resolveEnd();
  // Whether SQL Server begins a new statement at the word w (and records the
  // main verb of a WITH statement).
  bool mssqlBreak(const ctok& w);
  bool goLine(const token& t) const;
  bool slashLine(const token& t) const;

  Dialect d_;
  std::string_view text_;
  scanner sc_;
  bool done_ = false;

  // The statement being collected; reset after each statement.
  std::vector<ctok> toks_;
  upperStore upper_;
  int depth_ = 0;
  int block_ = 0;
  bool create_ = false;
  bool routine_ = false;
  bool plsql_ = false;
  bool module_ = false;
  bool merge_ = false;
  std::string with_verb_;
  bool pending_end_ = false;
  bool in_version_ = false;
  size_t version_start_ = 0;
  size_t version_end_ = 0;
};

// The statements of a text as cut, with their tokens.
std::vector<piece> split(Dialect d, std::string_view text);

// A piece as a classified statement with its text and offsets.
Stmt stmt(Dialect d, std::string_view text, const piece& p);

// The class of one statement's tokens (Text, Start and End left empty).
Stmt classifyToks(Dialect d, toks t);

// The opening and closing quote parts of a string literal's text.
std::pair<std::string_view, std::string_view> stringQuotes(std::string_view lit);

// The text of a quoted name or string without its quotes, doubled quotes made single.
std::string unquote(std::string_view text);

// True when any word (or quoted name, compared in upper case) of t equals one of kws.
bool anyWord(toks t, std::initializer_list<std::string_view> kws);

}  // namespace keplo::sqlscan
