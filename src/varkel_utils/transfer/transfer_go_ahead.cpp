// The go-ahead exchange that precedes each item's payload and the
// acknowledgement records after the end of the list.
//
// The waiting side announces how long it will wait between records (its
// alive interval); the granting side takes a slot from its transfer queue
// and answers with pending records until the queue decides.  A peer's
// pending record may lengthen the wait, but never leave it unbounded: a
// time-out of 0 or less is taken as the alive interval.
#include <cstdint>
#include <memory>
#include <string>

#include "lodax/value.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

// A peer whose alive interval is shorter than this, after Stream::timeout_scale() is applied, is
// told to wait this long before the queue is asked.
constexpr int kGoAheadTimeout = 300;
constexpr int kMinAliveInterval = 300;
// Slack used at both ends: the waiting side adds it to its socket time-out and the granting side
// takes it off what it tells the queue. With an interval of 300 the socket waits 320 and the queue
// is given 280, so a record sent near the limit still arrives in time.
constexpr int kGoAheadSlop = 20;
constexpr int kQueuePollInterval = 5;

// These are values of "Result" on the wire, so both ends must agree on them. The receiver goes by
// sign: below 0 refuses, 0 keeps it waiting, above 0 grants. A 1 grants the current file, while 2
// also covers the files after it.
constexpr int kGoAheadRefused = -1;
constexpr int kGoAheadPending = 0;
constexpr int kGoAheadAlways = 2;

constexpr int kHoldAckMissingResult = 11;
constexpr int kHoldGoAheadMissingResult = 18;

// Passing a null pointer to a %s conversion is undefined, so a missing stream or missing text
// becomes a fixed string here.
const char* peer_text_of(Stream* stream) {
    const char* text = stream ? stream->peer_text() : nullptr;
    return text ? text : "(null)";
}

const char* peer_address_text(Stream* stream) {
    // The cast below is valid only for a reli_sock stream, so the type is tested first.
    if (stream && stream->type() == Stream::reli_sock) {
        const char* ip = static_cast<ReliSock*>(stream)->peer_ip_text();
        if (ip) return ip;
    }
    return "(disconnected socket)";
}

std::string record_long_form(const compat_lodax::Lodax& record) {
    std::string text;
    formatAd(text, record);
    return text;
}

}  // namespace

TransferQueueGate::~TransferQueueGate() = default;

int FileTransfer::goAheadAliveInterval() const {
    // The larger of the two values: a client time-out of 60 gives 300, one of 900 gives 900.
    return client_sock_timeout_ > kMinAliveInterval ? client_sock_timeout_ : kMinAliveInterval;
}

// Evaluates the configured expression against the job record to name the user a queue slot is
// requested for. No expression, no job, a parse failure or a result that is not a string all give
// an empty name, and the request goes ahead with that.
std::string FileTransfer::transferQueueUser() const {
    std::string expr_text;
    param_get_string(expr_text, "TRANSFER_QUEUE_USER_EXPR");
    if (expr_text.empty() || !job_) return "";
    lodax::ExprTree* expr = nullptr;
    if (ParseLodaxExpr(expr_text.c_str(), expr) != 0 || !expr) {
        delete expr;
        return "";
    }
    // From here the tree is freed on each return path, whatever the evaluation does.
    std::unique_ptr<lodax::ExprTree> owned(expr);
    lodax::Value value;
    std::string user;
    if (!evaluate_expr_in_records(owned.get(), job_.get(), nullptr, value) || !value.IsStringValue(user)) return "";
    return user;
}

