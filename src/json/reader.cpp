#include "json/reader.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace keplo::json {

KEPLO_SENTINEL(ErrTrailingData, "json: trailing data after value");

namespace {

// Go's scanner refuses deeper nesting.
constexpr size_t kMaxDepth = 10000;
constexpr uint8_t kArrayFrame = 0;
constexpr uint8_t kObjectFrame = 1;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline uint32_t HexValue(char c) {
  if (IsDigit(c)) return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

uint32_t Hex4(std::string_view s, size_t i) {
  return HexValue(s[i]) << 12 | HexValue(s[i + 1]) << 8 | HexValue(s[i + 2]) << 4 | HexValue(s[i + 3]);
}

// Go's quoteChar: the byte as a rune in single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  AppendRune(rune, c);
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error MakeSyntaxError(std::string message, size_t offset) {
  std::string text = message;
  return Error::WithPayload(std::move(text), SyntaxError{std::move(message), static_cast<int64_t>(offset)});
}

}  // namespace

std::string_view KindWord(Kind k) {
  switch (k) {
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kTrue:
    case Kind::kFalse: return "bool";
    case Kind::kNull: return "null";
    case Kind::kInvalid: break;
  }
  return "invalid";
}

Reader::Reader(std::string_view text, DecodeOptions options) : text_(text), options_(options) {}

bool Reader::FailAt(std::string_view context) {
  if (failed()) return false;
  std::string msg = "invalid character ";
  msg += QuoteChar(static_cast<unsigned char>(text_[pos_]));
  msg += ' ';
  msg += context;
  syntax_ = MakeSyntaxError(std::move(msg), pos_ + 1);
  return false;
}

bool Reader::FailEnd() {
  if (failed()) return false;
  pos_ = text_.size();
  if (options_.first_value) {
    // Go's Decoder reports the stream's end instead of a syntax error.
    syntax_ = Error::New(OnlySpace(text_) ? "EOF" : "unexpected EOF");
  } else {
    syntax_ = MakeSyntaxError("unexpected end of JSON input", text_.size());
  }
  return false;
}

bool Reader::FailEndIn(std::string_view context) {
  if (failed()) return false;
  if (options_.first_value) return FailEnd();
  // Go feeds a blank to the scanner at the end of the input, so a literal or
  // number cut short is reported as an invalid blank.
  pos_ = text_.size();
  syntax_ = MakeSyntaxError("invalid character ' ' " + std::string(context), text_.size());
  return false;
}

void Reader::SaveType(std::string what, std::string type) {
  saved_.set = true;
  saved_.typed = true;
  saved_.what = std::move(what);
  saved_.type = std::move(type);
}

bool Reader::Push(uint8_t container) {
  if (stack_.size() >= kMaxDepth) return FailAt("exceeded max depth");
  stack_.push_back(container);
  return true;
}

bool Reader::ScanString() {
  const size_t n = text_.size();
  const char* p = text_.data();
  size_t i = pos_ + 1;
  bool plain = true;
  for (;;) {
    // Skip ordinary bytes, eight at a time while no word holds a quote, a
    // backslash or a control byte (the tests may report false positives,
    // which the byte loop sorts out, but never miss one).
    for (;;) {
      if (i + 8 <= n) {
        constexpr uint64_t kOnes = 0x0101010101010101;
        constexpr uint64_t kHigh = 0x8080808080808080;
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        uint64_t quote = x ^ (kOnes * '"');
        uint64_t slash = x ^ (kOnes * '\\');
        uint64_t stop = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((x - kOnes * 0x20) & ~x);
        if ((stop & kHigh) == 0) {
          if (x & kHigh) plain = false;
          i += 8;
          continue;
        }
      }
      size_t limit = std::min(n, i + 8);
      bool stopped = false;
      for (; i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) {
          stopped = true;
          break;
        }
        if (c >= 0x80) plain = false;
      }
      if (stopped || i >= n) break;
    }
    if (i >= n) return FailEnd();
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      plain_string_ = plain;
      return true;
    }
    if (c < 0x20) {
      pos_ = i;
      return FailAt("in string literal");
    }
    plain = false;
    if (++i >= n) return FailEnd();
    switch (text_[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++i;
        break;
      case 'u':
        ++i;
        for (int k = 0; k < 4; ++k, ++i) {
          if (i >= n) return FailEnd();
          if (!IsHex(text_[i])) {
            pos_ = i;
            return FailAt("in \\u hexadecimal character escape");
          }
        }
        break;
      default:
        pos_ = i;
        return FailAt("in string escape code");
    }
  }
}

