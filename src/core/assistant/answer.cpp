#include "core/assistant/answer.h"

#include <cerrno>
#include <vector>

#include "agents/oneshot.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/contract/errors.h"

namespace keplo::core::assistant {

namespace {


// Whether s ends in a complete, valid UTF-8 character (an empty text does).
bool endsInWholeChar(std::string_view s) {
  if (s.empty()) return true;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return true;
  const size_t n = s.size();
  const size_t stop = n >= 4 ? n - 4 : 0;
  size_t start = n;
  for (size_t i = n; i-- > stop;) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      start = i;
      break;
    }
  }
  if (start == n) return false;
  const auto lead = static_cast<unsigned char>(s[start]);
  size_t want = 0;
  uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    want = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    want = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    want = 4;
    cp = lead & 0x07;
  } else {
    return false;
  }
  if (n - start != want) return false;
  for (size_t i = start + 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  if (want == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
  if (want == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
  return true;
}

Error unavailableBecause(std::string detail, const Error& cause) {
  return contract::Coded(contract::code::kUnavailable, std::move(detail), cause);
}

}  // namespace

bool IsAssistantAgent(std::string_view agent) {
  for (std::string_view a : kAgents) {
    if (a == agent) return true;
  }
  return false;
}

Duration TaskTimeout(std::string_view task) {
  return task == kTaskFind ? std::chrono::seconds(120) : std::chrono::seconds(60);
}

std::string RequestKey(std::string_view dir, std::string_view task, std::string_view prompt,
                       const contract::AssistantSettings& s) {
  std::string key;
  for (std::string_view part : {task, std::string_view(s.agent), std::string_view(s.model),
                                std::string_view(s.effort), dir}) {
    key.append(part);
    key.push_back('\0');
  }
  key += Sha256Hex(prompt);
  return key;
}

std::string CleanAnswer(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  std::string t(TrimSpace(text));
  if (t.starts_with("```")) {
    const size_t nl = t.find('\n');
    t = nl == std::string::npos ? std::string() : t.substr(nl + 1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) t.pop_back();
    if (t.size() > 2 && t.ends_with("```")) t.resize(t.size() - 3);
  }
  t = std::string(TrimSpace(t));
  std::string out;
  out.reserve(t.size());
  size_t pos = 0;
  while (true) {
    const size_t nl = t.find('\n', pos);
    std::string_view line = std::string_view(t).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.append(line);
    if (nl == std::string::npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

std::string ClipBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  const size_t nl = text.substr(0, n).rfind('\n');
  if (nl != std::string_view::npos && nl > 0) return std::string(text.substr(0, nl + 1));
  std::string_view cut = text.substr(0, n);
  for (int i = 0; i < 4 && !endsInWholeChar(cut); ++i) cut.remove_suffix(1);
  return std::string(cut);
}

std::string_view SignInHint(std::string_view agent) {
  if (agent == "claude") return "run claude in a terminal and sign in with /login";
  if (agent == "codex") return "run codex login in a terminal";
  if (agent == "agy") return "run agy in a terminal and sign in";
  return "sign in to it in a terminal";
}

Error OneShotError(const Error& err, Duration timeout, const Pick& pick) {
  constexpr std::string_view lead = "the AI assistant did not answer: ";
  const std::string& name = pick.name;
  if (Is(err, agents::ErrOneShotTimeout)) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return unavailableBecause(
        Sprintf("%s%s did not answer within %d s (a first run can be slow); ask again", lead, name, secs), err);
  }
  if (Is(err, agents::ErrOneShotCancelled)) return unavailableBecause("the AI assistant's request was cancelled", err);
  if (Is(err, agents::ErrRateLimited)) {
    return unavailableBecause(Sprintf("%s%s hit its rate or usage limit; ask again later", lead, name), err);
  }
  if (Is(err, agents::ErrPrintTimeout)) {
    if (pick.settings.agent == "agy") {
      return unavailableBecause(
          "Antigravity CLI is still connecting its MCP servers. Try again, or pick another agent for the AI "
          "assistant.",
          err);
    }
    return unavailableBecause(
        Sprintf("%s%s stopped waiting for its own turn (print timeout); ask again", lead, name), err);
  }
  if (Is(err, agents::ErrNotSignedIn)) {
    return unavailableBecause(
        Sprintf("%s%s is not signed in: %s, then ask again", lead, name, SignInHint(pick.settings.agent)), err);
  }
  if (const auto* exit = As<agents::OneShotExitError>(err)) {
    return unavailableBecause(
        Sprintf("%s%s stopped with exit code %d before it answered; run it once in a terminal to see why", lead,
                name, exit->Code),
        err);
  }
  const int no = ErrnoOf(err);
  if (Is(err, agents::ErrBinaryNotFound) || no == ENOENT || no == EACCES || no == ENOEXEC || no == ENOTDIR) {
    return unavailableBecause(Sprintf("%s%s could not be started; check that it is installed", lead, name), err);
  }
  return unavailableBecause(Sprintf("%s%s could not run: %v", lead, name, err), err);
}

std::string Outcome(const Error& err) {
  if (!err) return "ok";
  if (Is(err, agents::ErrOneShotTimeout)) return "timeout";
  if (Is(err, agents::ErrRateLimited)) return "rate-limited";
  if (Is(err, agents::ErrNotSignedIn)) return "signed-out";
  if (Is(err, agents::ErrPrintTimeout)) return "print-timeout";
  if (const auto* exit = As<agents::OneShotExitError>(err)) return Sprintf("exit=%d", exit->Code);
  return "error";
}

}  // namespace keplo::core::assistant
