// Fuzz entry point for what the language-server manager reads from servers
// and the editor: URIs and message parameters. Build it with clang's
// -fsanitize=fuzzer for open-ended runs; the unit tests also call it over
// generated inputs.
//
// For any input: nothing crashes; a path read from a URI is absolute and
// clean, and turns back into a URI that reads as the same path; escaped paths
// hold only the kept bytes and %XX; the readers' URI lists are sorted and
// free of repeats where they promise it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "lsp/jsonpath.h"
#include "lsp/methods.h"
#include "lsp/registry.h"
#include "lsp/uri.h"

namespace {

void MessagesFuzzCheck(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "messages_fuzz: %s; input (%zu bytes):", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace keplo::lsp;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto p = uriToPath(in)) {
    MessagesFuzzCheck(!p->empty() && p->front() == '/', "path not absolute", in);
    MessagesFuzzCheck(keplo::path::Clean(*p) == *p, "path not clean", in);
    auto back = uriToPath(PathToURI(*p));
    MessagesFuzzCheck(back && *back == *p, "path does not survive a round trip", in);
  }
  std::string escaped = escapePath(in);
  for (size_t i = 0; i < escaped.size(); i++) {
    char c = escaped[i];
    if (c == '%') {
      MessagesFuzzCheck(i + 2 < escaped.size() && std::isxdigit(static_cast<unsigned char>(escaped[i + 1])) &&
                            std::isxdigit(static_cast<unsigned char>(escaped[i + 2])),
                        "bad escape", in);
    } else {
      MessagesFuzzCheck(static_cast<unsigned char>(c) < 0x80 && c > ' ' && c != '#' && c != '?', "byte kept", in);
    }
  }
  auto [rel, inside] = within("/p/app", in);
  if (inside) MessagesFuzzCheck(rel == "." || !rel.starts_with("../"), "inside but above", in);

  (void)documentURI(in);
  (void)itemURI(in);
  (void)locationURIs(in);
  if (auto uris = editURIs(in)) {
    MessagesFuzzCheck(std::is_sorted(uris->begin(), uris->end()), "edit URIs not sorted", in);
    MessagesFuzzCheck(std::adjacent_find(uris->begin(), uris->end()) == uris->end(), "edit URIs repeated", in);
  }
  (void)lookupPath(in, "a.b");
  (void)setPath(in, "a.b", true);
  (void)placeholders(in);
  (void)checkRel(in);
  (void)Parse(in);
  return 0;
}
