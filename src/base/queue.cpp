#include "base/queue.h"

namespace keplo {

KEPLO_SENTINEL(ErrQueueClosed, "queue: closed");

}  // namespace keplo
