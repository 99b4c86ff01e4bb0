// The test daemon's connection-broker roles (see the header).
#include "peers/test_daemon_brx.h"

#include <memory>
#include <string>
#include <vector>

#include "brx/brx_client.h"
#include "brx/brx_protocol.h"
#include "brx/brx_server.h"
#include "peers/test_daemon.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// One relayed DC_NOP: answers the requester when the message is done.
class RelayWait : public Service {
public:
    explicit RelayWait(Stream* requester) : requester_(requester) {}
    // Runs as the callback that relay_nop attaches to the message. Any status other than
    // STATUS_DELIVERED is answered as 0. The object owns both the requester's stream and itself,
    // so it deletes both here, and nothing may use either afterwards.
    void done(DCMsgCallback* cb) {
        int delivered = cb->getMessage()->deliveryStatus() == DCMsg::STATUS_DELIVERED ? 1 : 0;
        dprintf(D_ALWAYS, "test daemon: relayed DC_NOP %s\n", delivered ? "delivered" : "failed");
        requester_->encode();
        requester_->code(delivered);
        requester_->end_of_message();
        delete requester_;
        delete this;
    }

private:
    Stream* requester_;
};

int relay_nop(Service*, int, Stream* stream) {
    std::string contact;
    stream->decode();
    if (!stream->code(contact) || !stream->end_of_message()) return 0;
    // Created once the contact has been read, so the early return above has nothing to free and
    // leaves the stream to the framework. From here on the RelayWait owns the stream.
    auto* wait = new RelayWait(stream);
    classy_counted_ptr<DCMsg> msg(new DCCommandOnlyMsg(DC_NOP));
    msg->attachCallback(new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&RelayWait::done), wait));
    Daemon target(DAEMON_ANY, contact.c_str());
    target.sendMsg(msg);
    // No answer has been written by this function: done() sends it, so the framework must leave
    // the stream open.
    return STREAM_KEPT;
}

// A broker that sends what a target must survive.
class HostileBroker : public Service {
public:
    int registration(int, Stream* stream) {
        auto* sock = static_cast<ReliSock*>(stream);
        compat_lodax::Lodax ignored;
        sock->decode();
        // The registration's content plays no part in the reply; it is read to get past the
        // message before the socket turns to sending.
        getLodax(sock, ignored);
        sock->end_of_message();
        compat_lodax::Lodax reply;
        reply.AssignValue(brx_attr::kCommand, BRX_REGISTER);
        // The count covers the whole broker, not one target. Registration 1 gets a reply holding
        // just the command; registrations 2, 3 and later get an id and a claim, then the request
        // below.
        if (++registrations_ == 1) {
            dprintf(D_ALWAYS, "hostile broker: reply without BRXID\n");
        } else {
            reply.AssignValue(brx_attr::kBrxId, "<127.0.0.1:1>#7");
            reply.AssignValue(brx_attr::kClaimId, "1");
        }
        sock->encode();
        brx_put_record(sock, reply);
        sock->end_of_message();
        // Sent as a second message on the same socket, straight after the reply, so the target
        // meets it as a registered one.
        if (registrations_ > 1) {
            dprintf(D_ALWAYS, "hostile broker: request without its attributes\n");
            compat_lodax::Lodax request;
            request.AssignValue(brx_attr::kCommand, BRX_REQUEST);
            request.AssignValue(brx_attr::kName, "nobody");
            sock->encode();
            brx_put_record(sock, request);
            sock->end_of_message();
        }
        // The vector takes ownership and holds the connection open after the handler returns.
        // STREAM_KEPT must go with it, or the framework would also dispose of the socket.
        kept_.emplace_back(sock);
        return STREAM_KEPT;
    }

private:
    int registrations_ = 0;
    std::vector<std::unique_ptr<ReliSock>> kept_;
};

}  // namespace

void test_daemon_brx_init() {
    DaemonCore* dc = daemon_core_instance;
    dc->Register_CommandHandler(TEST_BRX_RELAY, "TEST_BRX_RELAY", relay_nop, "relay_nop", nullptr, READ);
    std::string role;
    // The match is exact: "TRUE", for example, starts no broker. The relay is registered whatever
    // the role.
    param_get_string(role, "TEST_DAEMON_BROKER");
    if (role == "true") {
        static BRXServer* broker = new BRXServer;
        broker->configure();
    } else if (role == "hostile") {
        // Never deleted, because the command table keeps a pointer to it; its count and sockets
        // last as long as the process.
        static auto* hostile = new HostileBroker;
        dc->Register_CommandHandler(BRX_REGISTER, "BRX_REGISTER",
                                    static_cast<CommandHandlerMethod>(&HostileBroker::registration),
                                    "HostileBroker::registration", hostile, DAEMON);
    }
}
