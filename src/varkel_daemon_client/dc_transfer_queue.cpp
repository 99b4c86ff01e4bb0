// The transfer-queue client: contact text, slot requests, polls, health
// checks, release and the i/o reports (see dc_transfer_queue.h).
#include "varkel_daemon_client/dc_transfer_queue.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/clock_seam.h"
#include "varkel_daemon_client/internal/null_text.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/tables/command_numbers.h"
#include "varkel_utils/tables/command_table.h"

// ---------------------------------------------------------------- contact info

TransferQueueContactInfo::TransferQueueContactInfo(const char* address, bool unlimited_uploads,
                                                   bool unlimited_downloads)
    : m_uploads_unlimited(unlimited_uploads), m_downloads_unlimited(unlimited_downloads) {
    VARKEL_ASSERT_AS(address, "addr");
    address_ = address;
    has_address_ = true;
}

TransferQueueContactInfo::TransferQueueContactInfo(const char* text) {
    // Parsing starts from the member defaults, which leave both directions unlimited, so a text
    // that names no limit, or a null or empty one, parses and leaves the client needing no slot.
    if (parse(text)) return;
    // Nothing of a text that did not parse is trusted: every direction needs
    // a slot, and asking for one reports the parse error.
    dprintf(D_ALWAYS, "%s\n", parse_error_.c_str());
    // parse writes into the members as it goes, so a failure can come after some were set:
    // "addr=x;limit=foo" has stored the address by the time "foo" is refused. The reset wipes such
    // leftovers. parse_error_ is kept, because DCTransferQueue copies it and fails each request
    // for a slot with it.
    address_.clear();
    has_address_ = false;
    m_uploads_unlimited = m_downloads_unlimited = false;
}

// Walks the text field by field, each being key=value up to the next ';' or the end. In
// "limit=upload,download;addr=<h>" the first round finds '=' at 5 and ';' at 21, takes the 15
// characters between them as the value and goes on at 22. A trailing ';' is accepted, since the
// loop then stops at the end of the text. Only the first '=' of a field splits it, so an address
// may contain more of them.
bool TransferQueueContactInfo::parse(const char* text) {
    const std::string all = text ? text : "";
    size_t at = 0;
    while (at < all.size()) {
        const size_t eq = all.find('=', at);
        const size_t semi = all.find(';', at);
        // A ';' that comes before the next '=' means that the current field has no '=' of its own.
        // Without this test the key would run across the ';' into the following field.
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            parse_error_ = "Invalid transfer queue contact info: " + all.substr(at);
            return false;
        }
        const std::string key = all.substr(at, eq - at);
        const size_t end = semi == std::string::npos ? all.size() : semi;
        const std::string value = all.substr(eq + 1, end - eq - 1);
        if (key == "limit") {
            size_t from = 0;
            // The <= makes the loop run once even for an empty value, so "limit=" is refused as an
            // unexpected value instead of passing as no limit. It also refuses an empty item after
            // a trailing comma, as in "limit=upload,".
            while (from <= value.size()) {
                size_t comma = value.find(',', from);
                if (comma == std::string::npos) comma = value.size();
                const std::string item = value.substr(from, comma - from);
                if (item == "upload") {
                    m_uploads_unlimited = false;
                } else if (item == "download") {
                    m_downloads_unlimited = false;
                } else {
                    parse_error_ = "Unexpected value " + key + "=" + item;
                    return false;
                }
                from = comma + 1;
            }
        } else if (key == "addr") {
            address_ = value;
            has_address_ = true;
        } else {
            parse_error_ = "unexpected TransferQueueContactInfo: " + key;
            return false;
        }
        at = end + 1;
    }
    return true;
}

// Writes the form that parse reads back. The comma goes out only when "upload" came before it:
// limited downloads alone give "limit=download", both give "limit=upload,download". The address
// must contain no ';', because parse ends the field there.
bool TransferQueueContactInfo::toText(std::string& out) const {
    if (m_uploads_unlimited && m_downloads_unlimited) return false;
    out = "limit=";
    if (!m_uploads_unlimited) out += "upload";
    if (!m_downloads_unlimited) out += m_uploads_unlimited ? "download" : ",download";
    out += ";addr=";
    out += address_;
    return true;
}

