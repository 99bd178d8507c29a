// The fenrow's instructions file, its applied copies and the page calls that
// read and write it (see service.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/logtoken.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/fenrows/service.h"
#include "store/errors.h"

namespace keplo::core::fenrows {

namespace {

namespace icode = contract::code;

// The most the page may write into instructions.md.
constexpr size_t kMaxInstructionsWrite = 65536;
// Instructions and applied copies are read one byte past the write limit, so
// an over-long hand-made file shows as such.
constexpr size_t kMaxInstructionsBytes = kMaxInstructionsWrite + 1;
// The length of the hash prefix that names an applied copy.
constexpr size_t kCopyNameDigits = 16;

Error instructionsError(std::string_view c, std::string detail) { return contract::Coded(c, std::move(detail)); }

}  // namespace

std::string hashText(std::string_view text) { return Sha256Hex(text); }

Error writeAtomic(std::string_view file, std::string_view data) {
  const std::string folder = path::Dir(file);
  if (Result<std::vector<std::string>> made = MkdirAll(folder, 0700); !made) return made.error();
  std::string tmp = path::Join(folder, ".instructions-XXXXXX.tmp");
  const int raw = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (raw < 0) return PathError("open", tmp, errno);
  UniqueFd fd(raw);
  auto fail = [&](Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // 0600 whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) return fail(PathError("chmod", tmp, errno));
  if (Error err = WriteAll(fd.get(), data)) return fail(PathError("write", tmp, ErrnoOf(err)));
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(PathError("close", tmp, errno));
  const std::string target(file);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(PathError("rename", tmp, errno));
  return {};
}

Result<std::string> Service::instructionsPath(std::string_view id) const {
  Result<std::string> folder = dir(id);
  if (!folder) return Fail(folder.error());
  return path::Join(*folder, "instructions.md");
}

std::string Service::appliedPath(std::string_view id, std::string_view hash) const {
  if (hash.size() < kCopyNameDigits) return "";
  Result<std::string> folder = dir(id);
  if (!folder) return "";
  return path::Join(*folder, "applied", std::string(hash.substr(0, kCopyNameDigits)) + ".md");
}

std::optional<std::string> Service::appliedInstructions(std::string_view id, std::string_view hash) const {
  const std::string file = appliedPath(id, hash);
  if (file.empty()) return std::nullopt;
  Result<std::string> text = ReadFileBounded(file, kMaxInstructionsBytes);
  if (!text || hashText(*text) != hash) return std::nullopt;
  return std::move(*text);
}

Result<std::string> Service::noteCopy(std::string_view id, std::string_view text) const {
  if (id.empty()) return std::string();
  const std::string hash = hashText(text);
  const std::string file = appliedPath(id, hash);
  if (file.empty()) return Fail(dir(id).error());
  // A copy is reused only when its content still hashes to its name: a
  // damaged or replaced file is written again before an agent is handed it.
  Result<std::string> have = ReadFileBounded(file, text.size() + 1);
  if (have && *have == text) return file;
  if (Error err = writeAtomic(file, text)) {
    return Fail(instructionsError(icode::kInternal, Sprintf("copy instructions: %v", err)));
  }
  return file;
}

Result<AppliedCopy> Service::instructionsFor(std::string_view id) const {
  if (id.empty()) return AppliedCopy{};
  Result<std::string> text = instructions(id);
  if (!text) return Fail(text.error());
  if (TrimSpace(*text).empty()) return AppliedCopy{};
  Result<std::string> file = noteCopy(id, *text);
  if (!file) return Fail(file.error());
  std::string hash = hashText(*text);
  return AppliedCopy{.text = std::move(*text), .hash = std::move(hash), .path = std::move(*file)};
}

std::vector<std::string> Service::fenrowSessions(const Context& ctx, std::string_view id) {
  std::vector<std::string> out;
  Result<std::vector<store::FenrowItem>> members = n_.store->Items.ListByFenrow(ctx, id);
  if (!members) return out;
  for (const store::FenrowItem& m : *members) {
    if (m.Type == store::kItemSession && !m.Archived()) out.push_back(m.ID);
  }
  return out;
}

Result<std::string> Service::GetFenrowInstructions(std::string fenrowId) {
  if (Result<store::Fenrow> f = n_.store->Fenrows.Get(n_.ctx, fenrowId); !f) return Fail(n_.pageError(f.error()));
  return instructions(fenrowId);
}

Result<void> Service::SetFenrowInstructions(std::string fenrowId, std::string text) {
  if (Result<store::Fenrow> f = n_.store->Fenrows.Get(n_.ctx, fenrowId); !f) return Fail(n_.pageError(f.error()));
  if (text.size() > kMaxInstructionsWrite) {
    return Fail(instructionsError(icode::kInvalidArgument,
                                  Sprintf("instructions longer than %d bytes", kMaxInstructionsWrite)));
  }
  if (!ValidUTF8(text)) return Fail(instructionsError(icode::kInvalidArgument, "instructions are not UTF-8"));
  Result<std::string> file = instructionsPath(fenrowId);
  if (!file) return Fail(file.error());
  if (!TrimSpace(text).empty()) {
    if (Error err = writeAtomic(*file, text)) {
      return Fail(instructionsError(icode::kInternal, Sprintf("write instructions: %v", err)));
    }
  } else if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
    Error err = PathError("remove", *file, errno);
    return Fail(instructionsError(icode::kInternal, Sprintf("remove instructions: %v", err)));
  }
  refresh(n_.ctx);
  n_.syncChanged("rules");
  for (const std::string& id : fenrowSessions(n_.ctx, fenrowId)) emitSession(n_.ctx, id);
  return {};
}

}  // namespace keplo::core::fenrows
