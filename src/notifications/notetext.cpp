#include "notifications/notetext.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace keplo::notifications {

namespace {

struct noteRule {
  const char* en;
  const char* enOne;  // "" when none
  const char* cs;     // "" when the rule has forms
  // Czech plural forms in CLDR order: one, few, many, other (none: all null).
  std::array<const char*, 4> csForms;
  bool ui;  // the page shows this text and translates it itself
  std::vector<std::pair<const char*, const char*>> pat;  // own placeholder patterns
  bool manual;  // never matched by pattern; only the code-review form uses it
};

// The rules in their fixed order: the first that matches wins.
// clang-format off
const std::vector<noteRule>& rules() {
  static const std::vector<noteRule> r = {
    {"Needs your approval", "", "Čeká na vaše schválení", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 1
    {"Has a question for you", "", "Má pro vás otázku", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 2
    {"Needs you to open a link", "", "Čeká, až otevřete odkaz", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 3
    {"Asks whether to trust the folder", "", "Ptá se, zda složce důvěřovat", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 4
    {"Has a plan for you to review", "", "Má pro vás plán ke kontrole", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 5
    {"Wants to run a command", "", "Chce spustit příkaz", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 6
    {"Wants to edit a file", "", "Chce upravit soubor", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 7
    {"Wants to use {tool}", "", "Chce použít {tool}", {nullptr, nullptr, nullptr, nullptr}, true, {{"tool", "[\\w.:-]+"}}, false},  // 8
    {"Ended with an error", "", "Skončilo chybou", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 9
    {"Ended with exit code {code}", "", "Skončilo s návratovým kódem {code}", {nullptr, nullptr, nullptr, nullptr}, true, {{"code", "-?\\d+"}}, false},  // 10
    {"The turn failed", "", "Tah selhal", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 11
    {"The context is full", "", "Kontext je plný", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 12
    {"Needs you to sign in", "", "Čeká na vaše přihlášení", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 13
    {"Finished its turn", "", "Tah dokončen", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 14
    {"Context {percent} % full", "", "Kontext je zaplněn z {percent} %", {nullptr, nullptr, nullptr, nullptr}, true, {{"percent", "\\d+"}}, false},  // 15
    {"Compact it or start fresh from the Context tab.", "", "Optimalizujte kontext, nebo začněte znovu na kartě Kontext.", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 16
    {"Compacts soon", "", "Brzy se optimalizuje", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 17
    {"≈ {count} turns left", "≈ {count} turn left", "", {"zbývá ≈ {count} tah", "zbývají ≈ {count} tahy", "zbývá ≈ {count} tahu", "zbývá ≈ {count} tahů"}, true, {}, false},  // 18
    {"Two sessions edited the same file", "", "Dvě konverzace upravily tentýž soubor", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 19
    {"With {sessions} · {count} files", "With {sessions} · {count} file", "", {"Spolu s {sessions} · {count} soubor", "Spolu s {sessions} · {count} soubory", "Spolu s {sessions} · {count} souboru", "Spolu s {sessions} · {count} souborů"}, true, {}, false},  // 20
    {"{names} and {count} more", "", "{names}, další: {count}", {nullptr, nullptr, nullptr, nullptr}, true, {{"count", "\\d+"}}, false},  // 21
    {"another session", "", "jiná konverzace", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 22
    {"{label} limit at {percent} %", "", "{label}: dosaženo {percent} %", {nullptr, nullptr, nullptr, nullptr}, true, {{"percent", "\\d+"}}, false},  // 23
    {"5-hour session", "", "Limit 5hodinového okna", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 24
    {"5-hour", "", "Limit 5hodinového okna", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 25
    {"Weekly", "", "Týdenní limit", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 26
    {"Daily", "", "Denní limit", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 27
    {"Spend limit", "", "Limit útraty", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 28
    {"Weekly ({name})", "", "Týdenní limit ({name})", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 29
    {"5-hour ({name})", "", "Limit 5hodinového okna ({name})", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 30
    {"Resets in {days} d {hours} h", "", "Obnoví se za {days} d {hours} h", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 31
    {"Resets in {hours} h {minutes} min", "", "Obnoví se za {hours} h {minutes} min", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 32
    {"Resets in {minutes} min", "", "Obnoví se za {minutes} min", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 33
    {"You used {percent} % of your monthly team token budget", "", "Využili jste {percent} % měsíčního týmového rozpočtu tokenů", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 34
    {"{used} of {budget} tokens this month. Nothing is blocked.", "", "Tento měsíc {used} z {budget} tokenů. Nic se neblokuje.", {nullptr, nullptr, nullptr, nullptr}, true, {{"used", "[\\d.]+[kM]?"}, {"budget", "[\\d.]+[kM]?"}}, false},  // 35
    {"{name} handed off a Claude Code session to you", "", "{name} vám předává konverzaci Claude Code", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 36
    {"Missed at {time}", "", "Zmeškáno {time}", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 37
    {"Scheduled start failed", "", "Plánované spuštění selhalo", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 38
    {"It did not start while Keplo was closed, asleep or paused. Start now or reschedule.", "", "Nespustilo se, když byla aplikace Keplo zavřená, uspaná nebo pozastavená. Spusťte to hned, nebo změňte čas.", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 39
    {"Started {title} in {fenrow} by schedule", "", "Podle plánu spuštěno: {title} v fenrowu {fenrow}", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 40
    {"After the previous task", "", "Po předchozím úkolu", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 41
    {"When a slot is free", "", "Když je volné místo", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 42
    {"After the plan limit resets", "", "Po obnovení limitu plánu", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 43
    {"By hand", "", "Ručně", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 44
    {"At {time}", "", "V {time}", {nullptr, nullptr, nullptr, nullptr}, true, {{"time", "\\d{1,2}:\\d{2}"}}, false},  // 45
    {"Ready for review", "", "Připraveno ke kontrole", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 46
    {"Task failed", "", "Úkol selhal", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 47
    {"Workflow needs you", "", "Workflow čeká na vás", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 48
    {"{step} needs you", "", "{step} čeká na vás", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 49
    {"Workflow finished", "", "Workflow dokončeno", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 50
    {"Workflow failed", "", "Workflow selhalo", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 51
    {"Workflow stopped", "", "Workflow zastaveno", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 52
    {"Code review failed", "", "Revize kódu selhala", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 53
    {"Code review ready · {findings}{worst}", "", "Revize kódu je hotová · {findings}{worst}", {nullptr, nullptr, nullptr, nullptr}, true, {}, true},  // 54
    {"{count} findings", "{count} finding", "", {"{count} nález", "{count} nálezy", "{count} nálezu", "{count} nálezů"}, true, {}, true},  // 55
    {"{count} blockers", "{count} blocker", "", {"{count} blokující", "{count} blokující", "{count} blokujícího", "{count} blokujících"}, true, {}, true},  // 56
    {"{n} major", "", "{n} závažných", {nullptr, nullptr, nullptr, nullptr}, true, {}, true},  // 57
    {"A session is asleep", "", "Konverzace spí", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 58
    {"{count} sessions are asleep", "{count} session is asleep", "", {"{count} konverzace spí", "{count} konverzace spí", "{count} konverzace spí", "{count} konverzací spí"}, true, {}, false},  // 59
    {"Idle for {minutes} min with nothing running. A message or Wake brings it back.", "", "Nečinná {minutes} min, nic v ní neběželo. Zpráva nebo Probudit ji vrátí zpět.", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 60
    {"Memory was low and nothing was running in it. A message or Wake brings it back.", "", "Docházela paměť a nic v ní neběželo. Zpráva nebo Probudit ji vrátí zpět.", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 61
    {"Context", "", "Kontext", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 62
    {"Conflict", "", "Konflikt", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 63
    {"Error", "", "Chyba", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 64
    {"Plan limit", "", "Limit plánu", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 65
    {"Workflow", "", "Workflow", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 66
    {"Task", "", "Úkol", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 67
    {"Code review", "", "Revize kódu", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 68
    {"Asleep", "", "Spí", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 69
    {"Finished", "", "Hotovo", {nullptr, nullptr, nullptr, nullptr}, true, {}, false},  // 70
    {"Needs your input", "", "Čeká na vaši odpověď", {nullptr, nullptr, nullptr, nullptr}, false, {}, false},  // 71
    {"Plan ready", "", "Plán je hotový", {nullptr, nullptr, nullptr, nullptr}, false, {}, false},  // 72
    {"Plan ready: {target}", "", "Plán je hotový: {target}", {nullptr, nullptr, nullptr, nullptr}, false, {}, false},  // 73
    {"Wants to run: {target}", "", "Chce spustit: {target}", {nullptr, nullptr, nullptr, nullptr}, false, {}, false},  // 74
    {"Wants to edit {target}{counts}", "", "Chce upravit {target}{counts}", {nullptr, nullptr, nullptr, nullptr}, false, {{"target", ".+?"}, {"counts", " \\(\\+\\d+ −\\d+\\)|"}}, false},  // 75
  };
  return r;
}
// clang-format on

// Placeholders that match numbers unless a rule says otherwise; the others
// match ".+".
const char* defaultPattern(std::string_view name) {
  if (name == "count" || name == "n" || name == "percent" || name == "minutes" || name == "hours" || name == "days") {
    return "\\d+";
  }
  if (name == "code") return "-?\\d+";
  return nullptr;
}

const RE2& placeholderRE() {
  static const RE2 re("\\{(\\w+)\\}");
  return re;
}

struct compiledRule {
  const noteRule* rule;
  std::vector<std::unique_ptr<RE2>> res;  // enOne's pattern first, then en's
};

std::unique_ptr<RE2> regexpOf(std::string_view tmpl, const noteRule& rule) {
  std::string out = "(?s)^";
  re2::StringPiece in(tmpl.data(), tmpl.size());
  const char* done = tmpl.data();
  std::string name;
  while (RE2::FindAndConsume(&in, placeholderRE(), &name)) {
    const char* start = in.data() - name.size() - 2;
    out += RE2::QuoteMeta(re2::StringPiece(done, static_cast<size_t>(start - done)));
    const char* pattern = nullptr;
    for (const auto& [n, p] : rule.pat) {
      if (name == n) pattern = p;
    }
    if (pattern == nullptr) pattern = defaultPattern(name);
    if (pattern == nullptr) pattern = ".+";
    out += "(?P<" + name + ">" + pattern + ")";
    done = in.data();
  }
  out += RE2::QuoteMeta(re2::StringPiece(done, static_cast<size_t>(tmpl.data() + tmpl.size() - done)));
  out += "$";
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<RE2>(out, o);
}

const std::vector<compiledRule>& compiled() {
  static std::once_flag once;
  static std::vector<compiledRule> list;
  std::call_once(once, [] {
    for (const noteRule& r : rules()) {
      if (r.manual) continue;
      compiledRule c{.rule = &r, .res = {}};
      if (*r.enOne != '\0') c.res.push_back(regexpOf(r.enOne, r));
      c.res.push_back(regexpOf(r.en, r));
      list.push_back(std::move(c));
    }
  });
  return list;
}

// A count as a whole decimal number; anything else counts as 0.
int64_t parseCount(std::string_view s) {
  int64_t n = 0;
  const char* b = s.data();
  if (!s.empty() && s.front() == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || b == s.data() + s.size()) return 0;
  return n;
}

// Czech plural category without "many": 1 one, 2-4 few, else other.
const char* formFor(const noteRule& r, int64_t n) {
  if (n == 1) return r.csForms[0];
  if (n >= 2 && n <= 4) return r.csForms[1];
  return r.csForms[3];
}

const noteRule* ruleByEn(std::string_view en) {
  for (const noteRule& r : rules()) {
    if (en == r.en) return &r;
  }
  return nullptr;
}

}  // namespace

std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  re2::StringPiece in(tmpl.data(), tmpl.size());
  const char* done = tmpl.data();
  std::string name;
  while (RE2::FindAndConsume(&in, placeholderRE(), &name)) {
    const char* start = in.data() - name.size() - 2;
    out.append(done, static_cast<size_t>(start - done));
    if (auto it = values.find(name); it != values.end()) {
      out += it->second;
    } else {
      out.append(start, static_cast<size_t>(in.data() - start));
    }
    done = in.data();
  }
  out.append(done, static_cast<size_t>(tmpl.data() + tmpl.size() - done));
  return out;
}

std::string pluralCs(std::string_view tmpl, int64_t n) {
  for (const noteRule& r : rules()) {
    if (tmpl == r.en && r.csForms[0] != nullptr) return fillTemplate(formFor(r, n), {{"count", std::to_string(n)}});
  }
  return std::to_string(n);
}

std::pair<std::string, bool> reviewReadyCs(std::string_view text) {
  static const RE2 form("(?s)^Code review ready · (\\d+) findings?(?: \\((.+)\\))?$");
  static const RE2 blockers("(?s)^(\\d+) blockers?$");
  static const RE2 major("(?s)^(\\d+) major$");
  std::string count, rest;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), form, &count, &rest)) return {"", false};
  std::string findings = pluralCs("{count} findings", parseCount(count));
  std::string worst;
  if (!rest.empty()) {
    std::string pieces;
    size_t pos = 0;
    for (;;) {
      size_t cut = rest.find(", ", pos);
      std::string piece = rest.substr(pos, cut == std::string::npos ? std::string::npos : cut - pos);
      std::string n;
      if (RE2::FullMatch(piece, blockers, &n)) {
        piece = pluralCs("{count} blockers", parseCount(n));
      } else if (RE2::FullMatch(piece, major, &n)) {
        piece = fillTemplate(ruleByEn("{n} major")->cs, {{"n", n}});
      }
      if (!pieces.empty()) pieces += ", ";
      pieces += piece;
      if (cut == std::string::npos) break;
      pos = cut + 2;
    }
    worst = " (" + pieces + ")";
  }
  return {fillTemplate(ruleByEn("Code review ready · {findings}{worst}")->cs,
                       {{"findings", findings}, {"worst", worst}}),
          true};
}

std::string noteTextCs(std::string_view text) {
  if (auto [cs, ok] = reviewReadyCs(text); ok) return cs;
  const re2::StringPiece in(text.data(), text.size());
  for (const compiledRule& c : compiled()) {
    for (const std::unique_ptr<RE2>& re : c.res) {
      if (!re->ok()) continue;
      const int n = re->NumberOfCapturingGroups();
      std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
      if (!re->Match(in, 0, in.size(), RE2::ANCHOR_BOTH, groups.data(), n + 1)) continue;
      std::map<std::string, std::string, std::less<>> values;
      for (const auto& [name, index] : re->NamedCapturingGroups()) {
        std::string v(groups[static_cast<size_t>(index)].data() ? groups[static_cast<size_t>(index)] : "");
        if (name == "label" || name == "sessions") v = noteTextCs(v);
        values[name] = std::move(v);
      }
      const noteRule& r = *c.rule;
      const char* tmpl = r.cs;
      if (r.csForms[0] != nullptr) {
        auto it = values.find("count");
        tmpl = formFor(r, it == values.end() ? 0 : parseCount(it->second));
      }
      return fillTemplate(tmpl, values);
    }
  }
  return std::string(text);
}

}  // namespace keplo::notifications
