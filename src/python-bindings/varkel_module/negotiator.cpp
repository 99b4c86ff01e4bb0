// Registrar 4 of the varkel module: the class Negotiator, which administers
// the pool's accounting through the negotiator daemon.  Each call opens one
// command connection, sends one fixed request and, for the two queries,
// reads one numbered record and unpacks it into a list of records.
//
// Invariants:
// - an object holds only the negotiator's address and never changes;
// - arguments are checked (value first, then the user name) before any
//   connection is made;
// - connecting and the request's send run under one ModuleCallLock, the
//   reply's receive under another; every wait for the negotiator ends
//   after NEGOTIATOR_TIMEOUT seconds; unpacking runs under the interpreter
//   lock.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "python-bindings/common/lodax_wrapper.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/registrars.h"
#include "python-bindings/varkel_module/repr_text.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/daemon_types.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/command_numbers.h"

namespace bp = boost::python;

namespace {

constexpr int kDefaultDeadline = 30;

const char kSendFailed[] = "Failed to send command to negotiator\n";
const char kReplyFailed[] = "Failed to get lodax from negotiator";

const std::vector<std::string> kPriorityNames = {
    "Name",          "Priority",       "ResourcesUsed", "Requested",
    "WeightedResourcesUsed", "PriorityFactor", "BeginUsageTime", "LastUsageTime",
    "WeightedAccumulatedUsage", "AccountingGroup", "IsAccountingGroup", "AccumulatedUsage"};
const std::vector<std::string> kResourceNames = {"Name", "StartTime"};

void CheckUser(const std::string& user) {
    if (user.find('@') == std::string::npos) {
        RaisePython(PyExc_ValueError, "You must specify the full name of the submittor you wish (user@example.com)");
    }
}

// Closes the stream when the method ends, on every path.
struct SockCloser {
    void operator()(Sock* sock) const {
        if (!sock) return;
        sock->close();
        delete sock;
    }
};
using SockPtr = std::unique_ptr<Sock, SockCloser>;

// The numbered entries (Name1, Priority1, ..., Name2, ...) as one record
// each, under their base names; the first number with none of the names
// ends the list.
bp::list UnpackNumbered(const compat_lodax::Lodax& reply, const std::vector<std::string>& names) {
    bp::list result;
    for (int n = 1;; ++n) {
        auto record = boost::make_shared<LodaxWrapper>();
        bool found = false;
        for (const std::string& name : names) {
            const lodax::ExprTree* expr = reply.Lookup(name + std::to_string(n));
            if (!expr) continue;
            found = true;
            lodax::ExprTree* copy = expr->Copy();
            if (!copy) RaisePython(PyExc_RuntimeError, "Unable to create copy of Lodax expression");
            if (!record->InsertExpr(name, copy)) {
                RaisePython(PyExc_RuntimeError, "Unable to copy attribute into destination Lodax");
            }
        }
        if (!found) break;
        result.append(bp::object(record));
    }
    return result;
}

class Negotiator {
public:
    Negotiator() {
        bool located = false;
        bool has_address = false;
        {
            ModuleCallLock lock;
            Daemon negotiator(DAEMON_NEGOTIATOR, nullptr, nullptr);
            located = negotiator.locate(LOCATE_FOR_LOOKUP);
            if (located && negotiator.addr()) {
                has_address = true;
                address_ = negotiator.addr();
            }
        }
        if (!located) RaisePython(PyExc_RuntimeError, "Unable to locate local daemon");
        if (!has_address) RaisePython(PyExc_RuntimeError, "Unable to locate negotiator address.");
    }

    explicit Negotiator(const lodax::Lodax& ad) {
        if (!ad.EvalAttributeText("MyAddress", address_)) {
            RaisePython(PyExc_ValueError, "Negotiator address not specified.");
        }
    }

    std::string repr() const { return "<Negotiator at " + QuotedForRepr(address_) + ">"; }

    void setPriority(const std::string& user, float value) {
        if (value < 0) RaisePython(PyExc_ValueError, "User priority must be non-negative");
        SendFloat(SET_PRIORITY, user, value);
    }

    void setFactor(const std::string& user, float value) {
        if (value < 1) RaisePython(PyExc_ValueError, "Priority factors must be >= 1");
        SendFloat(SET_PRIORITYFACTOR, user, value);
    }

    void setUsage(const std::string& user, float value) {
        if (value < 0) RaisePython(PyExc_ValueError, "Usage must be non-negative.");
        SendFloat(SET_ACCUMUSAGE, user, value);
    }

    void setBeginUsage(const std::string& user, int64_t value) { SendTime(SET_BEGINTIME, user, value); }
    void setLastUsage(const std::string& user, int64_t value) { SendTime(SET_LASTTIME, user, value); }

    void resetUsage(const std::string& user) { SendUser(RESET_USAGE, user); }
    void deleteUser(const std::string& user) { SendUser(DELETE_USER, user); }

    void resetAllUsage() {
        const int deadline = Deadline();
        bool sent = false;
        {
            ModuleCallLock lock;
            Daemon negotiator(DAEMON_NEGOTIATOR, address_.c_str(), nullptr);
            sent = negotiator.sendPlainCommand(RESET_ALL_USAGE, Daemon::kTcp, deadline);
        }
        if (!sent) RaisePython(PyExc_RuntimeError, "Failed to send RESET_ALL_USAGE command");
    }

