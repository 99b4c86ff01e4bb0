// TransferQueueGate: a transfer queue as the go-ahead exchange of a file
// transfer sees it, a request for a slot and polls for the answer.  The
// daemon clients' transfer-queue handle (DCTransferQueue) fills it in; this
// layer cannot reach it directly.
#ifndef VARKEL_UTILS_TRANSFER_TRANSFER_QUEUE_GATE_H
#define VARKEL_UTILS_TRANSFER_TRANSFER_QUEUE_GATE_H

#include <cstdint>
#include <string>

class TransferQueueGate {
public:
    virtual ~TransferQueueGate();
    // Sends the request (or needs none); false when refused, with the reason
    // in `error`.  The answer comes through pollForSlot.
    virtual bool RequestTransferQueueSlot(bool downloading, int64_t sandbox_size, const char* fname,
                                          const char* jobid, const char* queue_user, int timeout,
                                          std::string& error) = 0;
    // True to go ahead; false with `pending` while the answer is still out,
    // or with the reason in `error`.
    virtual bool pollForSlot(int timeout, bool& pending, std::string& error) = 0;
};

#endif
