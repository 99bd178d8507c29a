// The codecs of the project file records.
#include "core/contract/files.h"

#include "json/record_codec.h"

namespace keplo::contract {

KEPLO_RECORD_CODEC(FileEntry)
KEPLO_RECORD_CODEC(FileContent)
KEPLO_RECORD_CODEC(FileChanged)

}  // namespace keplo::contract
