#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>

#include "base/files.h"
#include "base/syserr.h"
#include "dbx/resultbuf/resultbuf.h"

namespace keplo::dbx::resultbuf {

namespace {

enum RowcodeTag : uint8_t { kTagNull = 0, kTagFalse = 1, kTagTrue = 2, kTagInt = 3, kTagFloat = 4, kTagText = 5 };

void RowcodePutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads an unsigned varint from the front of in; false when it is missing,
// longer than 10 bytes or overflows (a tenth byte above 1).
bool RowcodeUvarint(std::string_view& in, uint64_t* v) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i == 10) return false;
    uint8_t b = static_cast<uint8_t>(in[i]);
    if (b < 0x80) {
      if (i == 9 && b > 1) return false;
      *v = x | static_cast<uint64_t>(b) << shift;
      in.remove_prefix(i + 1);
      return true;
    }
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return false;
}

}  // namespace

void encodeRow(std::string& out, std::span<const Value> row) {
  RowcodePutUvarint(out, row.size());
  for (const Value& v : row) {
    switch (v.index()) {
      case 0:
        out.push_back(static_cast<char>(kTagNull));
        break;
      case 1:
        out.push_back(static_cast<char>(std::get<bool>(v) ? kTagTrue : kTagFalse));
        break;
      case 2: {
        int64_t i = std::get<int64_t>(v);
        out.push_back(static_cast<char>(kTagInt));
        RowcodePutUvarint(out, (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63));
        break;
      }
      case 3: {
        uint64_t bits = std::bit_cast<uint64_t>(std::get<double>(v));
        out.push_back(static_cast<char>(kTagFloat));
        for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(bits >> (8 * k)));
        break;
      }
      default: {
        const std::string& s = std::get<std::string>(v);
        out.push_back(static_cast<char>(kTagText));
        RowcodePutUvarint(out, s.size());
        out.append(s);
      }
    }
  }
}

keplo::Result<std::pair<std::vector<Value>, std::string_view>> decodeRow(std::string_view in) {
  uint64_t count = 0;
  // Every value takes at least its tag byte.
  if (!RowcodeUvarint(in, &count) || count > in.size()) return Fail(ErrCorruptSpill);
  std::vector<Value> row;
  row.reserve(count);
  for (uint64_t k = 0; k < count; ++k) {
    if (in.empty()) return Fail(ErrCorruptSpill);
    uint8_t tag = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    switch (tag) {
      case kTagNull:
        row.emplace_back();
        break;
      case kTagFalse:
      case kTagTrue:
        row.emplace_back(tag == kTagTrue);
        break;
      case kTagInt: {
        uint64_t u = 0;
        if (!RowcodeUvarint(in, &u)) return Fail(ErrCorruptSpill);
        row.emplace_back(static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1));
        break;
      }
      case kTagFloat: {
        if (in.size() < 8) return Fail(ErrCorruptSpill);
        uint64_t bits = 0;
        for (int b = 0; b < 8; ++b) bits |= static_cast<uint64_t>(static_cast<uint8_t>(in[b])) << (8 * b);
        in.remove_prefix(8);
        row.emplace_back(std::bit_cast<double>(bits));
        break;
      }
      case kTagText: {
        uint64_t n = 0;
        if (!RowcodeUvarint(in, &n) || n > in.size()) return Fail(ErrCorruptSpill);
        row.emplace_back(std::string(in.substr(0, n)));
        in.remove_prefix(n);
        break;
      }
      default:
        return Fail(ErrCorruptSpill);
    }
  }
  return std::pair{std::move(row), in};
}

Value Normalize(const Time& t) {
  // Go's RFC3339Nano: fraction trimmed, "Z" for a zero offset, else ±hh:mm.
  return Value(t.FormatRFC3339Nano());
}

Value Normalize(std::span<const std::byte> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (std::byte b : bytes) {
    auto u = static_cast<uint8_t>(b);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return Value(std::move(out));
}

dbx::Page Columnar::Page() const { return {Offset, Cols, Data, Truncated}; }

std::string Columnar::JSON() const {
  using nlohmann::json;
  auto value = [](const Value& v) -> json {
    switch (v.index()) {
      case 0:
        return nullptr;
      case 1:
        return std::get<bool>(v);
      case 2:
        return std::get<int64_t>(v);
      case 3: {
        double d = std::get<double>(v);
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
        return d;
      }
      default:
        return std::get<std::string>(v);
    }
  };
  json cols_json = json::array();
  for (const Column& c : Columns) {
    cols_json.push_back(json{{"name", c.Name}, {"dataType", c.DataType}, {"nullable", c.Nullable}});
  }
  json data = json::array();
  for (const std::vector<Value>& col : Data) {
    json list = json::array();
    for (const Value& v : col) list.push_back(value(v));
    data.push_back(std::move(list));
  }
  json truncated = json::array();
  for (auto [c, r] : Truncated) truncated.push_back(json::array({c, r}));
  json out = json::object();
  // nlohmann keeps object keys sorted; the page reads by key.
  out["columns"] = std::move(cols_json);
  out["offset"] = Offset;
  out["cols"] = Cols;
  out["data"] = std::move(data);
  out["truncated"] = std::move(truncated);
  out["total"] = Total;
  out["capped"] = Capped;
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::pair<int, keplo::Error> PurgeLeftovers(std::string_view dir) {
  keplo::Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries) {
    if (IsNotExist(entries.error())) return {0, {}};
    return {0, entries.error()};
  }
  int count = 0;
  keplo::Error first;
  std::string folder(dir);
  for (const DirEntry& e : *entries) {
    std::string_view n = e.name;
    if (!n.starts_with("kp-result-") || !n.ends_with(".bin")) continue;
    std::string path = folder + "/" + e.name;
    // The entry's own type, never a symlink's target.
    keplo::Result<FileInfo> info = Lstat(path);
    if (!info) {
      if (IsNotExist(info.error())) ++count;
      else if (!first) first = info.error();
      continue;
    }
    if (!info->IsRegular()) continue;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      ++count;
    } else if (!first) {
      first = PathError("remove", path, errno);
    }
  }
  return {count, first};
}

}  // namespace keplo::dbx::resultbuf
