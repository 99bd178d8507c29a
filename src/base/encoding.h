// Hexadecimal and base64 encodings with the behaviour of Go's encoding/hex and
// encoding/base64, including their error texts.
//
// Byte strings are std::string / std::string_view; the std::span overloads
// take digests and other binary arrays directly. All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keplo {

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);
// Decodes hexadecimal digits in either case (Go's hex.DecodeString). Errors:
// "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

// The four base64 encodings of RFC 4648: standard and URL-safe alphabets,
// each with "=" padding or without it ("raw").
enum class Base64 : uint8_t {
  kStd,     // A-Z a-z 0-9 + /, padded
  kRawStd,  // A-Z a-z 0-9 + /, unpadded
  kURL,     // A-Z a-z 0-9 - _, padded
  kRawURL,  // A-Z a-z 0-9 - _, unpadded
};

std::string Base64Encode(std::string_view data, Base64 encoding);

// Percent-encodes every byte except the URI unreserved characters
// (A-Z a-z 0-9 - . _ ~) and those in keep, with upper-case hex digits.
std::string PercentEscape(std::string_view s, std::string_view keep);
std::string Base64Encode(std::span<const uint8_t> data, Base64 encoding);

// Decodes as Go's decoder does: characters outside the alphabet, missing or
// misplaced padding (padding at all for the raw encodings) and data after the
// padding fail with "illegal base64 data at input byte N"; "\r" and "\n" are
// skipped anywhere. Bits left over in the last character are ignored.
Result<std::string> Base64Decode(std::string_view text, Base64 encoding);
// As Base64Decode, but also refuses non-zero leftover bits in the last
// character, so that every byte string has exactly one accepted text apart
// from line breaks (Go's Encoding.Strict()).
Result<std::string> Base64DecodeStrict(std::string_view text, Base64 encoding);

}  // namespace keplo