// ---------------------------------------------------------------- the client

DCTransferQueue::DCTransferQueue(const TransferQueueContactInfo& contact)
    : Daemon(DAEMON_TOVRIN, contact.address(), nullptr),
      m_uploads_unlimited(contact.uploadsUnlimited()),
      m_downloads_unlimited(contact.downloadsUnlimited()),
      contact_error_(contact.parseError()) {}

DCTransferQueue::DCTransferQueue(const Daemon& daemon) : Daemon(daemon) {}

// Sends the final i/o report, if reports are on, and closes the connection, so an owner that
// simply drops the object still gives the slot back.
DCTransferQueue::~DCTransferQueue() { releaseSlot(); }

// The single exit for failures: it logs the text, keeps it for later pollForSlot calls, hands it
// to the caller and returns false so that callers can return its result directly.
bool DCTransferQueue::failWith(const std::string& text, std::string& error) {
    dprintf(D_ALWAYS, "%s\n", text.c_str());
    m_xfer_failure_reason = text;
    error = text;
    return false;
}

bool DCTransferQueue::RequestTransferQueueSlot(bool downloading, int64_t sandbox_size, const char* fname,
                                               const char* jobid, const char* queue_user, int timeout,
                                               std::string& error) {
    VARKEL_ASSERT_AS(fname, "fname");
    VARKEL_ASSERT_AS(jobid, "jobid");
    // The direction, file and job are recorded even when no slot is needed, because pollForSlot
    // looks at m_xfer_downloading to decide that it may answer true at once.
    if (isUnlimited(downloading)) {
        m_xfer_downloading = downloading;
        m_xfer_file = fname;
        m_xfer_job = jobid;
        return true;
    }
    if (!contact_error_.empty()) return failWith(contact_error_, error);
    // If the held connection has gone bad, this withdraws the grant but leaves the socket in
    // place. The branch below then still returns true, and the next pollForSlot reports the
    // failure with the reason stored here.
    checkSlot();
    if (m_xfer_sock) {
        // The slot already held serves the further files of the transfer.
        VARKEL_ASSERT_AS(m_xfer_downloading == downloading, "m_xfer_downloading == downloading");
        m_xfer_file = fname;
        m_xfer_job = jobid;
        return true;
    }
    const time_t started = static_cast<time_t>(clock_services().now());
    auto sock = std::make_unique<ReliSock>();
    ErrorStack errors;
    if (!checkAddr() || !connectSocket(sock.get(), timeout, &errors, false)) {
        // When checkAddr fails, the connect is skipped and the error stack may still be empty. The
        // daemon handle's own error text is then added, so that the message says why.
        if (errors.isEmpty() && error_.get()) errors.pushEntry("TARNEL", 6001, error_.get());
        std::string text;
        string_printf(text, "Failed to connect to transfer queue manager for job %s (%s): %s.", jobid, fname,
                      errors.joinedText().c_str());
        return failWith(text, error);
    }
    // Connecting and starting the command share one time budget. With a timeout of 20 and 5
    // seconds spent connecting, 15 remain; after 25 seconds the result would be -5 and is raised
    // to 1. A timeout of 0 is passed on unchanged.
    if (timeout) {
        const time_t spent = static_cast<time_t>(clock_services().now()) - started;
        timeout = std::max(1, timeout - static_cast<int>(spent));
    }
    if (is_debug_level_wanted(D_COMMAND)) {
        dprintf(D_COMMAND, "DCTransferQueue::RequestTransferQueueSlot(%s,...) making connection to %s\n",
                command_name(TRANSFER_QUEUE_REQUEST), or_null(addr()));
    }
    if (!startCommand(TRANSFER_QUEUE_REQUEST, sock.get(), timeout, &errors)) {
        std::string text;
        string_printf(text, "Failed to initiate transfer queue request for job %s (%s): %s.", jobid, fname,
                      errors.joinedText().c_str());
        return failWith(text, error);
    }
    m_xfer_downloading = downloading;
    m_xfer_file = fname;
    m_xfer_job = jobid;
    compat_lodax::Lodax request;
    request.AssignValue("Downloading", downloading);
    request.AssignValue("FileName", fname);
    request.AssignValue("JobId", jobid);
    request.AssignValue("User", queue_user ? queue_user : "");
    request.AssignValue("SandboxSize", static_cast<long long>(sandbox_size));
    sock->encode();
    if (!putLodax(sock.get(), request) || !sock->end_of_message()) {
        std::string text;
        string_printf(text, "Failed to write transfer request to %s for job %s (initial file %s).",
                      or_null(sock->peer_text()), jobid, fname);
        return failWith(text, error);
    }
    sock->decode();
    // The socket becomes a member only after the whole request went out. On the earlier failures
    // the local pointer closes it, and a later request connects afresh. Setting the pending flag
    // together with it keeps the rule that a pending request has a socket, which pollForSlot and
    // waitReadable rely on.
    m_xfer_sock = std::move(sock);
    m_xfer_request_pending = true;
    return true;
}

