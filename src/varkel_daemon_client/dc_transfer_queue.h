// The transfer-queue client: before a file transfer moves a job's files it
// asks the job-queue daemon's transfer-queue manager for a slot (command
// TRANSFER_QUEUE_REQUEST), waits for the grant, keeps the connection open
// while the transfer runs, sends the manager periodic i/o reports on it and
// closes it when done.  TransferQueueContactInfo says how to reach the
// manager and which directions are limited at all (an unlimited direction
// needs no slot).
//
// Invariants:
// - the connection exists only between a request and its release; while a
//   slot is held the manager sends nothing, so a readable connection means
//   it went bad;
// - a failure or refusal is kept as the failure reason until released;
// - contact text that does not parse fails every request with its parse
//   error (the text is the pool's, not this program's: it never ends the
//   process).
#ifndef VARKEL_DAEMON_CLIENT_DC_TRANSFER_QUEUE_H
#define VARKEL_DAEMON_CLIENT_DC_TRANSFER_QUEUE_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "varkel_daemon_client/daemon.h"
#include "varkel_io/messaging/transfer_queue.h"
#include "varkel_utils/transfer/transfer_queue_gate.h"

class ReliSock;

class TransferQueueContactInfo {
public:
    // No address, both directions unlimited.
    TransferQueueContactInfo() = default;
    // The address must be given.
    TransferQueueContactInfo(const char* address, bool unlimited_uploads, bool unlimited_downloads);
    // Parses "limit=upload,download;addr=<contact>"; see parseError.
    explicit TransferQueueContactInfo(const char* text);
    TransferQueueContactInfo(const TransferQueueContactInfo&) = default;
    TransferQueueContactInfo& operator=(const TransferQueueContactInfo&) = default;

    // False (and no text) when both directions are unlimited.
    bool toText(std::string& out) const;
    const char* address() const { return has_address_ ? address_.c_str() : nullptr; }
    bool uploadsUnlimited() const { return m_uploads_unlimited; }
    bool downloadsUnlimited() const { return m_downloads_unlimited; }
    // Why the text form did not parse; empty when it did.
    const std::string& parseError() const { return parse_error_; }

private:
    bool parse(const char* text);

    std::string address_;
    bool has_address_ = false;
    bool m_uploads_unlimited = true;
    bool m_downloads_unlimited = true;
    std::string parse_error_;
};

class DCTransferQueue : public Daemon, public TransferQueueCounters, public TransferQueueGate {
public:
    explicit DCTransferQueue(const TransferQueueContactInfo& contact);
    // A copy of the handle with both directions limited.
    explicit DCTransferQueue(const Daemon& daemon);
    ~DCTransferQueue() override;

    bool isUnlimited(bool downloading) const { return downloading ? m_downloads_unlimited : m_uploads_unlimited; }

    // Sends the request (or reuses a held slot, or needs none); the answer
    // comes through pollForSlot.
    bool RequestTransferQueueSlot(bool downloading, int64_t sandbox_size, const char* fname, const char* jobid,
                                  const char* queue_user, int timeout, std::string& error) override;
    // True to go ahead; false with `pending` while the answer is still out
    // (the request stays open), or with the reason in `error`.
    bool pollForSlot(int timeout, bool& pending, std::string& error) override;
    // The granted slot's connection is still healthy.
    bool checkSlot();
    void releaseSlot();
    void sendIoReport(time_t now, bool disconnect) override;

private:
    bool failWith(const std::string& text, std::string& error);
    // Waits until the connection is readable, at most until `deadline`
    // (seconds); false on time-out.
    bool waitReadable(time_t deadline);

    bool m_uploads_unlimited = false;
    bool m_downloads_unlimited = false;
    std::string contact_error_;
    std::unique_ptr<ReliSock> m_xfer_sock;
    std::string m_xfer_file;
    std::string m_xfer_job;
    bool m_xfer_downloading = false;
    bool m_xfer_request_pending = false;
    bool m_xfer_granted = false;
    std::string m_xfer_failure_reason;
    int64_t m_report_last_sec = 0;
    int32_t m_report_last_usec = 0;
};

// Makes file transfers of this process take their transfer-queue handle
// from this client (a DCTransferQueue on the object's contact text); a
// daemon that serves transfers calls it once at its start.
void install_transfer_queue_gate_maker();

#endif
