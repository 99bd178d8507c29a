// The usage page calls.
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

Result<contract::Json> Core::GetUsageReport(contract::Text window) {
  Result<contract::Payload> report = usage_->Report(ctx_, window);
  if (!report) return Fail(mapErr(report.error()));
  return json::RawJson::Make(report->Json());
}

}  // namespace keplo::core
