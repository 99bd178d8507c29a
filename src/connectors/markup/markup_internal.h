// Pieces the converters share inside the package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keplo::connectors::markup {

std::string markupJoin(const std::vector<std::string>& parts, std::string_view sep);
// A link address kept as a link: it begins with http://, https:// or mailto:
// (exact case). Others would reach the page's Markdown as script addresses.
bool markupSafeHref(std::string_view href);
// A table cell's one-line text with "|" escaped.
std::string markupCell(std::string_view oneLineText);
// A Markdown table: the first row as header, a "---" separator, short rows
// filled with empty cells; empty when there are no rows or no cells.
std::string markupTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace keplo::connectors::markup
