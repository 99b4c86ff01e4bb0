// A hostile file-transfer engine for the test daemon: its upload speaks the
// item stream of a sending peer value by value, but sends the items of a
// script file instead of the job's files, so a downloader can be shown the
// names and commands a malicious peer would craft.  Its download is refused.
//
// Script lines, fields separated by a tab:
//   <command>\t<name as sent>\t<argument>
// command 1: the argument is the file's content; 5: the URL; 6: the mode;
// 999: the Result of an output-destination record (subcommand 7).  The name
// goes out exactly as written (backslashes included).  The go-ahead is
// exchanged as a current peer does, through the default queue, and the
// downloader's acknowledgement is logged as "hostile: peer ack success=<0|1>
// hold=<code>/<subcode>".
#ifndef TESTS_PEERS_HOSTILE_TRANSFER_H
#define TESTS_PEERS_HOSTILE_TRANSFER_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "varkel_daemon_client/dc_transfer_queue.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/transfer/file_transfer.h"

struct HostileItem {
    int command = 0;
    std::string name;
    std::string argument;
};

class HostileTransferEngine : public FileTransferEngine {
public:
    explicit HostileTransferEngine(std::string script_path) : script_path_(std::move(script_path)) {}

    bool download(const FileTransferPlan&, int64_t&, std::string& error) override {
        error = "the hostile peer only uploads";
        return false;
    }

    bool upload(const FileTransferPlan& plan, bool, int64_t& bytes, std::string& error) override {
        std::vector<HostileItem> items;
        if (!read_script(items, error)) return false;
        FileTransfer& transfer = *plan.transfer;
        ReliSock& sock = *plan.sock;
        bytes = 0;
        sock.encode();
        int final_transfer = 1;
        if (!sock.code(final_transfer)) return failed("header", error);
        if (transfer.peerSendsTransferInfo()) {
            compat_lodax::Lodax info;
            info.AssignValue("SandboxSize", static_cast<long long>(items.size()));
            if (!putLodax(&sock, info)) return failed("transfer info", error);
        }
        if (!sock.end_of_message()) return failed("header end", error);

        DCTransferQueue queue{TransferQueueContactInfo()};
        bool peer_granted_all = false;
        bool granted_all = false;
        for (HostileItem& item : items) {
            sock.encode();
            if (!sock.code(item.command) || !sock.end_of_message() || !sock.code(item.name)) {
                return failed("item " + item.name, error);
            }
            if (transfer.peerDoesGoAhead()) {
                int64_t peer_limit = -1;
                if (!sock.end_of_message() ||
                    (!peer_granted_all &&
                     !transfer.awaitPeerGoAhead(&sock, item.name.c_str(), false, &peer_granted_all, &peer_limit)) ||
                    (!granted_all &&
                     !transfer.ObtainAndSendTransferGoAhead(queue, false, &sock, 0, item.name.c_str(), &granted_all))) {
                    return failed("go-ahead for " + item.name, error);
                }
                sock.encode();
            }
            if (!send_payload(transfer, sock, item, bytes) || !sock.end_of_message()) {
                return failed("payload of " + item.name, error);
            }
        }
        int end_of_list = 0;
        sock.encode();
        if (!sock.code(end_of_list) || !sock.end_of_message()) return failed("end of list", error);
        transfer.SendTransferAck(&sock, true, false, 0, 0, nullptr);
        bool success = false;
        bool try_again = true;
        int hold_code = 0;
        int hold_subcode = 0;
        std::string peer_error;
        transfer.receiveTransferAck(&sock, success, try_again, hold_code, hold_subcode, peer_error);
        dprintf(D_ALWAYS, "hostile: peer ack success=%d hold=%d/%d\n", success ? 1 : 0, hold_code, hold_subcode);
        return true;
    }

private:
    bool read_script(std::vector<HostileItem>& items, std::string& error) const {
        std::ifstream in(script_path_);
        if (!in) {
            error = "cannot read the hostile script " + script_path_;
            return false;
        }
        std::string line;
        while (std::getline(in, line)) {
            const size_t first = line.find('\t');
            const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
            if (second == std::string::npos) {
                error = "malformed hostile script line: " + line;
                return false;
            }
            items.push_back({std::atoi(line.substr(0, first).c_str()), line.substr(first + 1, second - first - 1),
                             line.substr(second + 1)});
        }
        return true;
    }

    // The content of a command-1 item goes through a file of its own, as the
    // stream sends files only.
    bool send_file(FileTransfer& transfer, ReliSock& sock, const std::string& content, int64_t& bytes) const {
        const std::string path = script_path_ + ".payload";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        close(fd);
        int64_t size = 0;
        const int result = written ? transfer.peerDoesPermissions()
                                         ? sock.put_file_with_permissions(&size, path.c_str())
                                         : sock.put_file(&size, path.c_str())
                                   : -1;
        bytes += size;
        return result >= 0;
    }

    bool send_payload(FileTransfer& transfer, ReliSock& sock, HostileItem& item, int64_t& bytes) const {
        switch (item.command) {
            case 5: bytes += static_cast<int64_t>(item.argument.size()); return sock.code(item.argument) != 0;
            case 6: {
                int mode = std::atoi(item.argument.c_str());
                bytes += 4;
                return sock.code(mode) != 0;
            }
            case 999: {
                compat_lodax::Lodax record;
                record.AssignValue("ProtocolVersion", 1);
                record.AssignValue("Command", 999);
                record.AssignValue("SubCommand", 7);
                record.AssignValue("Filename", item.name.c_str());
                record.AssignValue("OutputDestination", "hostile://elsewhere/");
                const int result = std::atoi(item.argument.c_str());
                record.AssignValue("Result", result);
                if (result != 0) record.AssignValue("ErrorString", "the hook failed");
                return putLodax(&sock, record) != 0;
            }
            default: return send_file(transfer, sock, item.argument, bytes);
        }
    }

    static bool failed(const std::string& what, std::string& error) {
        error = "hostile upload: cannot send the " + what;
        return false;
    }

    std::string script_path_;
};

#endif
