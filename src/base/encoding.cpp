#include "base/encoding.h"

#include <array>

#include "base/text.h"

namespace keplo {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeHexTable() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 10; i++) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; i++) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kHexTable = MakeHexTable();

// Go's %#U of a byte taken as a rune: "U+0067 'g'", or "U+000A" when not printable.
Error InvalidHexByte(unsigned char b) {
  std::string text = "encoding/hex: invalid byte: U+00";
  text += kUpperHexDigits[b >> 4];
  text += kUpperHexDigits[b & 15];
  if (IsPrint(b)) {
    text += " '";
    AppendRune(text, b);
    text += '\'';
  }
  return Error::New(std::move(text));
}

std::string HexEncodeBytes(const unsigned char* p, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 15];
  }
  return out;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> MakeDecodeMap(const char* alphabet) {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr std::array<uint8_t, 256> kURLDecode = MakeDecodeMap(kURLAlphabet);

bool IsURL(Base64 e) { return e == Base64::kURL || e == Base64::kRawURL; }
bool IsPadded(Base64 e) { return e == Base64::kStd || e == Base64::kURL; }

std::string Base64EncodeBytes(const unsigned char* p, size_t n, Base64 encoding) {
  const char* alphabet = IsURL(encoding) ? kURLAlphabet : kStdAlphabet;
  const bool pad = IsPadded(encoding);
  const size_t rest = n % 3;
  const size_t len = n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(len, '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest == 0) return out;
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  *o++ = alphabet[(v >> 18) & 63];
  *o++ = alphabet[(v >> 12) & 63];
  if (rest == 2) {
    *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
  } else if (pad) {
    *o++ = '=';
    *o++ = '=';
  }
  return out;
}

Error CorruptInput(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one group of up to four characters starting at *si, appending up to
// three bytes to out. A port of Go's Encoding.decodeQuantum, so that offsets in
// errors agree.
Error DecodeQuantum(std::string_view src, size_t* si, std::string* out, const std::array<uint8_t, 256>& map,
                    bool padded, bool strict) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  Error trailing;
  for (int j = 0; j < 4; j++) {
    if (*si == src.size()) {
      if (j == 0) return {};
      if (j == 1 || padded) return CorruptInput(*si - static_cast<size_t>(j));
      dlen = static_cast<size_t>(j);
      break;
    }
    const char in = src[*si];
    (*si)++;
    const uint8_t v = map[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      j--;  // the loop's increment brings it back
      continue;
    }
    if (!padded || in != '=') return CorruptInput(*si - 1);
    // Padding: the end of the data.
    if (j < 2) return CorruptInput(*si - 1);
    if (j == 2) {
      // "==" is expected; the first "=" is already consumed.
      while (*si < src.size() && IsNewline(src[*si])) (*si)++;
      if (*si == src.size()) return CorruptInput(src.size());
      if (src[*si] != '=') return CorruptInput(*si - 1);
      (*si)++;
    }
    while (*si < src.size() && IsNewline(src[*si])) (*si)++;
    if (*si < src.size()) trailing = CorruptInput(*si);
    dlen = static_cast<size_t>(j);
    break;
  }

  const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
  const auto b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8), b2 = static_cast<char>(val);
  switch (dlen) {
    case 4:
      out->push_back(b0);
      out->push_back(b1);
      out->push_back(b2);
      break;
    case 3:
      if (strict && b2 != 0) return CorruptInput(*si - 1);
      out->push_back(b0);
      out->push_back(b1);
      break;
    case 2:
      if (strict && (b1 != 0 || b2 != 0)) return CorruptInput(*si - 2);
      out->push_back(b0);
      break;
    default:
      break;
  }
  return trailing;
}

Result<std::string> DecodeBase64(std::string_view text, Base64 encoding, bool strict) {
  const auto& map = IsURL(encoding) ? kURLDecode : kStdDecode;
  const bool padded = IsPadded(encoding);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < text.size()) {
    if (Error err = DecodeQuantum(text, &si, &out, map, padded, strict)) return Fail(std::move(err));
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view data) {
  return HexEncodeBytes(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string HexEncode(std::span<const uint8_t> data) { return HexEncodeBytes(data.data(), data.size()); }

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const auto p = static_cast<unsigned char>(text[j - 1]);
    const auto q = static_cast<unsigned char>(text[j]);
    const uint8_t a = kHexTable[p], b = kHexTable[q];
    if (a == kInvalid) return Fail(InvalidHexByte(p));
    if (b == kInvalid) return Fail(InvalidHexByte(q));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (text.size() % 2 == 1) {
    // An invalid last digit is the earlier problem.
    const auto p = static_cast<unsigned char>(text[j - 1]);
    if (kHexTable[p] == kInvalid) return Fail(InvalidHexByte(p));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64 encoding) {
  return Base64EncodeBytes(reinterpret_cast<const unsigned char*>(data.data()), data.size(), encoding);
}

std::string Base64Encode(std::span<const uint8_t> data, Base64 encoding) {
  return Base64EncodeBytes(data.data(), data.size(), encoding);
}

Result<std::string> Base64Decode(std::string_view text, Base64 encoding) {
  return DecodeBase64(text, encoding, false);
}

Result<std::string> Base64DecodeStrict(std::string_view text, Base64 encoding) {
  return DecodeBase64(text, encoding, true);
}

std::string PercentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

}  // namespace keplo
