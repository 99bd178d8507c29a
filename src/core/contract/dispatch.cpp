#include "core/contract/dispatch.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/contract/event.h"
#include "core/contract/traits.h"
#include "json/codec.h"

namespace keplo::contract {

namespace {

using detail::MethodTraits;

Error Refused(CallRefused::Kind kind, int position, std::string message, std::vector<Error> causes = {}) {
  return Error::WithPayload(std::move(message), CallRefused{kind, position}, std::move(causes));
}

template <class Tuple, size_t I>
void DecodeAt(json::Reader& r, Tuple& t) {
  json::Codec<std::tuple_element_t<I, Tuple>>::Decode(r, std::get<I>(t));
}

template <class Tuple, size_t... I>
constexpr auto Decoders(std::index_sequence<I...>) {
  return std::array<void (*)(json::Reader&, Tuple&), sizeof...(I)>{&DecodeAt<Tuple, I>...};
}

// Decodes the positional parameters (a JSON array; empty text or null: none).
template <class Tuple>
Error DecodeParams(std::string_view name, std::string_view text, Tuple& args) {
  constexpr int n = static_cast<int>(std::tuple_size_v<Tuple>);
  static constexpr auto decoders = Decoders<Tuple>(std::make_index_sequence<n>{});
  if (text.empty()) text = "[]";
  json::Reader r(text);
  int count = 0;
  int bad = 0;
  json::Kind k = r.Peek();
  if (k == json::Kind::kNull) {
    r.Skip();
  } else if (k == json::Kind::kArray) {
    for (bool more = r.BeginArray(); more; more = r.NextElement()) {
      if (count < n) {
        bool had = r.has_saved();
        decoders[static_cast<size_t>(count)](r, args);
        if (!had && r.has_saved()) bad = count + 1;
      } else {
        r.Skip();
      }
      ++count;
    }
  } else if (k != json::Kind::kInvalid) {
    r.Skip();
    return Refused(CallRefused::kInvalidParams, 0, Sprintf("%s: the parameters are not a list", name));
  }
  Error err = r.Finish();
  if (r.failed()) return Refused(CallRefused::kInvalidParams, 0, Sprintf("%s: parameters: %v", name, err));
  if (count != n) {
    return Refused(CallRefused::kInvalidParams, 0,
                   Sprintf("%s takes %d argument%s, got %d", name, n, n == 1 ? "" : "s", count));
  }
  if (err) return Refused(CallRefused::kInvalidParams, bad, Sprintf("%s argument %d: %v", name, bad, err), {err});
  return {};
}

template <auto PM>
Result<std::string> Invoke(Api& api, std::string_view name, std::string_view params) {
  using Tr = MethodTraits<decltype(PM)>;
  typename Tr::Args args{};
  if (Error err = DecodeParams(name, params, args)) return Fail(std::move(err));
  auto result = [&]<size_t... I>(std::index_sequence<I...>) {
    return (api.*PM)(std::move(std::get<I>(args))...);
  }(std::make_index_sequence<Tr::kArity>{});
  if (!result) return Fail(std::move(result.error()));
  if constexpr (std::is_void_v<typename Tr::Value>) {
    return std::string("null");
  } else {
    return json::ToJson(*result, kPageJson);
  }
}

}  // namespace

std::string SerialKey(std::string_view params_json) {
  json::Reader r(params_json);
  std::string key;
  if (r.Peek() == json::Kind::kArray && r.BeginArray() && r.Peek() == json::Kind::kString) {
    json::Codec<std::string>::Decode(r, key);
  }
  return r.failed() ? std::string() : key;
}

namespace {

constexpr bool IsSerial(std::string_view name) { return name == "WriteTerminal" || name == "ResizeTerminal"; }

// "(Text id, Flag stop)" → "id,stop": the last word of each parameter, a
// trailing '_' (a C++ keyword's escape) dropped.
template <size_t N>
struct Names {
  char text[N]{};
  size_t size = 0;
  constexpr std::string_view view() const { return {text, size}; }
};

template <size_t N>
constexpr Names<N> ParamNames(const char (&sig)[N]) {
  Names<N> out;
  std::string_view s(sig, N - 1);
  size_t depth = 0, start = 1, end = s.size() - 1;  // inside the parentheses
  auto emit = [&](size_t from, size_t to) {
    while (to > from && s[to - 1] == ' ') --to;
    size_t b = to;
    while (b > from && s[b - 1] != ' ') --b;
    if (to > b && s[to - 1] == '_') --to;
    if (to <= b) return;
    if (out.size > 0) out.text[out.size++] = ',';
    for (size_t i = b; i < to; ++i) out.text[out.size++] = s[i];
  };
  for (size_t i = start; i < end; ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (s[i] == ',' && depth == 0) {
      emit(start, i);
      start = i + 1;
    }
  }
  emit(start, end);
  return out;
}

#define KEPLO_API(owner, Name, R, P) static constexpr auto kParams_##Name = ParamNames(#P);
#include "core/contract/api_methods.inc"
#undef KEPLO_API

constexpr Method kMethods[] = {
#define KEPLO_API(owner, Name, R, P)                                                   \
  {#Name, owner, MethodTraits<decltype(&Api::Name)>::kArity, IsSerial(#Name),          \
   kParams_##Name.view(), +[](Api& api, std::string_view params) {                     \
     return Invoke<&Api::Name>(api, #Name, params);                                    \
   }},
#include "core/contract/api_methods.inc"
#undef KEPLO_API
};

constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kMethods); ++i) {
    if (!(kMethods[i - 1].name < kMethods[i].name)) return false;
  }
  return true;
}
static_assert(Sorted(), "api_methods.inc must list the methods once each, in name order");

}  // namespace

std::span<const Method> Methods() { return kMethods; }

const Method* FindMethod(std::string_view name) {
  auto it = std::lower_bound(std::begin(kMethods), std::end(kMethods), name,
                             [](const Method& m, std::string_view n) { return m.name < n; });
  if (it == std::end(kMethods) || it->name != name) return nullptr;
  return &*it;
}

Result<std::string> Call(Api& api, std::string_view method, std::string_view params_json, const ErrorMap& map) {
  const Method* m = FindMethod(method);
  if (m == nullptr) return Fail(Refused(CallRefused::kUnknownMethod, 0, Sprintf("unknown method %q", method)));
  Result<std::string> out = m->invoke(api, params_json);
  if (!out && map && As<CallRefused>(out.error()) == nullptr) return Fail(map(out.error()));
  return out;
}

}  // namespace keplo::contract
