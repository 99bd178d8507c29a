#include <algorithm>
#include <string>

#include "embedded/templates_featured.h"
#include "templates/internal.h"

namespace keplo::templates {

namespace {

constexpr std::string_view kFeaturedRoot = "featured/";

class EmbeddedFeaturedFiles final : public FeaturedFiles {
 public:
  std::vector<std::string> Paths() const override {
    std::vector<std::string> out;
    for (const EmbeddedFile& f : embedded::templates_featured()) out.push_back(std::string(kFeaturedRoot) + std::string(f.name()));
    return out;
  }
  Result<std::string> Read(std::string_view path) const override {
    if (!path.starts_with(kFeaturedRoot)) return Fail(Errorf("open %s: file does not exist", path));
    const EmbeddedFile* f = embedded::templates_featured().Find(path.substr(kFeaturedRoot.size()));
    if (f == nullptr) return Fail(Errorf("open %s: file does not exist", path));
    return std::string(f->bytes());
  }
};

// "featured/<folder>/<name>.json" with no further folders.
bool FeaturedMatches(std::string_view path, std::string_view& folder) {
  if (!path.starts_with(kFeaturedRoot) || !path.ends_with(".json")) return false;
  std::string_view rest = path.substr(kFeaturedRoot.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || rest.find('/', slash + 1) != std::string_view::npos) return false;
  if (rest.size() - slash - 1 <= 5) return false;
  folder = rest.substr(0, slash);
  return true;
}

std::string FeaturedKeyList(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
  return out + "]";
}

}  // namespace

const FeaturedFiles& EmbeddedFeatured() {
  static const EmbeddedFeaturedFiles files;
  return files;
}

std::string featuredSlug(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (base.ends_with(".json")) base.remove_suffix(5);
  size_t dash = base.find('-');
  return std::string(dash == std::string_view::npos ? base : base.substr(dash + 1));
}

void SortFeatured(std::vector<Featured>& list) {
  auto sub_index = [](std::string_view sub) { return sub.empty() ? static_cast<int>(Categories().size()) : CategoryIndex(sub); };
  std::stable_sort(list.begin(), list.end(), [&](const Featured& a, const Featured& b) {
    const TemplateCatalog& ca = a.body.catalog;
    const TemplateCatalog& cb = b.body.catalog;
    int ia = CategoryIndex(ca.category), ib = CategoryIndex(cb.category);
    if (ia != ib) return ia < ib;
    int sa = sub_index(ca.subcategory), sb = sub_index(cb.subcategory);
    if (sa != sb) return sa < sb;
    if (ca.order != cb.order) return ca.order < cb.order;
    return a.id < b.id;
  });
}

Result<std::vector<Featured>> LoadFeatured(const FeaturedFiles& files) {
  std::vector<std::string> paths;
  for (std::string& p : files.Paths()) {
    std::string_view folder;
    if (FeaturedMatches(p, folder)) paths.push_back(std::move(p));
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Featured> out;
  for (const std::string& path : paths) {
    auto data = files.Read(path);
    if (!data) return Fail(data.error());
    auto parsed = Parse(*data);
    if (!parsed) return Fail(Errorf("featured %s: %w", path, parsed.error()));
    if (!parsed->unknownKeys.empty()) {
      return Fail(Errorf("featured %s: unknown fields %s", path, FeaturedKeyList(parsed->unknownKeys)));
    }
    if (Error err = ValidateBuiltIn(parsed->body)) return Fail(Errorf("featured %s: %w", path, err));
    std::string_view folder;
    FeaturedMatches(path, folder);
    if (parsed->body.catalog.category != folder) {
      return Fail(Errorf("featured %s: category %q is not its folder", path, parsed->body.catalog.category));
    }
    std::string slug = featuredSlug(path);
    std::string id = "featured:" + slug;
    if (std::any_of(out.begin(), out.end(), [&](const Featured& f) { return f.id == id; })) {
      return Fail(Errorf("featured %s: the id featured:%s is taken", path, slug));
    }
    out.push_back({std::move(id), std::move(parsed->body)});
  }
  SortFeatured(out);
  return out;
}

}  // namespace keplo::templates
