// A job-queue query sent as one request record, whose replies are read one
// record at a time as they arrive: the query of job records (QUERY_JOB_ADS,
// each record a message of its own) and of the history
// (QUERY_TOVRIN_HISTORY, every record and the closing one in one message).
// The replies end with the closing record (Owner the integer 0), which may
// report the daemon's error.
//
// The caller waits for the connection between reads itself (watch(),
// waitSeconds(), arrival()), so it may let other work run while a reply
// trickles in; this class only reads what has arrived.
//
// Invariants:
// - the request records put their attributes in the order a daemon's log
//   shows them: Requirements first, Projection last;
// - opening reads Q_QUERY_TIMEOUT in a quick step, then starts the command
//   and sends the request in one waiting step: a started command that
//   waited for the caller's lock to send its request would keep the daemon
//   waiting for it while the lock's holder waits for the daemon; every
//   later wait of the socket ends after that deadline;
// - every read, end of message and close is one quick step, and so is
//   destroying the socket with the stream;
// - a packet the socket cannot take is told apart from a message still on
//   its way (kFailed, kPending): reading on after it would read from the
//   middle of what the daemon sent.
#ifndef VARKEL_UTILS_QUERY_JOB_QUERY_STREAM_H
#define VARKEL_UTILS_QUERY_JOB_QUERY_STREAM_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_client/client_steps.h"
#include "varkel_io/messaging/message_arrival.h"

class Sock;
namespace compat_lodax {
class Lodax;
}
namespace lodax {
class ExprTree;
class Lodax;
}  // namespace lodax

// How opening a stream ended.
using JobQueryResult = ExchangeResult;

// What a closing record reports: the daemon's error (ErrorCode other than
// 0 with an ErrorString), else records the daemon could not parse
// (MalformedAds other than 0), else nothing.
struct JobQueryEnd {
    enum Kind { kClean, kDaemonError, kMalformedRecords };
    Kind kind = kClean;
    std::string text;
};

class JobQueryStream {
public:
    // Whether the next message has arrived whole.
    using Arrival = MessageArrival;

    // The request of a job query: Requirements, LimitResults,
    // QueryDefaultAutocluster (only for options other than the default),
    // Projection.  Takes the trees.
    static void makeJobRequest(std::unique_ptr<lodax::ExprTree> requirements,
                               std::unique_ptr<lodax::ExprTree> projection, int limit, int options,
                               lodax::Lodax& request);
    // The request of a history query: Requirements, NumJobMatches, Since
    // (only when given), Projection.  Takes the trees.
    static void makeHistoryRequest(std::unique_ptr<lodax::ExprTree> requirements,
                                   std::unique_ptr<lodax::ExprTree> projection, int match,
                                   std::unique_ptr<lodax::ExprTree> since, lodax::Lodax& request);
    // The projection as a list of string literals in the given order; null
    // when a literal cannot be made.
    static std::unique_ptr<lodax::ExprTree> projectionList(const std::vector<std::string>& names);

    // Starts the command on a new connection to the daemon at `address` and
    // sends the request; the stream, whose steps run through `steps`.  The
    // deadline is Q_QUERY_TIMEOUT's, or `fixed_seconds` when given (the
    // request-record query's own connect timeout, kQueryConnectSeconds).
    static JobQueryResult open(const std::string& address, int command, const lodax::Lodax& request,
                               std::shared_ptr<ClientSteps> steps, std::unique_ptr<JobQueryStream>& stream,
                               int fixed_seconds = 0);
    // The connect timeout a job query of records is made with, which no
    // setting changes.
    static constexpr int kQueryConnectSeconds = 20;

    JobQueryStream(const JobQueryStream&) = delete;
    JobQueryStream& operator=(const JobQueryStream&) = delete;
    ~JobQueryStream();

    // The connection's descriptor, -1 once closed.
    int watch() const;
    // For a caller that reads the replies in a row and waits only through
    // arrival(): the stream reads ahead of them.  A caller that offers
    // watch() to waits of its own must not, as bytes read ahead are not
    // seen there.
    void readAhead();
    // How long one wait for the next message may last: the socket's
    // deadline, or 20 seconds when it has none.
    int waitSeconds();
    // kFailed at once for a closed stream.
    Arrival arrival();
    // One record of the message (its end is not read).
    bool readRecord(compat_lodax::Lodax& record);
    bool endMessage();
    void close();

    // The closing record: Owner is the integer 0 (a job's Owner is a
    // string, and a boolean false is not the integer 0).
    static bool isClosing(const lodax::Lodax& record);
    static JobQueryEnd closingReport(const lodax::Lodax& record);
    // Whether a history's closing record counts `count` records
    // (NumJobMatches).
    static bool historyCountAgrees(const lodax::Lodax& closing, long long count);

private:
    JobQueryStream(Sock* sock, std::shared_ptr<ClientSteps> steps);
    bool quick(const std::function<bool()>& step);

    std::unique_ptr<Sock> sock_;
    std::shared_ptr<ClientSteps> steps_;
};

#endif
