// Pieces the converters share inside the package.
#include "connectors/markup/markup_internal.h"
#include <algorithm>

namespace keplo::connectors::markup {

std::string markupJoin(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool markupSafeHref(std::string_view href) {
  return href.starts_with("http://") || href.starts_with("https://") || href.starts_with("mailto:");
}

std::string markupCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string markupTable(const std::vector<std::vector<std::string>>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  if (width == 0) return {};
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "| ";
    for (size_t i = 0; i < width; i++) {
      if (i > 0) out += " | ";
      if (i < cells.size()) out += cells[i];
    }
    return out + " |";
  };
  std::vector<std::string> lines{line(rows[0]), line(std::vector<std::string>(width, "---"))};
  for (size_t i = 1; i < rows.size(); i++) lines.push_back(line(rows[i]));
  return markupJoin(lines, "\n");
}

}  // namespace keplo::connectors::markup
