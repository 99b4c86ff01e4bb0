// A stand-in file-transfer engine that reports a scripted result: each
// transfer marks itself active (status 2), the uploading side sends its byte
// count in one message and the downloading side reads it, and the result
// record gets the script's try-again flag, hold code and subcode,
// spooled-files text and, for a failure, its error text.
#ifndef TESTS_PEERS_SCRIPTED_TRANSFER_H
#define TESTS_PEERS_SCRIPTED_TRANSFER_H

#include <cstdint>
#include <memory>
#include <string>

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/transfer/file_transfer.h"

struct TransferScript {
    int64_t bytes = 0;
    bool fail = false;
    bool try_again = true;
    int hold_code = 0;
    int hold_subcode = 0;
    std::string error;
    std::string spooled;
};

class ScriptedTransferEngine : public FileTransferEngine {
public:
    explicit ScriptedTransferEngine(TransferScript script) : script_(std::move(script)) {}

    bool upload(const FileTransferPlan& plan, bool, int64_t& bytes, std::string& error) override {
        if (plan.transfer) plan.transfer->updateTransferStatus(2);
        int64_t count = script_.bytes;
        plan.sock->encode();
        if (!plan.sock->code(count) || !plan.sock->end_of_message()) {
            error = "cannot send the byte count";
            return false;
        }
        return report(plan, bytes, error);
    }

    bool download(const FileTransferPlan& plan, int64_t& bytes, std::string& error) override {
        if (plan.transfer) plan.transfer->updateTransferStatus(2);
        int64_t count = -1;
        plan.sock->decode();
        if (!plan.sock->code(count) || !plan.sock->end_of_message()) {
            error = "no byte count from the peer";
            return false;
        }
        return report(plan, bytes, error);
    }

    // Installs an engine with the script for the life of the object.
    class Installed {
    public:
        explicit Installed(TransferScript script)
            : previous_(set_file_transfer_engine(std::make_shared<ScriptedTransferEngine>(std::move(script)))) {}
        ~Installed() { set_file_transfer_engine(previous_); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;

    private:
        std::shared_ptr<FileTransferEngine> previous_;
    };

private:
    bool report(const FileTransferPlan& plan, int64_t& bytes, std::string& error) const {
        bytes = script_.bytes;
        if (plan.report) {
            plan.report->try_again = script_.try_again;
            plan.report->hold_code = script_.hold_code;
            plan.report->hold_subcode = script_.hold_subcode;
            plan.report->spooled_files = script_.spooled;
        }
        if (!script_.fail) return true;
        error = script_.error;
        return false;
    }

    TransferScript script_;
};

#endif
