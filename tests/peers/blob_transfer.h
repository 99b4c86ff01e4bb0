// A stand-in file-transfer engine for loopback tests of the sandbox
// commands, installed alike in the client under test and in the test
// daemon: each job's sandbox is one file, moved as one length-prefixed blob
// inside the command's current message (the command's own messages frame
// it).
//
//   upload: sends <Iwd>/<TransferInput> (TransferInput when absolute);
//   download: writes <Iwd>/<TransferOutput>, or the destination the output
//     remaps ("name=destination;...") give that name.
//
// Sizes are checked before anything is allocated; a missing attribute, a
// file that cannot be read or written, or a short stream fails with a text.
#ifndef TESTS_PEERS_BLOB_TRANSFER_H
#define TESTS_PEERS_BLOB_TRANSFER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/transfer/file_transfer.h"

class BlobTransferEngine : public FileTransferEngine {
public:
    static constexpr int64_t kMaxBlob = 16 << 20;

    bool upload(const FileTransferPlan& plan, bool, int64_t& bytes, std::string& error) override {
        std::string path;
        if (!job_path(*plan.job, "TransferInput", path, error)) return false;
        std::string data;
        if (!read_all(path, data)) {
            error = "cannot read " + path;
            return false;
        }
        int64_t size = static_cast<int64_t>(data.size());
        plan.sock->encode();
        if (!plan.sock->code(size) || (size > 0 && !plan.sock->code_bytes(data.data(), static_cast<int>(size)))) {
            error = "cannot send " + path;
            return false;
        }
        bytes = size;
        return true;
    }

    bool download(const FileTransferPlan& plan, int64_t& bytes, std::string& error) override {
        std::string name;
        if (!plan.job->LookupString("TransferOutput", name) || name.empty()) {
            error = "job has no TransferOutput";
            return false;
        }
        std::string destination = remapped(plan.download_remaps, name);
        if (destination.empty() || destination[0] != '/') {
            std::string iwd;
            if (!plan.job->LookupString("Iwd", iwd)) {
                error = "job has no Iwd";
                return false;
            }
            destination = iwd + "/" + destination;
        }
        int64_t size = -1;
        plan.sock->decode();
        if (!plan.sock->code(size) || size < 0 || size > kMaxBlob) {
            error = "bad blob size from the peer";
            return false;
        }
        std::string data(static_cast<size_t>(size), '\0');
        if (size > 0 && !plan.sock->code_bytes(&data[0], static_cast<int>(size))) {
            error = "short blob from the peer";
            return false;
        }
        FILE* file = fopen(destination.c_str(), "wb");
        const bool written = file && fwrite(data.data(), 1, data.size(), file) == data.size();
        if (file && fclose(file) != 0) file = nullptr;
        if (!written || !file) {
            error = "cannot write " + destination;
            return false;
        }
        bytes = size;
        return true;
    }

    // Installs a fresh engine for the life of the object.
    class Installed {
    public:
        Installed() : previous_(set_file_transfer_engine(std::make_shared<BlobTransferEngine>())) {}
        ~Installed() { set_file_transfer_engine(previous_); }

    private:
        std::shared_ptr<FileTransferEngine> previous_;
    };

private:
    static bool job_path(const compat_lodax::Lodax& job, const char* attribute, std::string& path, std::string& error) {
        std::string name;
        if (!job.LookupString(attribute, name) || name.empty()) {
            error = std::string("job has no ") + attribute;
            return false;
        }
        if (name[0] == '/') {
            path = name;
            return true;
        }
        std::string iwd;
        if (!job.LookupString("Iwd", iwd)) {
            error = "job has no Iwd";
            return false;
        }
        path = iwd + "/" + name;
        return true;
    }

    static std::string remapped(const std::string& remaps, const std::string& name) {
        size_t at = 0;
        while (at < remaps.size()) {
            size_t end = remaps.find(';', at);
            if (end == std::string::npos) end = remaps.size();
            const std::string pair = remaps.substr(at, end - at);
            const size_t eq = pair.find('=');
            if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
            at = end + 1;
        }
        return name;
    }

    static bool read_all(const std::string& path, std::string& out) {
        FILE* file = fopen(path.c_str(), "rb");
        if (!file) return false;
        char buffer[8192];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
            out.append(buffer, n);
            if (static_cast<int64_t>(out.size()) > kMaxBlob) break;
        }
        const bool ok = !ferror(file) && static_cast<int64_t>(out.size()) <= kMaxBlob;
        fclose(file);
        return ok;
    }
};

#endif