// The granting half, whose peer runs DoReceiveTransferGoAhead. It reads the alive interval,
// requests a slot, then sends one record per poll until the queue grants or refuses. It returns
// true only on a grant that was also sent; any other end is saved through saveTransferInfo.
bool FileTransfer::ObtainAndSendTransferGoAhead(TransferQueueGate& queue, bool downloading, Stream* stream,
                                                int64_t sandbox_size, const char* full_fname, bool* go_ahead_always) {
    bool try_again = true;
    int hold_code = 0;
    int hold_subcode = 0;
    std::string error_desc;
    const char* fname = full_fname ? full_fname : "";
    const std::string queue_user = transferQueueUser();
    bool result = false;

    // The body is a lambda so that an early return still reaches the common failure handling below
    // it.
    [&] {
        int alive_interval = 0;
        // This read must come first, because the peer opens the exchange by sending its interval
        // and then turns to reading.
        stream->decode();
        if (!stream->code(alive_interval) || !stream->end_of_message()) {
            error_desc = "ObtainAndSendTransferGoAhead: failed on alive_interval before GoAhead";
            return;
        }

        int timeout = kGoAheadTimeout;
        const int multiplier = Stream::timeout_scale();
        // A scale below 1 leaves the time-out alone. With a scale of 2 it becomes 600, so a peer
        // announcing 300 is sent a pending record with "Timeout" 600.
        if (multiplier >= 1) timeout *= multiplier;
        compat_lodax::Lodax msg;
        if (alive_interval < timeout) {
            // Our wait can be longer than the peer would wait for a record:
            // tell it first.
            msg.AssignValue("Timeout", timeout);
            msg.AssignValue("Result", kGoAheadPending);
            stream->encode();
            if (!putLodax(stream, msg) || !stream->end_of_message()) {
                error_desc = "Failed to send GoAhead new timeout message.";
            }
            alive_interval = timeout;
        }

        int go_ahead = kGoAheadPending;
        // A request turned down at once skips the polling: the loop's first pass sends the
        // refusal, with the queue's error_desc as its reason.
        if (!queue.RequestTransferQueueSlot(downloading, sandbox_size, fname, job_id_text_.c_str(), queue_user.c_str(),
                                            alive_interval - kGoAheadSlop, error_desc)) {
            go_ahead = kGoAheadRefused;
        }

        for (;;) {
            if (go_ahead == kGoAheadPending) {
                // A false return from the poll has two meanings, told apart by this flag: still
                // set means undecided, cleared means refused. A granted slot is reported as 2, so
                // it covers the further files too.
                bool pending = true;
                if (queue.pollForSlot(kQueuePollInterval, pending, error_desc)) {
                    go_ahead = kGoAheadAlways;
                } else if (!pending) {
                    go_ahead = kGoAheadRefused;
                }
            }
            const char* prefix = go_ahead < 0 ? "NO " : go_ahead == kGoAheadPending ? "PENDING " : "";
            dprintf(go_ahead < 0 ? static_cast<int>(D_ALWAYS) : static_cast<int>(D_FULLDEBUG),
                    "Sending %sGoAhead for %s to %s %s%s.\n", prefix, peer_text_of(stream),
                    downloading ? "send" : "receive", fname,
                    go_ahead == kGoAheadAlways ? " and all further files" : "");

            stream->encode();
            // The record is reused from pass to pass, so this assignment replaces the pending
            // value of an earlier record.
            msg.AssignValue("Result", go_ahead);
            // The byte limit is sent only when this side receives the files, since it is the peer
            // that has to keep to it.
            if (downloading) msg.AssignValue("MaxTransferBytes", static_cast<long long>(max_download_bytes_));
            // Retry and hold details travel only with a refusal; the receiver fills in defaults
            // for those that are missing.
            if (go_ahead < 0) {
                msg.AssignValue("TryAgain", try_again);
                msg.AssignValue("HoldReasonCode", hold_code);
                msg.AssignValue("HoldReasonSubCode", hold_subcode);
                if (!error_desc.empty()) msg.AssignValue("HoldReason", error_desc.c_str());
            }
            if (!putLodax(stream, msg) || !stream->end_of_message()) {
                error_desc = "Failed to send GoAhead message.";
                try_again = true;
                return;
            }
            // A pending record has restarted the peer's wait, so the loop may poll again for as
            // long as the queue stays undecided.
            if (go_ahead != kGoAheadPending) break;
            updateTransferStatus(1);
        }

        // The flag is set but not cleared here, so the caller must give it its starting value.
        if (go_ahead == kGoAheadAlways && go_ahead_always) *go_ahead_always = true;
        result = go_ahead > 0;
    }();

    if (!result) {
        saveTransferInfo(false, try_again, hold_code, hold_subcode, error_desc.c_str());
        if (!error_desc.empty()) dprintf(D_ALWAYS, "%s\n", error_desc.c_str());
    }
    return result;
}

