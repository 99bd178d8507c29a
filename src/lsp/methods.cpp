#include "lsp/methods.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/codec.h"
#include "json/record_codec.h"
#include "json/writer.h"

namespace keplo::lsp {

// Decoded shapes; named namespaces, since record descriptions need external linkage.
namespace methods_records {

struct MethodsURIHolder {
  std::string uri;
};
KEPLO_RECORD(MethodsURIHolder, (), (uri));
struct MethodsDocParams {
  MethodsURIHolder textDocument;
};
KEPLO_RECORD(MethodsDocParams, (), (textDocument));
struct MethodsItemParams {
  MethodsURIHolder item;
};
KEPLO_RECORD(MethodsItemParams, (), (item));
struct MethodsLoc {
  std::string uri;
  std::string targetUri;
};
KEPLO_RECORD(MethodsLoc, (), (uri, targetUri));
struct MethodsEdit {
  json::Map<std::string, json::RawJson> changes;
  json::List<json::RawJson> documentChanges;
};
KEPLO_RECORD(MethodsEdit, (), (changes, documentChanges));
struct MethodsDocChange {
  std::string kind;
  MethodsURIHolder textDocument;
};
KEPLO_RECORD(MethodsDocChange, (), (kind, textDocument));

KEPLO_RECORD_CODEC(MethodsURIHolder)
KEPLO_RECORD_CODEC(MethodsDocParams)
KEPLO_RECORD_CODEC(MethodsItemParams)
KEPLO_RECORD_CODEC(MethodsLoc)
KEPLO_RECORD_CODEC(MethodsEdit)
KEPLO_RECORD_CODEC(MethodsDocChange)

}  // namespace methods_records
using namespace methods_records;

namespace {

constexpr json::EncodeOptions kMethodsEncoding{.escape = json::Escape::kGoHTML};

void MethodsWrite(json::Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Float(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      w.Null();
      break;
    case nlohmann::json::value_t::array: {
      w.out() += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.out() += ',';
        first = false;
        MethodsWrite(w, e);
      }
      w.out() += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's objects iterate in key order, as Go writes a map.
      w.out() += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) w.out() += ',';
        first = false;
        w.String(k);
        w.out() += ':';
        MethodsWrite(w, e);
      }
      w.out() += '}';
      break;
    }
  }
}

// The members shared by requests and notifications.
std::string MethodsMessage(const MsgID* id, std::string_view method, std::string_view params_json) {
  std::string out;
  json::Writer w(out, kMethodsEncoding);
  out += R"({"jsonrpc":"2.0")";
  if (id != nullptr) {
    out += R"(,"id":)";
    if (const auto* n = std::get_if<int64_t>(id)) {
      w.Int(*n);
    } else {
      w.String(std::get<std::string>(*id));
    }
  }
  out += R"(,"method":)";
  w.String(method);
  if (!params_json.empty()) {
    out += R"(,"params":)";
    w.Raw(params_json);
  }
  out += '}';
  return out;
}


}  // namespace

std::string mustJSON(const nlohmann::json& value) {
  std::string out;
  json::Writer w(out, kMethodsEncoding);
  MethodsWrite(w, value);
  return out;
}

std::string requestMsg(const MsgID& id, std::string_view method, const json::RawJson& params) {
  return MethodsMessage(&id, method, params.text());
}

std::string requestMsg(const MsgID& id, std::string_view method, const nlohmann::json& params) {
  return MethodsMessage(&id, method, mustJSON(params));
}

std::string notificationMsg(std::string_view method, const json::RawJson& params) {
  return MethodsMessage(nullptr, method, params.text());
}

std::string notificationMsg(std::string_view method, const nlohmann::json& params) {
  return MethodsMessage(nullptr, method, mustJSON(params));
}

std::string errorMsg(const json::RawJson& id, int64_t code, std::string_view message) {
  std::string out;
  json::Writer w(out, kMethodsEncoding);
  out += R"({"jsonrpc":"2.0","id":)";
  if (id.empty()) {
    w.Null();
  } else {
    w.Raw(id.text());
  }
  out += R"(,"error":{"code":)";
  w.Int(code);
  out += R"(,"message":)";
  w.String(message);
  out += "}}";
  return out;
}

std::string documentURI(std::string_view params) {
  auto p = json::FromJson<MethodsDocParams>(params);
  return p ? p->textDocument.uri : std::string();
}

std::string itemURI(std::string_view params) {
  auto p = json::FromJson<MethodsItemParams>(params);
  return p ? p->item.uri : std::string();
}

std::optional<std::vector<std::string>> locationURIs(std::string_view result) {
  if (auto one = json::FromJson<MethodsLoc>(result); one && (!one->uri.empty() || !one->targetUri.empty())) {
    return std::vector<std::string>{one->uri + one->targetUri};
  }
  auto list = json::FromJson<json::List<MethodsLoc>>(result);
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& l : *list) {
    if (l.uri.empty() && l.targetUri.empty()) continue;
    out.push_back(l.uri + l.targetUri);
  }
  return out;
}

std::optional<std::vector<std::string>> editURIs(std::string_view edit) {
  auto e = json::FromJson<MethodsEdit>(edit);
  if (!e) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& [uri, edits] : e->changes) out.push_back(uri);
  for (const auto& raw : e->documentChanges) {
    auto dc = json::FromJson<MethodsDocChange>(raw.empty() ? std::string_view("null") : raw.text());
    if (!dc || !dc->kind.empty() || dc->textDocument.uri.empty()) return std::nullopt;
    out.push_back(dc->textDocument.uri);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace keplo::lsp
