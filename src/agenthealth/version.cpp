#include "agenthealth/version.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/process.h"

namespace keplo::agenthealth {

namespace {

// At least two dot-separated numbers, optionally "-" and a pre-release tag.
const RE2& versionPattern() {
  // One group around the pattern, so the match can be read out.
  static const RE2 re(R"((\d+(?:\.\d+)+(?:-[0-9A-Za-z][0-9A-Za-z.]*)?))");
  return re;
}

struct parsedVersion {
  std::vector<int64_t> nums;
  std::string pre;
};

// The numbers and tag of the first version text in s; none when there is no
// version text or a number does not fit a signed 64-bit integer.
std::optional<parsedVersion> parseVersion(std::string_view s) {
  std::string v = ParseVersion(s);
  if (v.empty()) return std::nullopt;
  parsedVersion out;
  std::string_view rest = v;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  while (true) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out.nums.push_back(n);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return out;
}

}  // namespace

std::string ParseVersion(std::string_view out) {
  re2::StringPiece match;
  if (!RE2::PartialMatch(re2::StringPiece(out.data(), out.size()), versionPattern(), &match)) return "";
  std::string v(match.data(), match.size());
  while (!v.empty() && v.back() == '.') v.pop_back();
  return v;
}

VersionStatus CompareVersion(std::string_view a, std::string_view b) {
  std::optional<parsedVersion> pa = parseVersion(a);
  std::optional<parsedVersion> pb = parseVersion(b);
  if (!pa || !pb) return std::string(kVersionUnknown);
  size_t n = std::max(pa->nums.size(), pb->nums.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa->nums.size() ? pa->nums[i] : 0;
    int64_t y = i < pb->nums.size() ? pb->nums[i] : 0;
    if (x > y) return std::string(kVersionNewerUntested);
    if (x < y) return std::string(kVersionOlderUnsupported);
  }
  if (pa->pre == pb->pre) return std::string(kVersionTested);
  if (!pb->pre.empty()) return std::string(kVersionNewerUntested);
  return std::string(kVersionOlderUnsupported);
}

VersionStatus ClassifyVersion(std::string_view version, std::string_view min, std::string_view tested) {
  VersionStatus s = CompareVersion(version, tested);
  if (s != kVersionOlderUnsupported) return s;
  if (!min.empty() && CompareVersion(version, min) == kVersionOlderUnsupported) {
    return std::string(kVersionOlderUnsupported);
  }
  return std::string(kVersionTested);
}

size_t LimitedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (buf_.size() < kCap) buf_.append(data.substr(0, kCap - buf_.size()));
  return data.size();
}

std::string LimitedBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

VersionRun RunVersion(const Context& ctx, const std::string& exe, const std::vector<std::string>& env,
                      Duration limit) {
  auto [run_ctx, cancel] = WithTimeout(ctx, limit);
  LimitedBuffer buf;
  Command cmd;
  cmd.args = {exe, "--version"};
  cmd.env = env;
  cmd.stderr_to_stdout = true;
  cmd.stdout_reader = [&buf](std::string_view chunk) {
    buf.Write(chunk);
    return true;
  };
  // Killed as a group at the limit, then at most 500 ms for the output.
  cmd.grace = Duration::zero();
  cmd.kill_wait = std::chrono::milliseconds(500);
  (void)RunCommand(run_ctx, cmd);
  bool ended = run_ctx.IsDone();
  cancel();
  if (ended) return {};
  return {.version = ParseVersion(buf.String()), .completed = true};
}

std::string VersionCache::get(const Context& ctx, const std::string& exe, const std::vector<std::string>& env,
                              Duration limit) {
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0) return "";
  int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  int64_t size = static_cast<int64_t>(st.st_size);
  {
    std::lock_guard lock(mu_);
    if (auto it = by_path_.find(exe); it != by_path_.end() && it->second.mtime_ns == mtime_ns &&
                                      it->second.size == size) {
      return it->second.version;
    }
  }
  VersionRun run = RunVersion(ctx, exe, env, limit);
  if (!run.completed) return "";
  std::lock_guard lock(mu_);
  by_path_[exe] = cachedVersion{.mtime_ns = mtime_ns, .size = size, .version = run.version};
  return run.version;
}

}  // namespace keplo::agenthealth
