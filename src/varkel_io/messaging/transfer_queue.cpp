// TransferQueueCounters: the accounting interface (see the header).
#include "varkel_io/messaging/transfer_queue.h"

TransferQueueCounters::~TransferQueueCounters() = default;