    bp::list getResourceUsage(const std::string& user) {
        CheckUser(user);
        bool sent = false;
        SockPtr sock = Connect(GET_RESLIST, [&user](Sock& started) {
            return started.put(user.c_str()) && started.end_of_message();
        }, sent);
        if (!sent) RaisePython(PyExc_RuntimeError, "Failed to send GET_RESLIST command to negotiator");
        return UnpackNumbered(ReadReply(*sock), kResourceNames);
    }

    bp::list getPriorities(bool rollup) {
        bool sent = false;
        SockPtr sock = Connect(rollup ? GET_PRIORITY_ROLLUP : GET_PRIORITY, [](Sock&) { return true; }, sent);
        return UnpackNumbered(ReadReply(*sock), kPriorityNames);
    }

private:
    // Every wait for the negotiator ends after NEGOTIATOR_TIMEOUT seconds.
    static int Deadline() {
        LibraryGuard guard;
        const int seconds = param_get_int("NEGOTIATOR_TIMEOUT", kDefaultDeadline);
        return seconds > 0 ? seconds : kDefaultDeadline;
    }

    // Starts the command and sends what `put` writes, under one hold of the
    // lock: a started command waiting for the lock to send would keep the
    // negotiator waiting while the lock's holder waits for the negotiator.
    template <typename Put>
    SockPtr Connect(int command, Put put, bool& sent) const {
        const int deadline = Deadline();
        SockPtr sock;
        {
            ModuleCallLock lock;
            Daemon negotiator(DAEMON_NEGOTIATOR, address_.c_str(), nullptr);
            sock.reset(negotiator.startCommand(command, Stream::reli_sock, deadline));
            if (sock) {
                sock->encode();
                sent = put(*sock);
            }
        }
        if (!sock) {
            RaisePython(PyExc_RuntimeError, "Unable to connect to the negotiator at " + address_ + " for command " +
                                                std::to_string(command) + " (deadline " + std::to_string(deadline) +
                                                " s, NEGOTIATOR_TIMEOUT)");
        }
        return sock;
    }

    static compat_lodax::Lodax ReadReply(Sock& sock) {
        compat_lodax::Lodax reply;
        bool read = false;
        {
            ModuleCallLock lock;
            sock.decode();
            read = getLodaxJoined(&sock, reply) && sock.end_of_message();
        }
        if (!read) RaisePython(PyExc_RuntimeError, kReplyFailed);
        return reply;
    }

    // The user name, what `put_value` adds, and the end of message, under
    // one lock.
    template <typename PutValue>
    void Send(int command, const std::string& user, PutValue put_value) {
        CheckUser(user);
        bool sent = false;
        Connect(command, [&user, &put_value](Sock& started) {
            return started.put(user.c_str()) && put_value(started) && started.end_of_message();
        }, sent);
        if (!sent) RaisePython(PyExc_RuntimeError, kSendFailed);
    }

    void SendFloat(int command, const std::string& user, float value) {
        Send(command, user, [value](Sock& sock) { return sock.put(value) != 0; });
    }
    void SendTime(int command, const std::string& user, int64_t value) {
        Send(command, user, [value](Sock& sock) { return sock.put(value) != 0; });
    }
    void SendUser(int command, const std::string& user) {
        Send(command, user, [](Sock&) { return true; });
    }

    std::string address_;
};

bp::list GetPriorities0(Negotiator& self) { return self.getPriorities(false); }

const char kUserDoc[] = ":param user: A fully-qualified (USER@DOMAIN) username.";

std::string UserDoc(const char* head, const char* value_doc = nullptr) {
    std::string doc = std::string(head) + "\n" + kUserDoc;
    if (value_doc) doc += std::string("\n:param value: ") + value_doc;
    return doc;
}

}  // namespace

void RegisterNegotiator() {
    static const std::string set_priority = UserDoc("Set the fairshare of a user", "New fairshare priority.");
    static const std::string set_factor = UserDoc("Set the usage factor of a user", "New priority factor.");
    static const std::string set_usage = UserDoc("Set the usage of a user", "New usage value.");
    static const std::string set_begin =
        UserDoc("Set the first time a user began using the pool", "New time of first usage.");
    static const std::string set_last =
        UserDoc("Set the last time the user began using the pool", "New time of last usage.");
    static const std::string reset_usage = UserDoc("Reset the usage of user");
    static const std::string delete_user = UserDoc("Delete a user from the accounting");
    static const std::string resource_usage =
        UserDoc("Get the resource usage for a given user") + "\n:return: A list of resource Lodaxes.";

    bp::class_<Negotiator>("Negotiator", "Client-side operations for the Varkel negotiator", bp::init<>())
        .def(bp::init<const lodax::Lodax&>(
            ":param ad: An ad containing the location of the negotiator; if not specified, uses the default pool"))
        .def("__repr__", &Negotiator::repr)
        .def("setPriority", &Negotiator::setPriority, set_priority.c_str())
        .def("setFactor", &Negotiator::setFactor, set_factor.c_str())
        .def("setUsage", &Negotiator::setUsage, set_usage.c_str())
        .def("setBeginUsage", &Negotiator::setBeginUsage, set_begin.c_str())
        .def("setLastUsage", &Negotiator::setLastUsage, set_last.c_str())
        .def("resetUsage", &Negotiator::resetUsage, reset_usage.c_str())
        .def("deleteUser", &Negotiator::deleteUser, delete_user.c_str())
        .def("resetAllUsage", &Negotiator::resetAllUsage, "Reset all usage accounting")
        .def("getResourceUsage", &Negotiator::getResourceUsage, resource_usage.c_str())
        .def("getPriorities", &GetPriorities0)
        .def("getPriorities", &Negotiator::getPriorities,
             "Retrieve the pool accounting information:return: A list of accounting Lodaxes.");
}
