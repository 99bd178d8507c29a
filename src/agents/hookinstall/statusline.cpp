#include "agents/hookinstall/statusline.h"

#include <vector>

#include "agents/hookinstall/quote.h"
#include "base/encoding.h"
#include "base/text.h"
#include "json/scan.h"
#include "json/writer.h"

namespace keplo::agents::hookinstall {

KEPLO_SENTINEL(ErrNotRelayCommand, "hookinstall: not a statusline relay command");
KEPLO_SENTINEL(ErrBadOriginal, "hookinstall: statusline relay: bad original value");

std::string encodeOriginal(std::string_view original) {
  return original.empty() ? std::string("-") : Base64Encode(original, Base64::kRawURL);
}

std::optional<std::map<std::string, std::string_view>> objectMembers(std::string_view text) {
  Result<std::vector<json::Member>> members = json::Members(text);
  if (!members) return std::nullopt;
  std::map<std::string, std::string_view> out;
  for (const json::Member& m : *members) {
    Result<std::string> key = json::Unquote(m.key.text);
    if (!key) return std::nullopt;
    out.insert_or_assign(std::move(*key), m.value.text);
  }
  return out;
}

std::string objectText(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

std::optional<std::pair<std::string, std::string_view>> splitRelayCommand(std::string_view command,
                                                                          bool powershell) {
  std::optional<std::string> exe = commandBinary(command);
  if (!exe) return std::nullopt;
  std::vector<std::string> forms;
  if (std::optional<std::string> portable = PortableCommand(*exe, {})) forms.push_back(std::move(*portable));
  forms.push_back(POSIXCommand(*exe, {}));
  if (powershell) forms.push_back("& " + QuotePowerShell(*exe));
  for (const std::string& form : forms) {
    if (command.size() > form.size() && command.starts_with(form) && command[form.size()] == ' ') {
      return std::pair{std::move(*exe), command.substr(form.size() + 1)};
    }
  }
  return std::nullopt;
}

std::string StatuslineValue(std::string_view exe, std::string_view agent, std::string_view goos,
                            std::string_view original) {
  std::map<std::string, std::string> members;
  if (!original.empty()) {
    if (auto m = objectMembers(original)) {
      for (const auto& [k, v] : *m) members.emplace(k, std::string(v));
    }
  }
  std::vector<std::string> words = {"statusline"};
  if (!agent.empty()) {
    words.emplace_back("--agent");
    words.emplace_back(agent);
  }
  words.emplace_back("--original");
  words.push_back(encodeOriginal(original));
  members["type"] = "\"command\"";
  members["command"] = json::QuoteString(ShellCommand(goos, exe, words));
  return objectText(members);
}

std::optional<Relay> UnwrapStatusline(const View& value, std::string_view agent) {
  if (!value.IsObject()) return std::nullopt;
  auto members = objectMembers(value.Raw());  // the last "command" counts, as when decoded
  if (!members) return std::nullopt;
  auto command = members->find("command");
  if (command == members->end() || !command->second.starts_with('"')) return std::nullopt;
  Result<std::string> text = json::Unquote(command->second);
  if (!text) return std::nullopt;
  auto split = splitRelayCommand(*text, true);
  if (!split) return std::nullopt;
  std::vector<std::string> words;
  for (std::string_view w : Fields(split->second)) words.emplace_back(w);
  Result<StatuslineArgs> args = ParseStatuslineArgs(words);
  if (!args || args->agent != agent) return std::nullopt;
  return Relay{.original = args->original.value_or(""), .exe = std::move(split->first)};
}

Result<StatuslineArgs> ParseStatuslineArgs(std::span<const std::string> words) {
  if (!words.empty() && words[0] == "statusline") words = words.subspan(1);
  StatuslineArgs out;
  if (words.size() == 4 && words[0] == "--agent") {
    out.agent = words[1];
    words = words.subspan(2);
  }
  if (words.size() != 2 || words[0] != "--original") return Fail(ErrNotRelayCommand);
  if (words[1] == "-") return out;
  Result<std::string> bytes = Base64Decode(words[1], Base64::kRawURL);
  if (!bytes || !json::Valid(*bytes)) return Fail(ErrBadOriginal);
  out.original = std::move(*bytes);
  return out;
}

}  // namespace keplo::agents::hookinstall
