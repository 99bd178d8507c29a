// Image attachments and the clipboard's files as the hub answers the page.
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/attachments/attachments.h"
#include "core/contract/app.h"
#include "core/core.h"
#include "core/helpers.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "store/errors.h"
#include "store/store.h"

namespace keplo::core {

Result<contract::Json> Core::SaveAttachment(contract::Text ownerId, contract::Text name, contract::Text mimeType,
                                            contract::Text dataB64) {
  const std::string owner(TrimSpace(ownerId));
  if (owner.empty()) return Fail(apiError(contract::code::kInvalidArgument, "id is empty"));
  Result<attachments::Decoded> img = attachments::DecodeImage(mimeType, dataB64);
  if (!img) return Fail(img.error());
  // The owner is a tile of this hub or a stored session.
  if (!tileByID(owner)) {
    Result<store::Session> s = st_->Sessions.Get(ctx_, owner);
    if (!s) {
      if (!Is(s.error(), store::ErrNotFound)) return Fail(mapErr(s.error()));
      return Fail(apiError(contract::code::kNotFound, Sprintf("no session or tile %q", owner)));
    }
  }
  const std::string folder = path::Join(root_, "attachments", attachments::SafeAttachmentDir(owner));
  Result<attachments::Saved> saved =
      attachments::SaveAttachmentFile(folder, img->bytes, attachments::ExtensionOf(img->mime), clock_->Now());
  if (!saved) return Fail(saved.error());
  contract::Attachment out{.path = saved->path,
                           .name = attachments::DisplayName(name, saved->name),
                           .mime = img->mime,
                           .bytes = static_cast<int64_t>(img->bytes.size())};
  return json::RawJson::Make(json::ToJson(out));
}

Result<contract::Texts> Core::ClipboardFiles() {
  contract::Texts out;
  if (opts_.ClipboardFiles) {
    for (std::string& p : opts_.ClipboardFiles()) out.push_back(std::move(p));
  }
  return out;
}

void Core::runAttachmentRetention(const Context& ctx) {
  const std::string folder = path::Join(root_, "attachments");
  auto prune = [&] {
    attachments::Pruned p = attachments::PruneAttachments(folder, clock_->Now());
    if (p.err) logf("core: attachments retention: %v", p.err);
    if (p.removed > 0) logf("core: attachments retention removed %d files", p.removed);
  };
  // The first prune waits its turn at the start gate; the daily ones do not
  // hold a gate slot.
  bool ran = false;
  start_.run(ctx, "attachments", 4, [&] {
    prune();
    ran = true;
  });
  if (!ran) return;
  while (!wclock_->Sleep(ctx, attachments::kPruneEvery)) prune();
}

}  // namespace keplo::core
