#include "connectors/header.h"

#include <algorithm>

namespace keplo::connectors {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool tokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

const std::vector<std::string>& noValues() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto it = m_.find(name);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() ? noValues() : it->second;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  auto it = m_.find(name);
  if (it == m_.end()) it = m_.emplace(CanonicalHeaderKey(name), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Header::Del(std::string_view name) {
  auto it = m_.find(name);
  if (it != m_.end()) m_.erase(it);
}

}  // namespace keplo::connectors