bool Reader::ScanNumber() {
  const size_t n = text_.size();
  size_t i = pos_;
  if (text_[i] == '-') {
    if (++i >= n) return FailEndIn("in numeric literal");
    if (!IsDigit(text_[i])) {
      pos_ = i;
      return FailAt("in numeric literal");
    }
  }
  if (text_[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text_[i])) ++i;
  }
  if (i < n && text_[i] == '.') {
    if (++i >= n) return FailEndIn("after decimal point in numeric literal");
    if (!IsDigit(text_[i])) {
      pos_ = i;
      return FailAt("after decimal point in numeric literal");
    }
    while (i < n && IsDigit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n) return FailEndIn("in exponent of numeric literal");
    if (!IsDigit(text_[i])) {
      pos_ = i;
      return FailAt("in exponent of numeric literal");
    }
    while (i < n && IsDigit(text_[i])) ++i;
  }
  pos_ = i;
  return true;
}

bool Reader::ScanLiteral(std::string_view word) {
  for (size_t k = 1; k < word.size(); ++k) {
    size_t i = pos_ + k;
    if (i >= text_.size() || text_[i] != word[k]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      if (i >= text_.size()) return FailEndIn(context);
      pos_ = i;
      return FailAt(context);
    }
  }
  pos_ += word.size();
  return true;
}

bool Reader::ScanKey() {
  if (pos_ >= text_.size()) return FailEnd();
  if (text_[pos_] != '"') return FailAt("looking for beginning of object key string");
  size_t begin = pos_;
  if (!ScanString()) return false;
  key_span_ = Span{Kind::kString, begin, pos_, text_.substr(begin, pos_ - begin)};
  SkipSpace();
  if (pos_ >= text_.size()) return FailEnd();
  if (text_[pos_] != ':') return FailAt("after object key");
  ++pos_;
  return true;
}

bool Reader::ReadKey() {
  if (!ScanKey()) return false;
  if (plain_string_) {
    key_ = key_span_.text.substr(1, key_span_.text.size() - 2);
  } else {
    UnescapeInto(key_span_.begin + 1, key_span_.end - 1, key_buf_);
    key_ = key_buf_;
  }
  return true;
}

bool Reader::ScanValue(Kind& kind) {
  const size_t n = text_.size();
  const size_t base = stack_.size();
  bool first = true;
  for (;;) {
    // A value starts here.
    SkipSpace();
    if (pos_ >= n) return FailEnd();
    Kind k;
    switch (text_[pos_]) {
      case '{':
        if (!Push(kObjectFrame)) return false;
        ++pos_;
        SkipSpace();
        if (pos_ < n && text_[pos_] == '}') {
          ++pos_;
          stack_.pop_back();
          k = Kind::kObject;
          break;
        }
        if (!ScanKey()) return false;
        if (first) kind = Kind::kObject, first = false;
        continue;
      case '[':
        if (!Push(kArrayFrame)) return false;
        ++pos_;
        SkipSpace();
        if (pos_ < n && text_[pos_] == ']') {
          ++pos_;
          stack_.pop_back();
          k = Kind::kArray;
          break;
        }
        if (first) kind = Kind::kArray, first = false;
        continue;
      case '"':
        if (!ScanString()) return false;
        k = Kind::kString;
        break;
      case 't':
        if (!ScanLiteral("true")) return false;
        k = Kind::kTrue;
        break;
      case 'f':
        if (!ScanLiteral("false")) return false;
        k = Kind::kFalse;
        break;
      case 'n':
        if (!ScanLiteral("null")) return false;
        k = Kind::kNull;
        break;
      default:
        if (text_[pos_] != '-' && !IsDigit(text_[pos_])) return FailAt("looking for beginning of value");
        if (!ScanNumber()) return false;
        k = Kind::kNumber;
        break;
    }
    if (first) kind = k, first = false;
    // After a value: close finished containers, or move on to the next member
    // or element.
    for (;;) {
      if (stack_.size() == base) return true;
      SkipSpace();
      if (pos_ >= n) return FailEnd();
      char c = text_[pos_];
      if (stack_.back() == kObjectFrame) {
        if (c == ',') {
          ++pos_;
          SkipSpace();
          if (!ScanKey()) return false;
          break;
        }
        if (c != '}') return FailAt("after object key:value pair");
      } else {
        if (c == ',') {
          ++pos_;
          break;
        }
        if (c != ']') return FailAt("after array element");
      }
      ++pos_;
      stack_.pop_back();
    }
  }
}

Kind Reader::Peek() {
  if (failed()) return Kind::kInvalid;
  SkipSpace();
  if (pos_ >= text_.size()) {
    FailEnd();
    return Kind::kInvalid;
  }
  switch (text_[pos_]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't': return Kind::kTrue;
    case 'f': return Kind::kFalse;
    case 'n': return Kind::kNull;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Kind::kNumber;
    default: FailAt("looking for beginning of value"); return Kind::kInvalid;
  }
}

Span Reader::Skip() {
  if (failed()) return {};
  SkipSpace();
  size_t begin = pos_;
  Kind kind = Kind::kInvalid;
  if (!ScanValue(kind)) return {};
  return Span{kind, begin, pos_, text_.substr(begin, pos_ - begin)};
}

