#include "base/error.h"

namespace keplo {

KEPLO_SENTINEL(ErrCanceled, "context canceled");
KEPLO_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded");

const std::string& Error::Fixed::message() const noexcept {
  const std::string* made = made_.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  // Two first callers may both make one; the loser's copy is freed, the
  // winner's lives as long as the program.
  auto* mine = new std::string(text_);
  if (made_.compare_exchange_strong(made, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return *mine;
  delete mine;
  return *made;
}

Error Error::New(std::string message) { return Wrap(std::move(message), {}); }

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->causes = std::move(causes);
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::message() const noexcept {
  static const std::string empty;
  if (rep_) return rep_->message;
  return fixed_ != nullptr ? fixed_->message() : empty;
}

std::span<const Error> Error::causes() const noexcept {
  if (!rep_) return {};
  return rep_->causes;
}

const void* Error::payload(std::type_index type) const noexcept {
  if (!rep_ || !rep_->payload || rep_->payload_type != type) return nullptr;
  return rep_->payload.get();
}

bool Is(const Error& err, const Error& target) {
  if (err == target) return true;
  if (!err) return false;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(std::span<const Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::Wrap(std::move(text), std::move(kept));
}

namespace fmtdetail {

Error MakeErrorf(std::string_view format, std::span<Arg> args) {
  std::vector<Error> wrapped;
  std::string text = Format(
      format, args, [](void* state, const Error& e) { static_cast<std::vector<Error>*>(state)->push_back(e); },
      &wrapped);
  return Error::Wrap(std::move(text), std::move(wrapped));
}

}  // namespace fmtdetail
}  // namespace keplo
