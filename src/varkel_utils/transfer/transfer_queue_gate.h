// TransferQueueGate: a transfer queue as the go-ahead exchange of a file
// transfer sees it, a request for a slot and polls for the answer.  The
// daemon clients' transfer-queue handle (DCTransferQueue) fills it in; this
// layer cannot reach it directly.
#ifndef VARKEL_UTILS_TRANSFER_TRANSFER_QUEUE_GATE_H
#define VARKEL_UTILS_TRANSFER_TRANSFER_QUEUE_GATE_H

#include <cstdint>
#include <memory>
#include <string>

class TransferQueueGate {
public:
    virtual ~TransferQueueGate();
    // Sends the request (or needs none); false when refused, with the reason
    // in `error`.  The answer comes through pollForSlot.
    virtual bool RequestTransferQueueSlot(bool downloading, int64_t sandbox_size, const char* fname, const char* jobid,
                                          const char* queue_user, int timeout, std::string& error) = 0;
    // True to go ahead; false with `pending` while the answer is still out,
    // or with the reason in `error`.
    virtual bool pollForSlot(int timeout, bool& pending, std::string& error) = 0;
};

// Makes the queue handle one transfer holds for its whole call, from the
// object's transfer-queue contact text; the slot is given back when the
// handle is destroyed.  The daemon clients install theirs; without one a
// transfer uses the default queue (no manager, both directions unlimited),
// which grants at once and for all further files.
using TransferQueueGateMaker = std::unique_ptr<TransferQueueGate> (*)(const std::string& contact);
// Installs the maker (null: the default queue); answers the one it replaces.
TransferQueueGateMaker set_transfer_queue_gate_maker(TransferQueueGateMaker maker);
std::unique_ptr<TransferQueueGate> make_transfer_queue_gate(const std::string& contact);

#endif