// Needs a non-null m_xfer_sock. The time left is worked out anew in each round, so interrupted
// waits do not extend the total. A deadline equal to the current second gives a wait of 0, a
// single look without blocking.
bool DCTransferQueue::waitReadable(time_t deadline) {
    const int fd = m_xfer_sock->get_file_desc();
    for (;;) {
        const time_t left = deadline - static_cast<time_t>(clock_services().now());
        if (left < 0) return false;
        Selector selector;
        selector.add_fd(fd, Selector::IO_READ);
        selector.set_wait(left);
        selector.execute();
        if (selector.signalled()) continue;
        if (selector.expired()) {
            // Time is counted in whole seconds, so an expired wait is final only if it was the
            // zero-length one. Otherwise the loop reads the clock again and decides from that.
            if (left == 0) return false;
            continue;
        }
        return true;
    }
}

bool DCTransferQueue::pollForSlot(int timeout, bool& pending, std::string& error) {
    if (isUnlimited(m_xfer_downloading)) return true;
    checkSlot();
    pending = false;
    // With no answer outstanding the result is the remembered one: true while the grant stands,
    // else the stored reason. The checkSlot call above may just have withdrawn the grant, so a
    // lost connection shows up here.
    if (!m_xfer_request_pending) {
        if (!m_xfer_granted) error = m_xfer_failure_reason;
        return m_xfer_granted;
    }
    const time_t deadline = static_cast<time_t>(clock_services().now()) + std::max(0, timeout);
    // A time-out is not a failure: the request and its socket stay as they are, and the caller may
    // poll again later.
    if (!waitReadable(deadline)) {
        pending = true;
        return false;
    }
    const char* peer = or_null(m_xfer_sock->peer_text());
    std::string failure;
    compat_lodax::Lodax answer;
    int result = 0;
    m_xfer_sock->decode();
    if (!getLodax(m_xfer_sock.get(), answer) || !m_xfer_sock->end_of_message()) {
        string_printf(failure, "Failed to receive transfer queue response from %s for job %s (initial file %s).", peer,
                      m_xfer_job.c_str(), m_xfer_file.c_str());
    } else if (!answer.LookupIntValue("Result", result)) {
        std::string text;
        formatAd(text, answer);
        string_printf(failure, "Invalid transfer queue response from %s for job %s (%s): %s", peer, m_xfer_job.c_str(),
                      m_xfer_file.c_str(), text.c_str());
    } else if (result == 1) {
        m_xfer_granted = true;
        m_xfer_request_pending = false;
        int interval = 0;
        // The interval is optional in the answer. When it is given, the current time becomes the
        // start of the first report period: an interval of 10 granted at second 1000 makes the
        // first report due at 1010.
        if (answer.LookupIntValue("ReportInterval", interval)) {
            SetReportInterval(static_cast<unsigned>(std::max(0, interval)));
            clock_services().precise(&m_report_last_sec, &m_report_last_usec);
            SetNextReportTime(static_cast<time_t>(m_report_last_sec) + interval);
        }
        return true;
    } else {
        std::string reason;
        answer.LookupString("ErrorString", reason);
        string_printf(failure, "Request to transfer files for %s (%s) was rejected by %s: %s", m_xfer_job.c_str(),
                      m_xfer_file.c_str(), peer, reason.c_str());
    }
    m_xfer_request_pending = false;
    m_xfer_granted = false;
    // No slot is held: the manager's side of the connection is of no use.
    m_xfer_sock.reset();
    return failWith(failure, error);
}

