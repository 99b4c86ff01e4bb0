// BRXClient: a connection to a daemon that only a connection broker can
// reach.  The stream layer makes one when a contact string carries broker
// contacts (its BRXID parameter) and asks it for a reverse connection: the
// client asks a broker to have the target connect back to an address of
// this process, and the connection that arrives becomes the socket's.
//
// Blocking mode (any process) listens on a socket of its own, or on a
// shared-port endpoint, and waits with a Selector.  Non-blocking mode (a
// daemon) receives the connection on the daemon's command socket as
// BRX_REVERSE_CONNECT and asks the broker with an asynchronous message.
//
// Invariants:
// - the connect id is 40 lowercase hexadecimal digits from the
//   cryptographic generator, fixed for the client's life;
// - each broker contact is tried at most once, in an order shuffled when
//   the client is made;
// - in non-blocking mode the table of waiting clients holds a reference
//   from the first try until the client finishes, and a client finishes
//   once: the target socket is handed its connection, or its failure.
#ifndef BRX_BRX_CLIENT_H
#define BRX_BRX_CLIENT_H

#include <memory>
#include <string>

#include "varkel_daemon_client/dc_message.h"
#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/strings/classy_counted_ptr.h"
#include "varkel_utils/strings/string_list.h"

class ErrorStack;
class ReliSock;
class SharedPortEndpoint;
class Stream;

// The request to a broker, which then waits for the broker's reply on the
// same connection; the reply record replaces the request record.
class BRXRequestMsg : public LodaxMsg {
public:
    explicit BRXRequestMsg(const compat_lodax::Lodax& request);
    ~BRXRequestMsg() override;
    bool encodeBody(DCMessenger* messenger, Sock* sock) override;
    MessageClosureEnum onSent(DCMessenger* messenger, Sock* sock) override;
};

class BRXClient : public Service, public ClassyCountedPtr {
public:
    BRXClient(const char* broker_contacts, ReliSock& target);
    ~BRXClient() override;
    BRXClient(const BRXClient&) = delete;
    BRXClient& operator=(const BRXClient&) = delete;

    // Blocking: true when the target socket is connected.  Non-blocking:
    // true when a request went out; the outcome reaches the target
    // socket's registered handler.
    bool request_reverse_connection(ErrorStack* errstack, bool non_blocking);
    // Ends a pending non-blocking request with failure.
    void abort_request();

    const std::string& connect_id() const { return m_connect_id; }
    // The contacts in the order they are tried.
    std::string contact_order();

    // Framework handlers.
    static int ReverseConnectCommandHandler(Service* service, int cmd, Stream* stream);
    void ResultsHandler(DCMsgCallback* cb);
    void DeadlineExpired();

    // Clients waiting in non-blocking mode (for tests).
    static size_t waiting_clients();

private:
    struct Wait;
    bool request_blocking(ErrorStack* errstack);
    bool try_contact_blocking(const std::string& address, const std::string& brxid, ErrorStack* errstack,
                              bool& give_up);
    bool read_broker_reply(ReliSock& broker, const std::string& address, ErrorStack* errstack);
    bool accept_reverse_connection(ReliSock* listener, SharedPortEndpoint* endpoint);
    bool try_next_contact();
    void finish(ReliSock* arrived);
    void leave_waiting();
    bool next_contact(std::string& address, std::string& brxid, ErrorStack* errstack);
    void report(ErrorStack* errstack, const std::string& text, bool always_log);
    std::string request_name() const;

    std::string m_brx_contacts;
    std::string m_brx_address;
    StringList m_contacts;
    ReliSock* m_target;
    std::string m_target_description;
    std::unique_ptr<ReliSock> m_broker_sock;
    std::string m_connect_id;
    classy_counted_ptr<DCMsgCallback> m_pending_cb;
    int m_deadline_timer = -1;
};

// The stream layer's broker route and the daemon framework's broker
// registrations, filled in with this library; a program's start-up calls
// them (varkel_programs/program_startup.h).  Idempotent.
void install_broker_client_route();
void install_broker_services();

#endif
