// TransferQueueCounters: the accounting side of a transfer queue, as streams
// see it.  A file transfer adds what it moved and the time it spent to the
// queue's i/o counters, and after each piece asks the queue to report once
// its report time has come; the client of the transfer-queue service
// (DCTransferQueue, in the daemon clients) fills in the report itself.
//
// Invariants: counters only grow, by positive amounts, until a report
// clears them; the report is sent only when the interval is not 0 and the
// current time has reached the next report time; sendIoReport schedules the
// report after it.
#ifndef VARKEL_IO_MESSAGING_TRANSFER_QUEUE_H
#define VARKEL_IO_MESSAGING_TRANSFER_QUEUE_H

#include <cstdint>
#include <ctime>

class TransferQueueCounters {
public:
    virtual ~TransferQueueCounters();

    void AddBytesSent(int64_t n) { add(bytes_sent_, n); }
    void AddBytesReceived(int64_t n) { add(bytes_received_, n); }
    void AddUsecFileRead(int64_t n) { add(usec_file_read_, n); }
    void AddUsecFileWrite(int64_t n) { add(usec_file_write_, n); }
    void AddUsecNetRead(int64_t n) { add(usec_net_read_, n); }
    void AddUsecNetWrite(int64_t n) { add(usec_net_write_, n); }

    int64_t BytesSent() const { return bytes_sent_; }
    int64_t BytesReceived() const { return bytes_received_; }
    int64_t UsecFileRead() const { return usec_file_read_; }
    int64_t UsecFileWrite() const { return usec_file_write_; }
    int64_t UsecNetRead() const { return usec_net_read_; }
    int64_t UsecNetWrite() const { return usec_net_write_; }

    time_t GetNextReportTime() const { return next_report_time_; }
    void SetNextReportTime(time_t when) { next_report_time_ = when; }
    unsigned GetReportInterval() const { return report_interval_; }
    void SetReportInterval(unsigned seconds) { report_interval_ = seconds; }

    // Sends the i/o report to the queue's manager and sets the next report
    // time; with `disconnect` the queue is being left.
    virtual void sendIoReport(time_t now, bool disconnect) = 0;

    // Called by a transfer after each piece.
    void ReportIfDue(time_t now) {
        if (report_interval_ != 0 && now >= next_report_time_) sendIoReport(now, false);
    }

protected:
    // After a report: the next one counts from zero.
    void ClearCounters() {
        bytes_sent_ = bytes_received_ = 0;
        usec_file_read_ = usec_file_write_ = usec_net_read_ = usec_net_write_ = 0;
    }

private:
    static void add(int64_t& counter, int64_t n) {
        if (n > 0) counter += n;
    }

    int64_t bytes_sent_ = 0;
    int64_t bytes_received_ = 0;
    int64_t usec_file_read_ = 0;
    int64_t usec_file_write_ = 0;
    int64_t usec_net_read_ = 0;
    int64_t usec_net_write_ = 0;
    time_t next_report_time_ = 0;
    unsigned report_interval_ = 0;
};

#endif
