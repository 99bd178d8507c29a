#include "sqlscan/scan.h"

#include <string.h>

#include <algorithm>

#include "base/text.h"
#include "sqlscan/mongo.h"

namespace keplo::sqlscan {

namespace {

bool isSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isWordByte(unsigned char c) {
  return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c >= 0x80;
}

// The first byte of a dollar-quote tag, and any later one.
bool isTagStart(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool isTagByte(unsigned char c) { return isTagStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string_view String(Dialect d) {
  switch (d) {
    case Dialect::Postgres:
      return "postgres";
    case Dialect::MySQL:
      return "mysql";
    case Dialect::MariaDB:
      return "mariadb";
    case Dialect::SQLite:
      return "sqlite";
    case Dialect::MSSQL:
      return "mssql";
    case Dialect::Oracle:
      return "oracle";
    case Dialect::ClickHouse:
      return "clickhouse";
    case Dialect::MongoDB:
      return "mongodb";
    default:
      return "generic";
  }
}

Dialect ParseDialect(std::string_view name) {
  static constexpr std::pair<std::string_view, Dialect> kNames[] = {
      {"postgres", Dialect::Postgres},     {"mysql", Dialect::MySQL},     {"mariadb", Dialect::MariaDB},
      {"sqlite", Dialect::SQLite},         {"mssql", Dialect::MSSQL},     {"oracle", Dialect::Oracle},
      {"clickhouse", Dialect::ClickHouse}, {"mongodb", Dialect::MongoDB},
  };
  for (const auto& [n, d] : kNames) {
    if (EqualFold(name, n)) return d;
  }
  return Dialect::Generic;
}

std::string_view String(Kind k) {
  switch (k) {
    case Kind::KindRead:
      return "read";
    case Kind::KindWrite:
      return "write";
    case Kind::KindDDL:
      return "ddl";
    case Kind::KindDestructive:
      return "destructive";
    default:
      return "unknown";
  }
}

bool Writes(Kind k) { return k != Kind::KindRead; }

int rank(Kind k) {
  switch (k) {
    case Kind::KindRead:
      return 0;
    case Kind::KindWrite:
      return 1;
    case Kind::KindDDL:
      return 3;
    case Kind::KindDestructive:
      return 4;
    default:
      return 2;
  }
}

size_t lineEnd(std::string_view text, size_t start) {
  size_t i = text.find('\n', start);
  return i == std::string_view::npos ? text.size() : i;
}

std::pair<size_t, std::string> altDelimiter(std::string_view s, size_t i) {
  DecodedRune r = DecodeRune(s.substr(i));
  size_t width = r.width == 0 ? 0 : r.width;
  std::string close;
  switch (s[i]) {
    case '(':
      close = ")";
      break;
    case '<':
      close = ">";
      break;
    case '[':
      close = "]";
      break;
    case '{':
      close = "}";
      break;
    default:
      close = std::string(s.substr(i, width));
  }
  close += '\'';
  return {width, std::move(close)};
}

bool altQuoteOpen(std::string_view lit) {
  if (!lit.empty() && (lit[0] == 'n' || lit[0] == 'N')) lit.remove_prefix(1);
  if (lit.size() < 3 || (lit[0] != 'q' && lit[0] != 'Q') || lit[1] != '\'') return false;
  auto [width, close] = altDelimiter(lit, 2);
  if (lit.size() < 2 + width + close.size()) return true;
  return !lit.ends_with(close);
}

std::string_view upperStore::keep(std::string_view s) {
  if (s.size() > cap_ - used_) {
    // Blocks double from 256 bytes up to 64 KiB: a short statement costs one
    // small block, a long one few blocks.
    size_t n = std::max(std::min<size_t>(cap_ == 0 ? 256 : 2 * cap_, 64 << 10), s.size());
    blocks_.push_back(std::make_unique<char[]>(n));
    used_ = 0;
    cap_ = n;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(s.begin(), s.end(), at);
  used_ += s.size();
  return {at, s.size()};
}

void upperStore::clear() {
  if (blocks_.size() > 1) {
    std::swap(blocks_.front(), blocks_.back());
    blocks_.resize(1);
  }
  used_ = 0;
  if (blocks_.empty()) cap_ = 0;
}

void upperStore::swap(upperStore& o) noexcept {
  blocks_.swap(o.blocks_);
  std::swap(used_, o.used_);
  std::swap(cap_, o.cap_);
}

std::string_view upperStore::upper(std::string_view word) {
  bool ascii = true, lower = false;
  for (unsigned char c : word) {
    ascii = ascii && c < 0x80;
    lower = lower || (c >= 'a' && c <= 'z');
  }
  if (ascii && !lower) return word;
  return keep(ToUpper(word));
}

void scanner::seek(size_t p) {
  if (p > pos_) pos_ = std::min(p, src_.size());
}

bool scanner::delimAt(size_t i) {
  const size_t len = delim_.size();
  if (i >= src_.size() || src_[i] != delim_[0] || len > src_.size() - i) return false;
  if (len <= 16) return src_.compare(i, len, delim_) == 0;
  // A long delimiter is found with a linear-time substring search over a
  // window; positions inside the window need no further comparison.
  if (i >= win_from_ && i < win_to_) return i == hit_;
  const size_t w = std::max<size_t>(4096, 64 * len);
  const size_t stop = std::min(src_.size(), i + w + len);
  const void* p = memmem(src_.data() + i, stop - i, delim_.data(), len);
  win_from_ = i;
  if (p != nullptr) {
    hit_ = static_cast<size_t>(static_cast<const char*>(p) - src_.data());
    win_to_ = hit_ + 1;
  } else {
    hit_ = std::string_view::npos;
    win_to_ = stop - len + 1;
  }
  return i == hit_;
}

size_t scanner::wordEnd(size_t i) {
  const bool at = dialect_ != Dialect::Postgres;
  while (i < src_.size()) {
    unsigned char c = static_cast<unsigned char>(src_[i]);
    if (!isWordByte(c) && !(at && c == '@')) break;
    if (custom_ && delimAt(i)) break;
    i++;
  }
  return i;
}

size_t scanner::commentEnd(size_t i) const {
  if (dialect_ != Dialect::Postgres) return lineEnd(src_, i);
  size_t j = src_.find_first_of("\r\n", i);
  return j == std::string_view::npos ? src_.size() : j;
}

size_t scanner::quote(size_t i, bool escapes) const {
  char q = src_[i];
  for (size_t j = i + 1; j < src_.size(); j++) {
    char c = src_[j];
    if (escapes && c == '\\') {
      j++;
      continue;
    }
    if (c == q) {
      if (j + 1 < src_.size() && src_[j + 1] == q) {
        j++;
        continue;
      }
      return j + 1;
    }
  }
  return std::string_view::npos;
}

size_t scanner::bracket(size_t i, bool doubled) const {
  for (size_t j = src_.find(']', i + 1); j != std::string_view::npos; j = src_.find(']', j + 2)) {
    if (!doubled || j + 1 >= src_.size() || src_[j + 1] != ']') return j + 1;
  }
  return std::string_view::npos;
}

size_t scanner::blockComment(size_t i) const {
  const bool nests = dialect_ == Dialect::Postgres || dialect_ == Dialect::MSSQL || dialect_ == Dialect::ClickHouse;
  if (!nests) {
    size_t j = src_.find("*/", i + 2);
    return j == std::string_view::npos ? j : j + 2;
  }
  int depth = 1;
  for (size_t j = i + 2; j + 1 < src_.size(); j++) {
    if (src_[j] == '/' && src_[j + 1] == '*') {
      depth++;
      j++;
    } else if (src_[j] == '*' && src_[j + 1] == '/') {
      j++;
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

size_t scanner::versionOpen(size_t i) const {
  size_t j = i + 2;
  if (j < src_.size() && (src_[j] == 'M' || src_[j] == 'm')) j++;
  if (j >= src_.size() || src_[j] != '!') return 0;
  j++;
  while (j < src_.size() && src_[j] >= '0' && src_[j] <= '9') j++;
  return j;
}

size_t scanner::dollar(size_t i) const {
  size_t j = i + 1;
  if (j < src_.size() && isTagStart(static_cast<unsigned char>(src_[j]))) {
    j++;
    while (j < src_.size() && isTagByte(static_cast<unsigned char>(src_[j]))) j++;
  }
  if (j >= src_.size() || src_[j] != '$') return 0;
  std::string_view open = src_.substr(i, j + 1 - i);
  size_t close = src_.find(open, j + 1);
  return close == std::string_view::npos ? close : close + open.size();
}

size_t scanner::altQuote(size_t q) const {
  size_t d = q + 1;
  if (d >= src_.size() || isSpaceByte(static_cast<unsigned char>(src_[d]))) return 0;
  auto [width, close] = altDelimiter(src_, d);
  size_t j = src_.find(close, d + width);
  return j == std::string_view::npos ? j : j + close.size();
}

bool scanner::directive(size_t i, token* tok) {
  if (src_.size() - i <= 10) return false;
  for (size_t k = 0; k < 9; k++) {
    if ((src_[i + k] | 0x20) != "delimiter"[k]) return false;
  }
  if (src_[i + 9] != ' ' && src_[i + 9] != '\t') return false;
  const size_t e = lineEnd(src_, i);
  // The first field of the rest of the line, split at Unicode blank space.
  std::string_view rest = src_.substr(i + 10, e - (i + 10));
  size_t a = 0;
  while (a < rest.size()) {
    DecodedRune r = DecodeRune(rest.substr(a));
    if (!IsSpace(r.rune)) break;
    a += r.width;
  }
  size_t b = a;
  while (b < rest.size()) {
    DecodedRune r = DecodeRune(rest.substr(b));
    if (IsSpace(r.rune)) break;
    b += r.width;
  }
  if (a == b) return false;
  delim_ = std::string(rest.substr(a, b - a));
  custom_ = delim_ != ";";
  win_from_ = win_to_ = 0;
  hit_ = std::string_view::npos;
  *tok = token{tokDirective, i, e};
  return true;
}

bool scanner::next(bool at_start, token* tok) {
  const size_t n = src_.size();
  if (pos_ >= n) return false;
  const Dialect d = dialect_;
  const bool generic = d == Dialect::Generic;
  const bool mysql = d == Dialect::MySQL || d == Dialect::MariaDB;
  const size_t start = pos_;
  const unsigned char c = static_cast<unsigned char>(src_[start]);
  const unsigned char c1 = start + 1 < n ? static_cast<unsigned char>(src_[start + 1]) : 0;
  tokKind kind = tokPunct;
  size_t end = start + 1;
  // The end of a literal or comment that may be unclosed: an unclosed one
  // runs to the end of the text, except in the generic dialect, where its
  // opening byte becomes punctuation for the rest of the text.
  auto closed = [&](size_t e, tokKind k, unsigned char opener) {
    if (e == std::string_view::npos && generic) {
      unterminated_[opener] = true;
      return;
    }
    kind = k;
    end = e == std::string_view::npos ? n : e;
  };
  if (isSpaceByte(c)) {
    end = start;
    while (end < n && isSpaceByte(static_cast<unsigned char>(src_[end]))) end++;
    kind = tokSpace;
  } else if (in_version_ && c == '*' && c1 == '/') {
    in_version_ = false;
    kind = tokVersion;
    end = start + 2;
  } else if (custom_ && delimAt(start)) {
    kind = tokDelim;
    end = start + delim_.size();
  } else if (at_start && mysql && (c == 'd' || c == 'D') && directive(start, tok)) {
    pos_ = tok->end;
    return true;
  } else if (c == '-' && c1 == '-' && (!mysql || start + 2 >= n || static_cast<unsigned char>(src_[start + 2]) <= 0x20)) {
    kind = tokComment;
    end = commentEnd(start);
  } else if (c == '#' && (generic || mysql || d == Dialect::ClickHouse)) {
    kind = tokComment;
    end = commentEnd(start);
  } else if (c == '/' && c1 == '*') {
    if (!unterminated_['/']) {
      size_t v = (generic || mysql) && !in_version_ ? versionOpen(start) : 0;
      if (v != 0) {
        in_version_ = true;
        kind = tokVersion;
        end = v;
      } else {
        closed(blockComment(start), tokComment, '/');
      }
    }
  } else if (c == '\'') {
    if (!unterminated_[c]) closed(quote(start, generic || mysql || d == Dialect::ClickHouse), tokString, c);
  } else if (c == '"') {
    if (!unterminated_[c]) {
      if (generic || mysql) {
        closed(quote(start, true), tokString, c);
      } else {
        closed(quote(start, d == Dialect::ClickHouse), tokIdent, c);
      }
    }
  } else if (c == '`' && (generic || mysql || d == Dialect::SQLite || d == Dialect::ClickHouse)) {
    if (!unterminated_[c]) closed(quote(start, d == Dialect::ClickHouse), tokIdent, c);
  } else if (c == '[' && (d == Dialect::SQLite || d == Dialect::MSSQL)) {
    closed(bracket(start, d == Dialect::MSSQL), tokIdent, c);
  } else if (c == ';' && !custom_) {
    kind = tokDelim;
  } else if ((c == 'E' || c == 'e') && c1 == '\'' && d == Dialect::Postgres) {
    size_t e = quote(start + 1, true);
    kind = tokString;
    end = e == std::string_view::npos ? n : e;
  } else {
    size_t e = 0;
    if (c == '$' && (d == Dialect::Postgres || d == Dialect::ClickHouse)) {
      e = dollar(start);
    } else if (d == Dialect::Oracle && (c == 'q' || c == 'Q') && c1 == '\'') {
      e = altQuote(start + 1);
    } else if (d == Dialect::Oracle && (c == 'n' || c == 'N') && (c1 == 'q' || c1 == 'Q') && start + 2 < n &&
               src_[start + 2] == '\'') {
      e = altQuote(start + 2);
    }
    if (e != 0) {
      kind = tokString;
      end = e == std::string_view::npos ? n : e;
    } else if (isWordByte(c) || (c == '@' && d != Dialect::Postgres)) {
      kind = tokWord;
      end = wordEnd(start + 1);
    }
  }
  pos_ = end;
  *tok = token{kind, start, end};
  return true;
}

std::pair<std::string_view, std::string_view> stringQuotes(std::string_view lit) {
  if (lit.empty()) return {lit, {}};
  const char c = lit[0];
  size_t q = std::string_view::npos;  // the quote byte of an Oracle alternative quote
  if ((c == 'q' || c == 'Q') && lit.size() >= 2 && lit[1] == '\'') {
    q = 1;
  } else if ((c == 'n' || c == 'N') && lit.size() >= 3 && (lit[1] == 'q' || lit[1] == 'Q') && lit[2] == '\'') {
    q = 2;
  }
  if (q != std::string_view::npos) {
    std::string_view open = lit.substr(0, std::min(lit.size(), q + 2));
    std::string_view close;
    if (lit.size() >= open.size() + 2 && lit.back() == '\'') close = lit.substr(lit.size() - 2);
    return {open, close};
  }
  if (c == '$') {
    size_t j = lit.find('$', 1);
    std::string_view open = lit.substr(0, j == std::string_view::npos ? lit.size() : j + 1);
    std::string_view close;
    if (lit.size() >= 2 * open.size() && lit.ends_with(open)) close = lit.substr(lit.size() - open.size());
    return {open, close};
  }
  if ((c == 'E' || c == 'e') && lit.size() >= 2 && lit[1] == '\'') {
    std::string_view close;
    if (lit.size() >= 3 && lit.back() == '\'') close = lit.substr(lit.size() - 1);
    return {lit.substr(0, 2), close};
  }
  std::string_view close;
  if (lit.size() >= 2 && lit.back() == c) close = lit.substr(lit.size() - 1);
  return {lit.substr(0, 1), close};
}

std::string unquote(std::string_view text) {
  if (text.size() < 2) return std::string(text);
  if (text.front() == '[') return std::string(text.substr(1, text.size() - 2));
  if (text.front() != text.back()) return std::string(text.substr(1));
  char q = text.front();
  std::string_view inner = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); i++) {
    out += inner[i];
    if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) i++;
  }
  return out;
}

std::string Clean(Dialect d, std::string_view text) {
  if (d == Dialect::MongoDB) return mongoClean(text);
  scanner sc(d, text);
  std::string out;
  out.reserve(text.size());
  bool at_start = true;
  token t;
  while (sc.next(at_start, &t)) {
    std::string_view s = text.substr(t.start, t.end - t.start);
    switch (t.kind) {
      case tokComment:
      case tokVersion:
        out += ' ';
        break;
      case tokString: {
        auto [open, close] = stringQuotes(s);
        out += open;
        out += close;
        at_start = false;
        break;
      }
      case tokSpace:
      case tokDirective:
        out += s;
        break;
      case tokDelim:
        out += s;
        at_start = true;
        break;
      default:
        out += s;
        at_start = false;
        break;
    }
  }
  return out;
}

}  // namespace keplo::sqlscan
