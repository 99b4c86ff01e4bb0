// The helpers both sides of the item stream share, and the transfer-queue
// handle a transfer holds (the default queue unless a maker is installed).
#include "varkel_utils/transfer/internal/transfer_protocol.h"

#include <atomic>
#include <memory>
#include <string>

#include "platform/seam.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/transfer/transfer_queue_gate.h"

namespace {

// No manager: every request is granted at once, for all further files.
class DefaultTransferQueue : public TransferQueueGate {
public:
    bool RequestTransferQueueSlot(bool, int64_t, const char*, const char*, const char*, int, std::string&) override {
        return true;
    }
    bool pollForSlot(int, bool& pending, std::string&) override {
        // Cleared as well as returning true, so a caller that looks at the flag first does not go
        // on waiting for an answer.
        pending = false;
        return true;
    }
};

// The static is built on the first call, so a maker may be installed even while other files'
// globals are still being initialized.
Seam<TransferQueueGateMaker>& installed_maker() {
    static Seam<TransferQueueGateMaker> maker;
    return maker;
}

}  // namespace

// The maker is consulted only when a gate is made, so an upload already running keeps the gate it
// holds.
TransferQueueGateMaker set_transfer_queue_gate_maker(TransferQueueGateMaker maker) {
    return installed_maker().set(maker);
}

std::unique_ptr<TransferQueueGate> make_transfer_queue_gate(const std::string& contact) {
    // One read into a local, so the pointer tested is the pointer called even if another maker is
    // installed in between.
    const TransferQueueGateMaker maker = installed_maker().get();
    if (maker) {
        std::unique_ptr<TransferQueueGate> gate = maker(contact);
        // A maker that yields no handle falls through to the default queue, so the result is never
        // null.
        if (gate) return gate;
    }
    return std::make_unique<DefaultTransferQueue>();
}

namespace transfer_protocol {

void log_exit_point(const char* function, int point) { dprintf(D_FULLDEBUG, "%s: exiting at %d\n", function, point); }

const char* subsystem_name() { return get_mySubSystem()->getName(); }

std::string own_address(Stream* stream) {
    const char* text = stream ? stream->my_ip_str() : nullptr;
    return text ? text : "disconnected socket";
}

std::string peer_address(Stream* stream) {
    const char* text = stream && stream->type() == Stream::reli_sock ? stream->peer_ip_text() : nullptr;
    return text ? text : "disconnected socket";
}

std::string statistics_line(const char* direction, const compat_lodax::Lodax* job, int files, int64_t bytes,
                            double seconds, Stream* stream) {
    int cluster = -1;
    int proc = -1;
    if (job) {
        // A failed lookup puts -1 back whatever it left in the variable; a job with neither number
        // prints as -1.-1.
        if (!job->LookupIntValue("ClusterId", cluster)) cluster = -1;
        if (!job->LookupIntValue("ProcId", proc)) proc = -1;
    }
    const char* peer = stream ? stream->peer_text() : nullptr;
    std::string line;
    string_printf(line, "File Transfer %s: JobId: %d.%d files: %d bytes: %lld seconds: %.2f dest: %s %s\n", direction,
                  cluster, proc, files, static_cast<long long>(bytes), seconds, peer ? peer : "", "");
    return line;
}

// The choice holds for one item: with encryption initially off, an encrypted file turns it on and
// a plain file after it turns it off again. DoUpload calls this after the command has gone out, so
// each command travels in the previous item's state.
bool switch_item_crypto(Stream* stream, int command, bool initial) {
    switch (command) {
        case kEncryptedFile: return stream->switch_crypto(true);
        case kUnencryptedFile: return stream->switch_crypto(false);
        default: return stream->switch_crypto(initial);
    }
}

}  // namespace transfer_protocol
