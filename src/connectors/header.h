// HTTP header fields: names compared without regard to ASCII case, several
// values per name kept in the order they came.
//
// Names are stored in Go's canonical form ("x-ratelimit-reset" becomes
// "X-Ratelimit-Reset"), so printing and iteration are stable.
//
// Thread-safety: a plain value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace keplo::connectors {

struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, HeaderNameLess>;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    for (const auto& [k, v] : fields) Add(k, v);
  }

  // The first value of the name; empty when there is none.
  std::string Get(std::string_view name) const;
  // Every value of the name.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const { return m_.find(name) != m_.end(); }
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool empty() const { return m_.empty(); }

  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map m_;
};

// Go's CanonicalMIMEHeaderKey: the first letter and each letter after a "-"
// upper-cased, the rest lower-cased; a name holding a space or other
// character not allowed in a token is kept as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace keplo::connectors
