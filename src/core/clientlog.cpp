// The page's log lines (LogClient): checked, limited and cleaned here, then
// written to the application log as "ui: <level> <area>: <message>".
#include "core/clientlog.h"

#include "base/format.h"
#include "base/logtoken.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/value.h"

namespace keplo::core {

clientLogLimit::verdict clientLogLimit::allow(Time now) {
  std::lock_guard lock(mu_);
  verdict v;
  if (start_.IsZero() || now.Sub(start_) >= kWindow) {
    v.suppressed = suppressed_;
    suppressed_ = 0;
    allowed_ = 0;
    start_ = now;
  }
  if (allowed_ < kLines) {
    allowed_++;
    v.allowed = true;
  } else {
    suppressed_++;
  }
  return v;
}

std::string cleanClientMessage(std::string_view text) {
  constexpr size_t kMaxChars = 300;
  std::string out;
  out.reserve(std::min(text.size(), kMaxChars * 4));
  for (size_t n = 0; n < kMaxChars && !text.empty(); n++) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.width);
    char32_t r = d.rune;
    if (r == kRuneError && d.width == 1) {
      out.push_back('?');
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      out.push_back(' ');
    } else {
      AppendRune(out, r);
    }
  }
  return out;
}

Error checkClientLine(std::string_view level, std::string_view area) {
  if (level != "info" && level != "warn" && level != "error") {
    return apiError(contract::code::kInvalidArgument, Sprintf("log level %q", logToken(level)));
  }
  bool ok = !area.empty() && area.size() <= 32;
  for (char c : area) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
  if (!ok) return apiError(contract::code::kInvalidArgument, Sprintf("log area %q", logToken(area)));
  return {};
}

Result<void> Core::LogClient(contract::Json line) {
  Result<json::Value> v = json::Parse(line.text());
  if (!v || !v->is_object()) {
    return Fail(apiError(contract::code::kInvalidArgument, "log line: not an object"));
  }
  auto text = [&](const char* key) -> std::string {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string level = text("level");
  const std::string area = text("area");
  if (Error err = checkClientLine(level, area)) return Fail(err);
  clientLogLimit::verdict verdict = clientLog_.allow(clock_->Now());
  if (verdict.suppressed > 0) logf("ui: suppressed %d", verdict.suppressed);
  if (verdict.allowed) logf("ui: %s %s: %s", level, area, cleanClientMessage(text("message")));
  return {};
}

}  // namespace keplo::core
