#include "pagezoom/pagezoom.h"

#include <cmath>

#include "windowshell/shell.h"

namespace keplo::pagezoom {

double Factor(int64_t ui_scale) { return ui_scale > 0 ? static_cast<double>(ui_scale) / 100.0 : 1.0; }

bool Set(windowshell::Window* ctx, double factor) {
  if (ctx == nullptr || std::isnan(factor) || factor < kMin || factor > kMax) return false;
  ctx->SetZoom(factor);
  return true;
}

}  // namespace keplo::pagezoom
