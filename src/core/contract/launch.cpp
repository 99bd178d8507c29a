// The codecs of the session-start records.
#include "core/contract/launch.h"

#include "json/record_codec.h"

namespace keplo::contract {

KEPLO_RECORD_CODEC(LaunchControls)
KEPLO_RECORD_CODEC(StartSessionRequest)
KEPLO_RECORD_CODEC(ModelOption)
KEPLO_RECORD_CODEC(ModelList)

}  // namespace keplo::contract
