// The codecs of the project search records.
#include "core/contract/search.h"

#include "json/record_codec.h"

namespace keplo::contract {

KEPLO_RECORD_CODEC(FileIndexStatus)
KEPLO_RECORD_CODEC(FileSearchRequest)
KEPLO_RECORD_CODEC(FileSearchHit)
KEPLO_RECORD_CODEC(FileSearchResult)
KEPLO_RECORD_CODEC(TextSearchRequest)
KEPLO_RECORD_CODEC(TextSearchHit)
KEPLO_RECORD_CODEC(TextSearchResult)

}  // namespace keplo::contract
