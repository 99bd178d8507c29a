// Diff comments in the hub: the comment service's neighbours and the page's
// comment calls. Every error is already a coded page error.
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"

namespace keplo::core {

namespace {

template <class T>
Result<contract::Json> commentJson(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return json::RawJson::Make(json::ToJson(*r));
}

}  // namespace

reviews::Neighbours Core::reviewNeighbours() {
  return reviews::Neighbours{
      .log = opts_.Log,
      .comments = &st_->DiffComments,
      .session = [this](const Context& ctx, std::string_view id) { return st_->Sessions.Get(ctx, id); },
      .latestDiff = [this](const Context& ctx, std::string_view id) { return sessions_->LatestDiff(ctx, id, false); },
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
  };
}

Result<contract::Json> Core::ListDiffComments(contract::Text sessionId) {
  return commentJson(comments_->ListDiffComments(ctx_, sessionId));
}

Result<contract::Json> Core::SaveDiffComment(contract::Json input) {
  Result<reviews::DiffCommentInput> in = json::FromJson<reviews::DiffCommentInput>(input.text());
  if (!in) return Fail(apiError("invalid_argument", Sprintf("the comment input is not valid: %v", in.error())));
  return commentJson(comments_->SaveDiffComment(ctx_, *in));
}

Result<void> Core::DeleteDiffComment(contract::Text commentId) {
  if (Error err = comments_->DeleteDiffComment(ctx_, commentId)) return Fail(err);
  return {};
}

Result<contract::Json> Core::ResolveDiffComment(contract::Text commentId, contract::Flag resolved) {
  return commentJson(comments_->ResolveDiffComment(ctx_, commentId, resolved));
}

Result<contract::Json> Core::SetDiffCommentState(contract::Text commentId, contract::Text state) {
  return commentJson(comments_->SetDiffCommentState(ctx_, commentId, state));
}

}  // namespace keplo::core
