#include "core/pageerr/errors.h"

#include "agenthealth/health.h"
#include "agents/agents.h"
#include "agents/hookinstall/installer.h"
#include "base/syserr.h"
#include "core/pageerr/shared.h"
#include "store/errors.h"

namespace keplo::core {

namespace {


std::string_view CodeFor(const Error& err) {
  namespace c = contract::code;
  const Error* not_found[] = {&store::ErrNotFound, &agents::ErrSessionFilesNotFound};
  for (const Error* e : not_found) {
    if (Is(err, *e)) return c::kNotFound;
  }
  if (IsNotExist(err)) return c::kNotFound;
  const Error* conflict[] = {&store::ErrDefaultFenrow, &store::ErrConstraint, &ports::ErrFileChanged,
                             &agents::hookinstall::ErrGaveUp};
  for (const Error* e : conflict) {
    if (Is(err, *e)) return c::kConflict;
  }
  const Error* invalid[] = {&store::ErrInvalid,      &ports::ErrHistoryInvalid,    &ports::ErrUsageInvalid,
                            &ports::ErrOutsideRoot,  &ports::ErrNotRegular,        &ports::ErrNotDir,
                            &ports::ErrContentTooLarge, &agents::ErrInvalidSessionID, &agents::ErrInvalidModelID};
  for (const Error* e : invalid) {
    if (Is(err, *e)) return c::kInvalidArgument;
  }
  if (Is(err, agents::ErrBinaryNotFound)) return c::kAgentNotInstalled;
  return c::kInternal;
}

// The codes whose "code: " prefix the page reads from an uncoded text.
constexpr std::string_view kKnownPrefixes[] = {
    contract::code::kInvalidArgument, contract::code::kNotFound,       contract::code::kConflict,
    contract::code::kAgentNotInstalled, contract::code::kNotImplemented, contract::code::kUnavailable,
    contract::code::kInternal,        contract::code::kAppTranslocated,
};

}  // namespace

static bool HasKnownPrefix(const std::string& text, std::string_view* code) {
  for (std::string_view known : kKnownPrefixes) {
    if (text.size() > known.size() + 1 && text.starts_with(known) && text[known.size()] == ':' &&
        text[known.size() + 1] == ' ') {
      if (code != nullptr) *code = known;
      return true;
    }
  }
  return false;
}

Error mapErr(const Error& err) {
  if (!err) return {};
  if (Error coded = contract::FindCoded(err)) return coded;
  if (const ports::HealthErrorInfo* h = As<ports::HealthErrorInfo>(err)) return apiError(h->Code, h->Detail, err);
  if (const agenthealth::ErrorInfo* h = As<agenthealth::ErrorInfo>(err)) return apiError(h->Code, h->Detail, err);
  std::string_view code = CodeFor(err);
  if (HasKnownPrefix(err.message(), nullptr)) return err;
  return apiError(code, err.message(), err);
}

std::string errCode(const Error& err) {
  if (!err) return {};
  Error mapped = mapErr(err);
  if (const contract::ApiError* a = As<contract::ApiError>(mapped); a != nullptr && contract::FindCoded(mapped)) {
    return a->code;
  }
  std::string_view code = contract::code::kInternal;
  HasKnownPrefix(mapped.message(), &code);
  return std::string(code);
}

}  // namespace keplo::core
