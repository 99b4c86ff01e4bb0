// BRXListener: a daemon's registration with one connection broker, for
// clients that cannot reach the daemon directly.  It registers (presenting
// its earlier broker id and cookie when it has them), keeps the connection
// alive with heartbeats, reconnects after failures, and answers forwarded
// requests by connecting to the client ("reverse connection") and handing
// that connection to the framework's command handling.  BRXListenerList
// holds one listener per configured broker.
//
// Invariants:
// - a listener owns its broker socket; it is registered with the framework
//   for reading while connected;
// - a pending connect callback or reverse connection holds a reference, so
//   the listener lives until it has run;
// - nothing the broker sends ends the process: a reply or request that
//   lacks what it needs is logged, the connection dropped and made again
//   after BRX_RECONNECT_TIME.
// All of it runs on the framework's event-loop thread.
#ifndef BRX_BRX_LISTENER_H
#define BRX_BRX_LISTENER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varkel_daemon_core.v6/service.h"
#include "varkel_utils/strings/classy_counted_ptr.h"

class Daemon;
class ErrorStack;
class ReliSock;
class Sock;
class Stream;
namespace compat_lodax {
class Lodax;
}

class BRXListener : public Service, public ClassyCountedPtr {
public:
    explicit BRXListener(const char* broker_address);
    ~BRXListener() override;
    BRXListener(const BRXListener&) = delete;
    BRXListener& operator=(const BRXListener&) = delete;

    void apply_configuration();
    // Blocking: true when registered; non-blocking: true when the
    // registration went out (false while a connect is still being made).
    bool register_with_broker(bool blocking);

    const std::string& address() const { return m_address; }
    // "broker-address#brxid" once registered; "" before.
    const std::string& contact() const { return m_brx_contact; }
    bool registered() const { return m_registered; }
    bool connected() const { return m_sock != nullptr; }
    int heartbeatInterval() const { return m_heartbeat_interval; }
    int heartbeatTimer() const { return m_heartbeat_timer; }
    int reconnectTimer() const { return m_reconnect_timer; }

    // Framework handlers.
    int HandleBRXMsg(Stream* stream);
    int ReverseConnected(Stream* stream);
    void HeartbeatTime();
    void ReconnectTime();

private:
    bool SendMsgToBRX(const compat_lodax::Lodax& msg, bool blocking);
    bool write_to_broker(const compat_lodax::Lodax& msg);
    bool read_from_broker();
    static void connect_callback(bool success, Sock* sock, ErrorStack* errstack, void* data);
    void connection_established();
    void on_disconnected();
    bool handle_registration_reply(const compat_lodax::Lodax& msg);
    bool handle_forwarded_request(const compat_lodax::Lodax& msg);
    void start_reverse_connection(const std::string& client_address, const std::string& connect_id,
                                  const std::string& request_id, const std::string& name);
    void report_result(const compat_lodax::Lodax& hello, bool success, const char* text);
    void schedule_heartbeat();
    void stop_heartbeat();

    std::string m_address;
    std::string m_brx_contact;
    std::string m_reconnect_cookie;
    std::unique_ptr<ReliSock> m_sock;
    // The handle a non-blocking command start runs on; kept until it ends.
    std::shared_ptr<Daemon> m_broker;
    bool m_waiting_for_connect = false;
    bool m_waiting_for_registration = false;
    bool m_registered = false;
    int m_reconnect_timer = -1;
    int m_heartbeat_timer = -1;
    int m_heartbeat_interval = 0;
    int64_t m_last_contact_from_broker = 0;
    bool m_heartbeat_disabled = false;
    bool m_heartbeat_initialized = false;
};

class BRXListenerList {
public:
    // Makes the list match the brokers named (blanks or commas between).
    void set_brokers(const char* brokers);
    // With `blocking`, false when any registration failed.
    bool register_all(bool blocking);
    // Appends each registered listener's broker contact, blank-separated.
    void contact_string(std::string& out) const;
    BRXListener* find(const char* address) const;
    size_t size() const { return m_listeners.size(); }

private:
    std::vector<classy_counted_ptr<BRXListener>> m_listeners;
};

#endif