// Wraps DoReceiveTransferGoAhead with the socket time-out and the saving of a failure. The
// time-out is stretched to the alive interval plus the slop for the exchange.
bool FileTransfer::awaitPeerGoAhead(Stream* stream, const char* fname, bool downloading, bool* go_ahead_always,
                                    int64_t* peer_max_transfer_bytes) {
    bool try_again = true;
    int hold_code = 0;
    int hold_subcode = 0;
    std::string error_desc;
    const int alive_interval = goAheadAliveInterval();
    const int old_timeout = stream->timeout(alive_interval + kGoAheadSlop);
    const bool result = DoReceiveTransferGoAhead(stream, fname, downloading, go_ahead_always, peer_max_transfer_bytes,
                                                 try_again, hold_code, hold_subcode, error_desc, alive_interval);
    // Restored on success and failure alike, since pending records may have changed the time-out
    // several times during the exchange.
    stream->timeout(old_timeout);
    if (!result) {
        saveTransferInfo(false, try_again, hold_code, hold_subcode, error_desc.c_str());
        if (!error_desc.empty()) dprintf(D_ALWAYS, "%s\n", error_desc.c_str());
    }
    return result;
}

// The waiting half: sends the alive interval, then reads records until one has a non-zero
// "Result". The caller sets the starting values of try_again and the hold codes, because a failed
// send or read returns without touching them.
bool FileTransfer::DoReceiveTransferGoAhead(Stream* stream, const char* fname, bool downloading, bool* go_ahead_always,
                                            int64_t* peer_max_transfer_bytes, bool& try_again, int& hold_code,
                                            int& hold_subcode, std::string& error_desc, int alive_interval) {
    const char* name = fname ? fname : "";
    stream->encode();
    if (!stream->code(alive_interval) || !stream->end_of_message()) {
        error_desc = "DoReceiveTransferGoAhead: failed to send alive_interval";
        return false;
    }

    stream->decode();
    for (;;) {
        compat_lodax::Lodax msg;
        if (!getLodax(stream, msg) || !stream->end_of_message()) {
            string_printf(error_desc, "Failed to receive GoAhead message from %s.", peer_text_of(stream));
            return false;
        }
        int go_ahead = kGoAheadPending;
        // Without a "Result" the record cannot be acted on. It is treated as a lasting failure,
        // with try_again off and a hold code, unlike a lost connection, which leaves the caller's
        // retry setting.
        if (!msg.LookupIntValue("Result", go_ahead)) {
            string_printf(error_desc, "GoAhead message missing attribute: %s.  Full lodax: [\n%s]", "Result",
                          record_long_form(msg).c_str());
            try_again = false;
            hold_code = kHoldGoAheadMissingResult;
            hold_subcode = 1;
            return false;
        }
        long long max_bytes = 0;
        // Read before the pending test, so a pending record can already deliver the limit. If the
        // attribute is absent the caller's value stays as it was.
        if (peer_max_transfer_bytes && msg.LookupIntValue("MaxTransferBytes", max_bytes)) {
            *peer_max_transfer_bytes = max_bytes;
        }

        if (go_ahead == kGoAheadPending) {
            int new_timeout = -1;
            if (msg.LookupIntValue("Timeout", new_timeout)) {
                // A time-out of 0 or less would leave the wait unbounded.
                if (new_timeout <= 0) new_timeout = alive_interval;
                // Applies from the next read on: "Timeout" 600 makes it wait 600, while -5 with an
                // alive interval of 300 makes it wait 300.
                stream->timeout(new_timeout);
                dprintf(D_FULLDEBUG, "Peer specified different timeout for GoAhead protocol: %d (for %s)\n",
                        new_timeout, name);
            }
            dprintf(D_FULLDEBUG, "Still waiting for GoAhead for %s.\n", name);
            updateTransferStatus(1);
            continue;
        }

        // An answer without "TryAgain" counts as one that may be retried, and missing hold codes
        // become 0, so no value from before the exchange is left over.
        if (!msg.LookupBoolValue("TryAgain", try_again)) try_again = true;
        if (!msg.LookupIntValue("HoldReasonCode", hold_code)) hold_code = 0;
        if (!msg.LookupIntValue("HoldReasonSubCode", hold_subcode)) hold_subcode = 0;
        std::string reason;
        if (msg.LookupString("HoldReason", reason)) error_desc = reason;

        // Tested only after the details above are copied out, as the caller saves them with the
        // refusal.
        if (go_ahead < 0) return false;
        if (go_ahead == kGoAheadAlways && go_ahead_always) *go_ahead_always = true;
        dprintf(D_FULLDEBUG, "Received GoAhead from peer to %s %s%s.\n", downloading ? "receive" : "send", name,
                go_ahead_always && *go_ahead_always ? " and all further files" : "");
        return true;
    }
}

