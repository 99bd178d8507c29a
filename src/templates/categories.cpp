#include <string>

#include "templates/internal.h"

namespace keplo::templates {

const std::vector<Category>& Categories() {
  static const std::vector<Category> table = {
      {"cross", "Cross Platform", "One codebase for desktop, mobile and web.", ""},
      {"cross-game-3d", "Game 3D", "", "cross"},
      {"cross-game-2d", "Game 2D", "", "cross"},
      {"cross-app", "Application", "", "cross"},
      {"web", "Web Development", "Sites, browser apps and browser games.", ""},
      {"web-site", "Sites & landing pages", "", "web"},
      {"web-app", "Browser app", "", "web"},
      {"web-game-2d", "Game 2D", "", "web"},
      {"web-game-3d", "Game 3D", "", "web"},
      {"saas", "Web Apps & SaaS", "Products with accounts, data and payments.", ""},
      {"saas-product", "SaaS", "", "saas"},
      {"saas-internal", "Internal tools", "", "saas"},
      {"saas-dashboard", "Dashboards", "", "saas"},
      {"saas-marketplace", "Marketplaces & booking", "", "saas"},
      {"api", "API Development", "Back ends, webhooks and workers.", ""},
      {"api-rest", "REST", "", "api"},
      {"api-realtime", "GraphQL & realtime", "", "api"},
      {"api-workers", "Workers & webhooks", "", "api"},
      {"mobile", "Mobile", "iOS and Android.", ""},
      {"mobile-game-3d", "Game 3D", "", "mobile"},
      {"mobile-game-2d", "Game 2D", "", "mobile"},
      {"mobile-app", "Application", "", "mobile"},
      {"native", "Native macOS/Windows App", "Apps and games built for one desktop system.", ""},
      {"native-game-3d", "Game 3D", "", "native"},
      {"native-game-2d", "Game 2D", "", "native"},
      {"native-app", "Application", "", "native"},
      {"ai", "AI apps, agents & MCP", "Chat over your data, agents and MCP servers.", ""},
      {"ai-chat", "Chat & RAG", "", "ai"},
      {"ai-agents", "Agents", "", "ai"},
      {"ai-mcp", "MCP servers", "", "ai"},
      {"ai-data", "Data & ML", "", "ai"},
      {"tools", "Extensions, bots & CLI", "Browser extensions, chat bots, command-line tools and automation.", ""},
      {"tools-extension", "Browser extensions", "", "tools"},
      {"tools-editor-extension", "Editor extensions", "", "tools"},
      {"tools-bot", "Bots", "", "tools"},
      {"tools-cli", "CLI & automation", "", "tools"},
      {"shop", "E-commerce", "Shopify apps and themes, stores with Stripe.", ""},
      {"everyday", "Everyday coding", "Features, fixes, reviews and docs in an existing project.", ""},
  };
  return table;
}

int CategoryIndex(std::string_view id) {
  const auto& table = Categories();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == id) return static_cast<int>(i);
  }
  return static_cast<int>(table.size());
}

namespace {
const Category* CategoryRow(std::string_view id) {
  int i = CategoryIndex(id);
  const auto& table = Categories();
  return i < static_cast<int>(table.size()) ? &table[static_cast<size_t>(i)] : nullptr;
}
}  // namespace

Error validPlacement(std::string_view category, std::string_view subcategory) {
  if (category.empty() && subcategory.empty()) return {};
  if (category.empty()) return Invalid(Sprintf("subcategory %q without a category", subcategory));
  const Category* cat = CategoryRow(category);
  if (cat == nullptr || !cat->parent.empty()) return Invalid(Sprintf("category %q", category));
  if (subcategory.empty()) return {};
  const Category* sub = CategoryRow(subcategory);
  if (sub == nullptr || sub->parent != category) {
    return Invalid(Sprintf("subcategory %q is not in category %q", subcategory, category));
  }
  return {};
}

std::string KindOf(std::string_view category, std::string_view subcategory) {
  if (category == "everyday") return "existing-repo";
  if (subcategory.ends_with("-game-2d") || subcategory.ends_with("-game-3d")) return "games";
  if (subcategory == "web-site") return "websites";
  if (category == "saas" || subcategory == "web-app") return "web-apps";
  if (subcategory == "cross-app" || subcategory == "mobile-app" || subcategory == "native-app") return "apps";
  if (category == "api" || category == "ai" || category == "tools" || category == "shop") return std::string(category);
  return "";
}

}  // namespace keplo::templates