std::string_view Reader::ReadNumber() {
  if (Peek() != Kind::kNumber) {
    FailAt("looking for beginning of value");
    return {};
  }
  size_t begin = pos_;
  if (!ScanNumber()) return {};
  return text_.substr(begin, pos_ - begin);
}

bool Reader::ReadString(std::string& out) {
  if (Peek() != Kind::kString) return FailAt("looking for beginning of value");
  size_t begin = pos_;
  if (!ScanString()) return false;
  if (plain_string_) {
    out.assign(text_.substr(begin + 1, pos_ - begin - 2));
  } else {
    UnescapeInto(begin + 1, pos_ - 1, out);
  }
  return true;
}

bool Reader::ReadBool(bool& out) {
  switch (Peek()) {
    case Kind::kTrue:
      if (!ScanLiteral("true")) return false;
      out = true;
      return true;
    case Kind::kFalse:
      if (!ScanLiteral("false")) return false;
      out = false;
      return true;
    case Kind::kInvalid: return false;
    default: return FailAt("looking for beginning of value");
  }
}

bool Reader::BeginObject() {
  if (Peek() != Kind::kObject) return FailAt("looking for beginning of object");
  if (!Push(kObjectFrame)) return false;
  ++pos_;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  return ReadKey();
}

bool Reader::NextMember() {
  if (failed()) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return FailEnd();
  char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    SkipSpace();
    return ReadKey();
  }
  if (c != '}') return FailAt("after object key:value pair");
  ++pos_;
  stack_.pop_back();
  return false;
}

bool Reader::BeginArray() {
  if (Peek() != Kind::kArray) return FailAt("looking for beginning of array");
  if (!Push(kArrayFrame)) return false;
  ++pos_;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  return true;
}

bool Reader::NextElement() {
  if (failed()) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return FailEnd();
  char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    return true;
  }
  if (c != ']') return FailAt("after array element");
  ++pos_;
  stack_.pop_back();
  return false;
}

void Reader::UnescapeInto(size_t begin, size_t end, std::string& out) {
  // The bytes were checked by ScanString: every escape is complete.
  out.clear();
  out.reserve(end - begin);
  size_t i = begin;
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '\\') {
      char e = text_[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t r = Hex4(text_, i);
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by an escaped low one is one rune;
            // anything else is U+FFFD, and the next escape is read on its own.
            if (r < 0xDC00 && i + 6 <= end && text_[i] == '\\' && text_[i + 1] == 'u') {
              char32_t r2 = Hex4(text_, i + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                i += 6;
                break;
              }
            }
            r = kRuneError;
          }
          AppendRune(out, r);
          break;
        }
        default: out += e; break;  // '"', '\\', '/'
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      DecodedRune d = DecodeRune(text_.substr(i, std::min<size_t>(4, end - i)));
      if (d.rune == kRuneError && d.width == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text_.substr(i, d.width));
      }
      i += d.width;
    }
  }
}

void Reader::TypeMismatch(Kind got, std::string (*type_name)()) {
  if (!saved_.set) SaveType(std::string(KindWord(got)), type_name());
}

void Reader::BadNumber(std::string_view literal, std::string (*type_name)()) {
  if (!saved_.set) SaveType("number " + std::string(literal), type_name());
}

void Reader::UnknownField(std::string_view key) {
  if (options_.disallow_unknown_fields) SaveError(Errorf("json: unknown field %q", key));
}

void Reader::SaveError(Error err) {
  if (saved_.set || err.ok()) return;
  saved_.set = true;
  saved_.plain = std::move(err);
}

void Reader::AddErrorField(std::string_view record, std::string_view field) {
  if (!saved_.typed) return;
  if (saved_.record.empty()) saved_.record = record;
  saved_.path.push_back(field);
}

Error Reader::SavedError() const {
  if (!saved_.set) return {};
  if (!saved_.typed) return saved_.plain;
  std::string msg = "json: cannot unmarshal ";
  msg += saved_.what;
  if (saved_.path.empty()) {
    msg += " into Go value of type ";
  } else {
    // Go names the innermost record and the path of keys from the top.
    msg += " into Go struct field ";
    msg += saved_.record;
    for (auto it = saved_.path.rbegin(); it != saved_.path.rend(); ++it) {
      msg += '.';
      msg += *it;
    }
    msg += " of type ";
  }
  msg += saved_.type;
  return Error::New(std::move(msg));
}

void Reader::SetOffset(size_t pos) { pos_ = std::min(pos, text_.size()); }

Error Reader::Finish() {
  if (failed()) return syntax_;
  SkipSpace();
  if (options_.first_value) {
    if (saved_.set) return SavedError();
    return pos_ < text_.size() ? ErrTrailingData : Error();
  }
  if (pos_ < text_.size()) {
    FailAt("after top-level value");
    return syntax_;
  }
  return SavedError();
}

}  // namespace keplo::json
