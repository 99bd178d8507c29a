// UTF-8 text helpers that behave as Go's strings, strconv and unicode/utf8
// packages do where the program's texts rely on it.
//
// Decoding is lenient: an invalid byte (including surrogates and overlong
// forms) decodes as U+FFFD with width 1, so every byte is consumed exactly once.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keplo {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t width;   // bytes consumed; 0 only for empty input
};

// Decodes the first rune of s (Go's utf8.DecodeRuneInString).
DecodedRune DecodeRune(std::string_view s);
// Decodes the last rune of s (Go's utf8.DecodeLastRuneInString).
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of r; invalid runes (surrogates, > U+10FFFF) append U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Number of runes, an invalid byte counting as one.
size_t RuneCount(std::string_view s);
// Returns true iff s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// Replaces each run of invalid bytes with `replacement` (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);
// Go's unicode.IsSpace (White_Space property).
bool IsSpace(char32_t r);
// A letter (any Unicode letter category) or a decimal digit.
bool IsLetterOrDigit(char32_t r);

// Go's strconv.Quote: a double-quoted Go string literal, escaping control and
// non-printable runes and invalid bytes, keeping printable Unicode.
std::string Quote(std::string_view s);
// Go's strconv.QuoteRune.
std::string QuoteRune(char32_t r);

// Go's strings.TrimSpace over Unicode White_Space.
std::string_view TrimSpace(std::string_view s);
// Go's strings.Fields: pieces separated by runs of Unicode White_Space.
std::vector<std::string_view> Fields(std::string_view s);

// Keeps s when it has at most n runes; else its first n-1 runes and "…".
// n <= 0 gives "". An invalid byte counts as one rune and is kept as it is.
std::string ClipRunes(std::string_view s, int n);
// The longest prefix of s of at most n bytes that does not split a rune
// (under lenient decoding: a stray or truncated byte is a rune of its own).
std::string_view ClipBytes(std::string_view s, size_t n);

// ASCII-only case mapping.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Unicode simple case mapping (Go's strings.ToLower / ToUpper); invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go's strings.EqualFold: equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace keplo
