// The codecs of the template gallery's records.
#include "core/contract/templates.h"

#include "json/record_codec.h"

namespace keplo::contract {

KEPLO_RECORD_CODEC(TemplateRule)
KEPLO_RECORD_CODEC(TemplateSession)
KEPLO_RECORD_CODEC(TemplateTerminal)
KEPLO_RECORD_CODEC(TemplateLayout)
KEPLO_RECORD_CODEC(TemplateProject)
KEPLO_RECORD_CODEC(TemplateWorktree)
KEPLO_RECORD_CODEC(TemplateOption)
KEPLO_RECORD_CODEC(TemplateQuestion)
KEPLO_RECORD_CODEC(FenrowTemplate)
KEPLO_RECORD_CODEC(TemplateSummary)
KEPLO_RECORD_CODEC(TemplateCategoryView)
KEPLO_RECORD_CODEC(TemplateRendered)
KEPLO_RECORD_CODEC(SessionPick)
KEPLO_RECORD_CODEC(NewProject)
KEPLO_RECORD_CODEC(FlowApply)
KEPLO_RECORD_CODEC(ApplyParams)
KEPLO_RECORD_CODEC(TemplateFailure)
KEPLO_RECORD_CODEC(TemplateOfferWorkflow)
KEPLO_RECORD_CODEC(TemplateOffer)
KEPLO_RECORD_CODEC(OfferStarted)
KEPLO_RECORD_CODEC(TemplateApplied)

}  // namespace keplo::contract