// Looks at the connection without waiting. It returns false without touching any state when there
// is no socket or the answer is still due, since data arriving then is the expected reply and not
// a sign of trouble.
bool DCTransferQueue::checkSlot() {
    if (!m_xfer_sock || m_xfer_request_pending) return false;
    Selector selector;
    selector.add_fd(m_xfer_sock->get_file_desc(), Selector::IO_READ);
    selector.set_wait(0);
    selector.execute();
    if (!selector.any_ready() && !selector.failed()) return true;
    string_printf(m_xfer_failure_reason, "Connection to transfer queue manager %s for %s has gone bad.",
                  or_null(m_xfer_sock->peer_text()), m_xfer_file.c_str());
    dprintf(D_ALWAYS, "%s\n", m_xfer_failure_reason.c_str());
    m_xfer_granted = false;
    return false;
}

// May be called at any time and more than once; without a socket it only clears the state. The
// last report must go out before the reset, which closes the connection it travels on.
void DCTransferQueue::releaseSlot() {
    if (m_xfer_sock) {
        if (GetReportInterval() != 0) sendIoReport(static_cast<time_t>(clock_services().now()), true);
        m_xfer_sock.reset();
    }
    m_xfer_request_pending = false;
    m_xfer_granted = false;
    m_xfer_failure_reason.clear();
}

void DCTransferQueue::sendIoReport(time_t now, bool disconnect) {
    int64_t sec = 0;
    int32_t usec = 0;
    clock_services().precise(&sec, &usec);
    // Microseconds since the previous report or the grant. From 100 s 900000 us to 102 s 100000 us
    // this is 2000000 - 800000 = 1200000. A clock that was set back yields 0 rather than a
    // negative span.
    const int64_t elapsed = std::max<int64_t>(0, (sec - m_report_last_sec) * 1000000 + (usec - m_report_last_usec));
    std::string report;
    string_printf(report, "%u %u %u %u %u %u %u %u", static_cast<uint32_t>(now), static_cast<uint32_t>(elapsed),
                  static_cast<uint32_t>(BytesSent()), static_cast<uint32_t>(BytesReceived()),
                  static_cast<uint32_t>(UsecFileRead()), static_cast<uint32_t>(UsecFileWrite()),
                  static_cast<uint32_t>(UsecNetRead()), static_cast<uint32_t>(UsecNetWrite()));
    if (m_xfer_sock) {
        m_xfer_sock->encode();
        if (!m_xfer_sock->put(report) || !m_xfer_sock->end_of_message()) {
            dprintf(D_FULLDEBUG, "Failed to send transfer queue i/o report.\n");
        }
        if (disconnect && (!m_xfer_sock->put("") || !m_xfer_sock->end_of_message())) {
            dprintf(D_FULLDEBUG, "Failed to send transfer queue i/o report.\n");
        }
    }
    // The counters and the start time are reset together, whether or not the report could be sent,
    // so each report covers just the period since the one before.
    ClearCounters();
    m_report_last_sec = sec;
    m_report_last_usec = usec;
    SetNextReportTime(now + static_cast<time_t>(GetReportInterval()));
}

namespace {

std::unique_ptr<TransferQueueGate> make_dc_transfer_queue(const std::string& contact) {
    // Empty contact text gives a client with both directions unlimited and no address, so its
    // requests succeed without any connection.
    if (contact.empty()) return std::make_unique<DCTransferQueue>(TransferQueueContactInfo());
    return std::make_unique<DCTransferQueue>(TransferQueueContactInfo(contact.c_str()));
}

}  // namespace

void install_transfer_queue_gate_maker() { set_transfer_queue_gate_maker(make_dc_transfer_queue); }
