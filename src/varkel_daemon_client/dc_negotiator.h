// DCNegotiator: the pool's accounting through the negotiator daemon, one
// command connection per call: a submitter's priority, priority factor,
// accumulated usage and first and last usage times set, a submitter's
// accounting reset or deleted, all accounting reset, and the priority table
// and a submitter's resource usage read.  The negotiator answers a query
// with one record of numbered entries (Name1, Priority1, ..., Name2, ...),
// handed back as one record per number under the entries' base names.
//
// Invariants:
// - the arguments are checked (the value first, then the submitter's
//   name) before any connection is made;
// - every connection is closed before the call returns; every wait for the
//   negotiator ends after NEGOTIATOR_TIMEOUT seconds;
// - a handle holds only the negotiator's address, so one handle serves
//   several threads at once.
#ifndef VARKEL_DAEMON_CLIENT_DC_NEGOTIATOR_H
#define VARKEL_DAEMON_CLIENT_DC_NEGOTIATOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"

class ClientSteps;
class Sock;

// How a call ended: kBadArgument before any connection, kFailed after;
// `text` says why.
struct NegotiatorResult {
    enum Kind { kDone, kBadArgument, kFailed };
    Kind kind = kDone;
    std::string text;

    bool ok() const { return kind == kDone; }
};

class DCNegotiator {
public:
    explicit DCNegotiator(std::string address) : address_(std::move(address)) {}

    // The local negotiator's address, from the configuration and the
    // daemons' address files.
    static NegotiatorResult locateLocal(std::string& address, ClientSteps& steps);

    const std::string& address() const { return address_; }

    NegotiatorResult setPriority(const std::string& user, float value, ClientSteps& steps) const;
    NegotiatorResult setFactor(const std::string& user, float value, ClientSteps& steps) const;
    NegotiatorResult setUsage(const std::string& user, float value, ClientSteps& steps) const;
    NegotiatorResult setBeginUsage(const std::string& user, int64_t value, ClientSteps& steps) const;
    NegotiatorResult setLastUsage(const std::string& user, int64_t value, ClientSteps& steps) const;
    NegotiatorResult resetUsage(const std::string& user, ClientSteps& steps) const;
    NegotiatorResult deleteUser(const std::string& user, ClientSteps& steps) const;
    NegotiatorResult resetAllUsage(ClientSteps& steps) const;
    // One record per submitter (or per resource), in the negotiator's
    // numbering order.
    NegotiatorResult getResourceUsage(const std::string& user, std::vector<compat_lodax::Lodax>& records,
                                      ClientSteps& steps) const;
    NegotiatorResult getPriorities(bool rollup, std::vector<compat_lodax::Lodax>& records, ClientSteps& steps) const;

    // The numbered entries of a reply as one record each; the first number
    // with none of the names ends the list.
    static NegotiatorResult unpackNumbered(const compat_lodax::Lodax& reply, const std::vector<std::string>& names,
                                           std::vector<compat_lodax::Lodax>& records);

private:
    using Put = std::function<bool(Sock&)>;
    NegotiatorResult sendToUser(int command, const std::string& user, const Put& put_value, ClientSteps& steps) const;
    NegotiatorResult query(int command, const Put& put, const char* send_failure, const std::vector<std::string>& names,
                           std::vector<compat_lodax::Lodax>& records, ClientSteps& steps) const;
    std::unique_ptr<Sock, void (*)(Sock*)> connect(int command, const Put& put, bool& sent, int& deadline,
                                                   ClientSteps& steps) const;

    std::string address_;
};

#endif
