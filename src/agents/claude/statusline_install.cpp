#include "agents/claude/statusline_install.h"

#include <charconv>
#include <map>
#include <vector>

#include "agents/claude/adapter.h"
#include "agents/claude/install.h"
#include "agents/hookinstall/quote.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "json/scan.h"
#include "json/writer.h"

namespace keplo::agents::claude {

KEPLO_SENTINEL(ErrNotRelayCommand, "claude: not a statusline relay command");
KEPLO_SENTINEL(ErrBadOriginal, "claude: statusline relay: bad original value");

namespace {

constexpr size_t kMaxSettings = 16 << 20;

// The raw value of key in a JSON object, or nothing.
std::optional<std::string_view> Member(std::string_view object, std::string_view key) {
  std::optional<std::map<std::string, std::string_view>> m = hookinstall::objectMembers(object);
  if (!m) return std::nullopt;
  auto it = m->find(std::string(key));
  if (it == m->end()) return std::nullopt;
  return it->second;
}

// The value of a raw JSON number, or nothing for any other value.
std::optional<double> Number(std::string_view raw) {
  if (raw.empty() || !(raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'))) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

// The value of a raw JSON string, or nothing.
std::optional<std::string> String(std::string_view raw) {
  if (raw.empty() || raw[0] != '"') return std::nullopt;
  Result<std::string> s = json::Unquote(raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The refreshInterval of a status-line value (JSON text) when it is a number.
std::optional<double> RefreshInterval(std::string_view value) {
  std::optional<std::string_view> raw = Member(value, "refreshInterval");
  if (!raw) return std::nullopt;
  return Number(*raw);
}

bool InRange(std::optional<double> v) { return v && *v >= 1 && *v <= 300; }

}  // namespace

std::string statuslineCommand(std::string_view exe, std::string_view encoded) {
  std::vector<std::string> args = {"statusline", "--original", std::string(encoded)};
  if (std::optional<std::string> portable = hookinstall::PortableCommand(exe, args)) return *portable;
  return hookinstall::POSIXCommand(exe, args);
}

std::string statuslineValue(std::string_view exe, std::string_view original) {
  std::map<std::string, std::string> members;
  if (!original.empty()) {
    if (auto m = hookinstall::objectMembers(original)) {
      for (auto& [k, v] : *m) members.emplace(k, std::string(v));
    }
  }
  members["type"] = "\"command\"";
  members["command"] = json::QuoteString(statuslineCommand(exe, hookinstall::encodeOriginal(original)));
  auto refresh = members.find("refreshInterval");
  if (refresh == members.end() || !InRange(Number(refresh->second))) members["refreshInterval"] = "300";
  return hookinstall::objectText(members);
}

std::optional<Relay> unwrapStatusline(std::string_view value) {
  std::optional<std::string_view> raw = Member(value, "command");
  if (!raw) return std::nullopt;
  std::optional<std::string> command = String(*raw);
  if (!command) return std::nullopt;
  auto split = hookinstall::splitRelayCommand(*command, false);
  if (!split) return std::nullopt;
  std::vector<std::string> words;
  for (std::string_view w : Fields(split->second)) words.emplace_back(w);
  Result<std::optional<std::string>> original = ParseStatuslineArgs(words);
  if (!original) return std::nullopt;
  return Relay{.original = original->value_or(""), .exe = std::move(split->first)};
}

Result<std::optional<std::string>> ParseStatuslineArgs(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "statusline") args = args.subspan(1);
  if (args.size() != 2 || args[0] != "--original") return Fail(ErrNotRelayCommand);
  if (args[1] == "-") return std::optional<std::string>();
  Result<std::string> bytes = Base64Decode(args[1], Base64::kRawURL);
  if (!bytes || !json::Valid(*bytes)) return Fail(ErrBadOriginal);
  return std::optional<std::string>(std::move(*bytes));
}

std::string OriginalStatuslineCommand(std::string_view original) {
  if (original.empty()) return "";
  std::optional<std::map<std::string, std::string_view>> m = hookinstall::objectMembers(original);
  if (!m) return "";
  if (auto type = m->find("type"); type != m->end() && type->second != "null") {
    std::optional<std::string> t = String(type->second);
    if (!t || *t != "command") return "";
  }
  auto command = m->find("command");
  if (command == m->end()) return "";
  return String(command->second).value_or("");
}

bool oldDefault(std::string_view value, double refresh) {
  if (refresh != 60) return false;
  std::optional<Relay> relay = unwrapStatusline(value);
  if (!relay) return false;
  if (relay->original.empty()) return true;
  std::optional<double> own = RefreshInterval(relay->original);
  return !(own && *own == 60);
}

Result<InstallReport> upgradeStatusline(HookInstaller& inst, std::string_view exe) {
  Result<HookStatus> st = inst.Status();
  if (!st) return Fail(st.error());
  if (st->State != kHookInstalled || st->BinPath != exe) return InstallReport{};
  Result<std::string> content = ReadFileBounded(st->ConfigPath, kMaxSettings);
  if (!content) return Fail(content.error());
  if (std::optional<std::string_view> value = Member(*content, kStatuslineKey)) {
    std::optional<double> refresh = RefreshInterval(*value);
    if (InRange(refresh) && !oldDefault(*value, *refresh)) return InstallReport{.ConfigPath = st->ConfigPath};
  }
  return inst.Install(exe);
}

hookinstall::KeySpec statuslineSpec() {
  return hookinstall::KeySpec{
      .Name = std::string(kStatuslineRecord),
      .Path = settingsPath,
      .Key = std::string(kStatuslineKey),
      .Value = [](std::string_view exe, std::string_view original) -> Result<std::string> {
        return statuslineValue(exe, original);
      },
      .Unwrap = [](const hookinstall::View& value) { return unwrapStatusline(value.Raw()); },
      .Siblings = {std::string(kID)},
  };
}

std::shared_ptr<HookInstaller> Adapter::Statusline() const {
  return hookinstall::NewKey(statuslineSpec(), HookOptions);
}

Result<InstallReport> UpgradeStatusline(const hookinstall::Options& o, std::string_view exe) {
  hookinstall::KeyInstaller inst(statuslineSpec(), o);
  return upgradeStatusline(inst, exe);
}

}  // namespace keplo::agents::claude
