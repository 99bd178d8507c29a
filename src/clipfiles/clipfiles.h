// The files the user copied in a file manager, as the page attaches them:
// the window reads the clipboard's file URIs, and Clean keeps the absolute
// paths, cleaned, once each, that exist now, in the clipboard's order.
//
// Thread-safety: a pure function apart from the status queries.
#pragma once

#include <string>
#include <vector>

namespace keplo::clipfiles {

std::vector<std::string> Clean(const std::vector<std::string>& raw);

}  // namespace keplo::clipfiles
