// Arguments as texts, result texts as values, type names and the error
// mapping.
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "dbx/pg/internal.h"

namespace keplo::dbx::pg {

namespace {

const std::unordered_map<uint32_t, std::string_view>& pgBuiltinTypes() {
  static const auto* table = new std::unordered_map<uint32_t, std::string_view>{
#include "dbx/pg/types.inc"
  };
  return *table;
}

constexpr int64_t kMaxExact = (int64_t{1} << 53) - 1;

}  // namespace

std::string_view builtinTypeName(uint32_t oid) {
  const auto& t = pgBuiltinTypes();
  auto it = t.find(oid);
  return it == t.end() ? std::string_view() : it->second;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // The shortest digits that read back, in exponent form to learn the
  // decimal exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;  // d.ddde±XX, at least two exponent digits
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::vector<std::optional<std::string>> encodeArgs(const std::vector<Value>& args) {
  std::vector<std::optional<std::string>> out;
  out.reserve(args.size());
  for (const Value& a : args) {
    if (std::holds_alternative<std::monostate>(a)) {
      out.emplace_back(std::nullopt);
    } else if (const bool* b = std::get_if<bool>(&a)) {
      out.emplace_back(*b ? "true" : "false");
    } else if (const int64_t* i = std::get_if<int64_t>(&a)) {
      out.emplace_back(std::to_string(*i));
    } else if (const double* d = std::get_if<double>(&a)) {
      out.emplace_back(formatFloat(*d));
    } else {
      out.emplace_back(std::get<std::string>(a));
    }
  }
  return out;
}

Value decodeText(uint32_t oid, const char* raw, size_t len) {
  if (!raw) return Value();
  std::string_view text(raw, len);
  switch (oid) {
    case 16:
      return Value(text == "t");
    case 20:
    case 21:
    case 23:
    case 26: {
      int64_t n = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size() && n >= -kMaxExact && n <= kMaxExact) {
        return Value(n);
      }
      return Value(std::string(text));
    }
    case 700:
    case 701: {
      if (text == "NaN" || text.find("Infinity") != std::string_view::npos) return Value(std::string(text));
      double d = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), d);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(d);
      return Value(std::string(text));
    }
    default:
      return Value(std::string(text));
  }
}

keplo::Error mapResultErr(const pg_result* res, const pg_conn* conn) {
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (code && *code) {
    Error rec;
    rec.Code = code;
    const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
    const char* pos = PQresultErrorField(res, PG_DIAG_STATEMENT_POSITION);
    rec.Message = msg ? msg : "";
    rec.Detail = detail ? detail : "";
    rec.Position = pos ? std::atoll(pos) : 0;
    return ServerError(std::move(rec));
  }
  std::string msg = res ? PQresultErrorMessage(res) : "";
  if (msg.empty() && conn) msg = PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.empty()) msg = "the command failed";
  return keplo::Error::New("pg: " + msg);
}

}  // namespace keplo::dbx::pg
