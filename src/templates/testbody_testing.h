// Small bodies for the package's tests.
#pragma once

#include <string>

#include "templates/body.h"
#include "templates/internal.h"

namespace keplo::templates::testing {

// A normalised body that passes every check: a name and nothing else.
inline Body PlainBody() {
  Body b;
  b.name = "Test";
  Normalize(b);
  return b;
}

inline TemplateOption Opt(std::string value, std::string label) {
  TemplateOption o;
  o.value = std::move(value);
  o.label = std::move(label);
  return o;
}

inline TemplateQuestion Question(std::string id, std::string kind, std::vector<TemplateOption> options = {}) {
  TemplateQuestion q;
  q.id = std::move(id);
  q.kind = std::move(kind);
  q.label = "Question " + q.id;
  q.page = 1;
  q.options = List<TemplateOption>(std::move(options));
  q.default_ = List<std::string>::Empty();
  return q;
}

inline std::string MessageOf(const Error& err) { return err ? err.message() : std::string("<ok>"); }

}  // namespace keplo::templates::testing