// Saves the outcome locally first, so it is kept even if the peer takes no acknowledgement or the
// send fails.
void FileTransfer::SendTransferAck(Stream* stream, bool success, bool try_again, int hold_code, int hold_subcode,
                                   const char* hold_reason) {
    saveTransferInfo(success, try_again, hold_code, hold_subcode, hold_reason);
    if (!peer_sends_transfer_ack_) {
        dprintf(D_FULLDEBUG, "SendTransferAck: skipping transfer ack, because peer does not support it.\n");
        return;
    }
    compat_lodax::Lodax ack;
    // Three outcomes in one number: 0 for success, 1 for a failure worth retrying, -1 for a
    // lasting one. receiveTransferAck decodes it by the same rule.
    ack.AssignValue("Result", success ? 0 : try_again ? 1 : -1);
    if (!success) {
        ack.AssignValue("HoldReasonCode", hold_code);
        ack.AssignValue("HoldReasonSubCode", hold_subcode);
        if (hold_reason) ack.AssignValue("HoldReason", hold_reason);
    }
    stream->encode();
    if (!putLodax(stream, ack) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "Failed to send download %s to %s.\n", success ? "acknowledgment" : "failure report",
                peer_address_text(stream));
    }
}

// Reads the record SendTransferAck writes and turns it back into the separate outcome values.
void FileTransfer::receiveTransferAck(Stream* stream, bool& success, bool& try_again, int& hold_code, int& hold_subcode,
                                      std::string& error_desc) {
    if (!peer_sends_transfer_ack_) {
        // With no acknowledgement to come, reading would wait for a record that is not sent.
        // Success is assumed and the other outputs keep the caller's values.
        success = true;
        return;
    }
    compat_lodax::Lodax ack;
    stream->decode();
    if (!getLodax(stream, ack) || !stream->end_of_message()) {
        dprintf(D_FULLDEBUG, "Failed to receive download acknowledgment from %s.\n", peer_address_text(stream));
        // A lost acknowledgement leaves the outcome unknown, so it counts as a failure that may be
        // retried.
        success = false;
        try_again = true;
        return;
    }
    int result = -1;
    if (!ack.LookupIntValue("Result", result)) {
        dprintf(D_ALWAYS, "Download acknowledgment missing attribute: %s.  Full lodax: [\n%s]\n", "Result",
                record_long_form(ack).c_str());
        success = false;
        try_again = false;
        hold_code = kHoldAckMissingResult;
        hold_subcode = 0;
        string_printf(error_desc, "Download acknowledgment missing attribute: %s", "Result");
        return;
    }
    // The reverse of the sender's encoding: 0 gives success, 1 gives failure with retry, -1 gives
    // failure without.
    success = result == 0;
    try_again = result > 0;
    if (!ack.LookupIntValue("HoldReasonCode", hold_code)) hold_code = 0;
    if (!ack.LookupIntValue("HoldReasonSubCode", hold_subcode)) hold_subcode = 0;
    std::string reason;
    if (ack.LookupString("HoldReason", reason)) error_desc = reason;
}
