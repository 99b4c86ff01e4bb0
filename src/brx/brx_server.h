// BRXServer: the connection broker inside a hosting daemon.  Targets that
// clients cannot reach keep a registration connection open here under a
// broker id; a client's request for a target is forwarded over that
// connection, the target connects back to the client, and its result is
// relayed to the client's request connection.
//
// Invariants:
// - the broker owns every registration and request socket it holds, and
//   deletes each with its record;
// - a request is in m_requests_ and in its target's table while the target
//   is registered; a target's pending-result count says whether its socket
//   is watched by the event loop (otherwise it is polled on a paced timer);
// - a broker id that has a reconnect record is never handed to another
//   target, and a record outlives its target's connection for twice the
//   sweep interval after it was last seen;
// - nothing a peer sends ends the process: a bad registration, request or
//   result drops that one connection.
// All of it runs on the framework's event-loop thread.
#ifndef BRX_BRX_SERVER_H
#define BRX_BRX_SERVER_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "varkel_daemon_core.v6/service.h"

class ReliSock;
class Stream;
namespace compat_lodax {
class Lodax;
}

class BRXServer : public Service {
public:
    BRXServer();
    ~BRXServer() override;
    BRXServer(const BRXServer&) = delete;
    BRXServer& operator=(const BRXServer&) = delete;

    // Reads the configuration, sets up the reconnect file and the polling
    // timer, and registers the command handlers (once).  Called after
    // construction and at every reconfiguration of the hosting daemon.
    void configure();
    // Drops every target and request (closing their connections) and reads
    // the reconnect file again, so the broker stands as one just configured
    // would: its records and next id are the file's alone.  The settings,
    // the command handlers and the polling timer stay.
    void restart();

    int HandleRegistration(int cmd, Stream* stream);
    int HandleRequest(int cmd, Stream* stream);
    int HandleRequestDisconnect(Stream* stream);
    int HandleRequestResultsMsg(Stream* stream);
    void PollSockets();

    // What tests and benchmarks look at.
    size_t targetCount() const { return m_targets.size(); }
    size_t requestCount() const { return m_requests.size(); }
    size_t reconnectRecordCount() const { return m_reconnect_info.size(); }
    bool hasReconnectRecord(uint32_t brxid) const { return m_reconnect_info.count(brxid) != 0; }
    uint32_t nextBrokerId() const { return m_next_brxid; }
    const std::string& brokerAddress() const { return m_address; }
    const std::string& reconnectFileName() const { return m_reconnect_fname; }

private:
    struct RegisteredDaemon;
    struct PendingRequest;
    struct ReconnectRecord {
        uint32_t brxid = 0;
        uint32_t cookie = 0;
        int64_t last_seen = 0;
        std::string peer_ip;
    };

    void shrink_buffers(ReliSock* sock) const;
    bool admit_target(RegisteredDaemon* target);
    bool readmit_target(RegisteredDaemon* target, uint32_t cookie);
    void drop_target(RegisteredDaemon* target);
    RegisteredDaemon* find_target(uint32_t brxid) const;
    void enter_request(PendingRequest* request, RegisteredDaemon* target);
    void forward_request(PendingRequest* request, RegisteredDaemon* target);
    void finish_request(PendingRequest* request, bool success, const char* error);
    void send_request_reply(ReliSock* client, bool success, const char* error, uint32_t request_id, uint32_t brxid);
    void drop_request(PendingRequest* request);
    void handle_target_message(RegisteredDaemon* target);
    void answer_heartbeat(RegisteredDaemon* target);
    std::string target_contact(uint32_t brxid) const;

    // The reconnect file (brx_reconnect_file.cpp).
    void sweep_reconnect_records();
    bool open_record_file(bool only_if_exists);
    void close_record_file();
    bool save_reconnect_record(const ReconnectRecord& record);
    bool write_record_line(FILE* file, const ReconnectRecord& record);
    void load_reconnect_records();
    void rewrite_reconnect_file();
    ReconnectRecord& new_reconnect_record(uint32_t brxid, const char* peer_ip);

    bool m_handlers_registered = false;
    std::map<uint32_t, RegisteredDaemon*> m_targets;
    std::map<uint32_t, ReconnectRecord> m_reconnect_info;
    std::string m_address;
    std::string m_reconnect_fname;
    FILE* m_reconnect_fp = nullptr;
    int64_t m_last_reconnect_info_sweep = 0;
    int m_reconnect_info_sweep_interval = 1200;
    bool m_reconnect_allowed_from_any_ip = false;
    uint32_t m_next_brxid = 1;
    uint32_t m_next_request_id = 1;
    int m_read_buffer_size = 2048;
    int m_write_buffer_size = 2048;
    std::map<uint32_t, PendingRequest*> m_requests;
    int m_polling_timer = -1;
};

#endif
