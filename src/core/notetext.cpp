// The hub's side of notification texts: the page's language decides.
#include "core/core.h"
#include "notifications/notetext.h"

namespace keplo::core {

std::string Core::noteText(std::string_view text) const {
  if (uiLang_.get() == "cs") return notifications::noteTextCs(text);
  return std::string(text);
}

}  // namespace keplo::core
