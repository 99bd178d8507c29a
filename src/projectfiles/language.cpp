// Language detection for the editor: whole file names, extensions, then the
// interpreter of a "#!" first line.
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "projectfiles/files.h"

namespace keplo::projectfiles {

namespace {

using langTable = std::unordered_map<std::string_view, std::string_view>;

const langTable& languageByFileName() {
  static const langTable t = {
      {"dockerfile", "dockerfile"}, {"containerfile", "dockerfile"}, {"gemfile", "ruby"},
      {"rakefile", "ruby"},         {"podfile", "ruby"},             {"vagrantfile", "ruby"},
      {"cargo.lock", "toml"},       {"poetry.lock", "toml"},         {"pipfile", "toml"},
      {".bashrc", "shell"},         {".bash_profile", "shell"},      {".zshrc", "shell"},
      {".zprofile", "shell"},       {".profile", "shell"},           {".env", "shell"},
  };
  return t;
}

const langTable& languageByExt() {
  static const langTable t = {
      {".ts", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"}, {".tsx", "tsx"},
      {".js", "javascript"}, {".mjs", "javascript"}, {".cjs", "javascript"}, {".jsx", "jsx"},
      {".go", "go"},         {".php", "php"},        {".phtml", "php"},      {".py", "python"},
      {".pyi", "python"},    {".pyw", "python"},     {".rs", "rust"},        {".java", "java"},
      {".c", "cpp"},         {".h", "cpp"},          {".cc", "cpp"},         {".cpp", "cpp"},
      {".cxx", "cpp"},       {".hh", "cpp"},         {".hpp", "cpp"},        {".hxx", "cpp"},
      {".ino", "cpp"},       {".cs", "csharp"},      {".rb", "ruby"},        {".rake", "ruby"},
      {".gemspec", "ruby"},  {".swift", "swift"},    {".kt", "kotlin"},      {".kts", "kotlin"},
      {".json", "json"},     {".jsonc", "json"},     {".json5", "json"},     {".yaml", "yaml"},
      {".yml", "yaml"},      {".toml", "toml"},      {".md", "markdown"},    {".markdown", "markdown"},
      {".mdx", "markdown"},  {".html", "html"},      {".htm", "html"},       {".xhtml", "html"},
      {".css", "css"},       {".scss", "scss"},      {".sql", "sql"},        {".sh", "shell"},
      {".bash", "shell"},    {".zsh", "shell"},      {".ksh", "shell"},      {".dockerfile", "dockerfile"},
      {".xml", "xml"},       {".svg", "xml"},        {".xsd", "xml"},        {".xsl", "xml"},
      {".xslt", "xml"},      {".plist", "xml"},      {".csproj", "xml"},     {".fsproj", "xml"},
      {".vbproj", "xml"},    {".props", "xml"},
  };
  return t;
}

const langTable& languageByInterpreter() {
  static const langTable t = {
      {"sh", "shell"},       {"bash", "shell"},         {"zsh", "shell"},         {"dash", "shell"},
      {"ksh", "shell"},      {"python", "python"},      {"node", "javascript"},   {"nodejs", "javascript"},
      {"bun", "javascript"}, {"deno", "typescript"},    {"ts-node", "typescript"}, {"tsx", "typescript"},
      {"ruby", "ruby"},      {"php", "php"},
  };
  return t;
}

std::string_view lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

bool langSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && langSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !langSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view progName(std::string_view field) {
  size_t slash = field.rfind('/');
  return slash == std::string_view::npos ? field : field.substr(slash + 1);
}

std::string_view shebangLanguage(std::string_view content) {
  if (content.size() < 2 || !content.starts_with("#!")) return {};
  std::string_view line = content.substr(2);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return {};
  std::string_view prog = progName(f[0]);
  if (prog == "env") {
    prog = {};
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i].starts_with("-") || f[i].find('=') != std::string_view::npos) continue;
      prog = progName(f[i]);
      break;
    }
    if (prog.empty()) return {};
  }
  while (!prog.empty() && (prog.back() == '.' || (prog.back() >= '0' && prog.back() <= '9'))) prog.remove_suffix(1);
  auto it = languageByInterpreter().find(prog);
  return it == languageByInterpreter().end() ? std::string_view() : it->second;
}

}  // namespace

std::string DetectLanguage(std::string_view p, std::optional<std::string_view> content) {
  const std::string name = ToLowerASCII(lastElement(p));
  if (auto it = languageByFileName().find(name); it != languageByFileName().end()) return std::string(it->second);
  if (name.starts_with("dockerfile.") || name.starts_with("containerfile.")) return "dockerfile";
  if (size_t dot = name.rfind('.'); dot != std::string::npos) {
    if (auto it = languageByExt().find(std::string_view(name).substr(dot)); it != languageByExt().end()) {
      return std::string(it->second);
    }
  }
  if (content) {
    if (std::string_view l = shebangLanguage(*content); !l.empty()) return std::string(l);
  }
  return "plaintext";
}

}  // namespace keplo::projectfiles
