// Fuzz target: the download side of the file-transfer protocol reading what
// the uploading peer sends.  The first byte chooses the peer's version
// (which decides go-ahead, acknowledgements and the transfer record) and
// whether the job remaps names; the rest is a script of what the peer
// writes on a loopback stream, step by step: integers, texts, ends of
// message, files (as a peer's put_file sends them, with or without the
// permissions) and raw bytes outside the stream's framing.  Then the peer
// stops writing and the real downloader, whose job's directory is a
// temporary one emptied after every input, reads it all.  The download must
// end, succeed or fail, without crashing, reading past what came, or making
// anything outside the job's directory.
//
// The downloaders are made once a process, one for each choice of the first
// byte, and each input is a download of its own on one of them: a download
// starts from the transfer information afresh and keeps what it reads in a
// run of its own, so what one input sends never reaches the next.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../varkel_utils/transfer/transfer_job.h"
#include "fuzz_support.h"
#include "platform/clock_seam.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/tables/version_stamp.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

// The transfer statistics go to a log in the process's directory, never
// to the one the default configuration names.
const std::string& statistics_log() {
    static const std::string path = fuzz_temp_dir() + "/transfer_history";
    return path;
}

void set_up_once() {
    static bool done = [] {
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        // No plugin is ever started for a URL the peer names.
        param_table_set("ENABLE_URL_TRANSFERS", "false");
        param_table_set("FILE_TRANSFER_STATS_LOG", statistics_log().c_str());
        return true;
    }();
    (void)done;
}

// Reads the script: each step a byte choosing what the peer writes next,
// then that step's bytes.
class PeerScript {
public:
    PeerScript(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint64_t bytes_as_number(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | byte();
        return value;
    }
    // A 16-bit length, then at most that many bytes.
    std::string chunk() {
        const size_t length = static_cast<size_t>(bytes_as_number(2));
        const size_t take = length < size_ - at_ ? length : size_ - at_;
        std::string text(reinterpret_cast<const char*>(data_ + at_), take);
        at_ += take;
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A file's content in memory, read from its start: one file a process,
// written afresh for every file the peer sends.
int payload_descriptor(const std::string& content) {
    static const int fd = memfd_create("payload", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0) abort();
    if (!content.empty() && pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        abort();
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The peer writes the whole script (it fits the pair's buffers, so the
// peer's stream blocks instead of waiting for room), then stops writing.
void play(PeerScript& script, ReliSock& peer) {
    peer.encode();
    while (script.more()) {
        switch (script.byte() % 8) {
            case 0: {
                int value = static_cast<int>(script.bytes_as_number(1)) - 8;
                peer.code(value);
                break;
            }
            case 1: {
                int value = static_cast<int>(script.bytes_as_number(4));
                peer.code(value);
                break;
            }
            case 2: {
                int64_t value = static_cast<int64_t>(script.bytes_as_number(8));
                peer.code(value);
                break;
            }
            case 3: {
                const std::string text = script.chunk();
                peer.put(text.c_str());
                break;
            }
            case 4:
                peer.end_of_message();
                peer.encode();
                break;
            case 5:
            case 6: {
                // As put_file_with_permissions sends it: the mode first.
                if (script.byte() & 1) {
                    unsigned short mode = 0;
                    peer.encode();
                    peer.code_file_mode(mode);
                    peer.end_of_message();
                }
                int64_t size = 0;
                peer.put_file(&size, payload_descriptor(script.chunk()));
                peer.encode();
                break;
            }
            default: {
                // Bytes on the connection as they are, outside the framing.
                const std::string raw = script.chunk();
                if (!raw.empty() && send(peer.get_file_desc(), raw.data(), raw.size(), MSG_NOSIGNAL) < 0) abort();
                break;
            }
        }
    }
    shutdown(peer.get_file_desc(), SHUT_WR);
}

// The job, with or without remapped names.
compat_lodax::Lodax job_record(const std::string& iwd, bool remaps) {
    compat_lodax::Lodax job = transfer_test_job(iwd);
    if (remaps) job.AssignValue("TransferOutputRemaps", "a=b;loop1=loop2;loop2=loop1;c=sub/d");
    return job;
}

VersionStamp peer_version(uint8_t mode) {
    switch (mode % 4) {
        case 0: return VersionStamp(6, 7, 6);
        case 1: return VersionStamp(6, 9, 4);
        case 2: return VersionStamp(7, 6, 0);
        default: return VersionStamp();
    }
}

// The downloader for the first byte's choice of job and peer version, set
// up as a fresh one is before its first download.
FileTransfer& downloader(uint8_t mode, const std::string& iwd) {
    static FileTransfer* downloaders[8] = {};
    FileTransfer*& download = downloaders[mode % 8];
    if (!download) {
        const compat_lodax::Lodax job = job_record(iwd, (mode & 4) != 0);
        download = new FileTransfer;
        if (download->SimpleInit(&job, false, false, nullptr, PRIV_UNKNOWN, false, false) != 1) abort();
        download->InitDownloadFilenameRemaps(&job);
        download->applyPeerVersion(peer_version(mode));
    }
    return *download;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    set_up_once();
    const uint8_t mode = data[0];
    const std::string iwd = fuzz_temp_dir() + "/iwd";
    const std::string outside = fuzz_temp_dir() + "/outside";
    mkdir(iwd.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    {
        ReliSock peer;
        ReliSock receiver;
        if (!fuzz_loopback_pair(peer, receiver)) abort();
        peer.timeout(0);
        receiver.timeout(1);
        PeerScript script(data + 1, size - 1);
        play(script, peer);
        // What DownloadFiles does with the stream SimpleInit was given.
        downloader(mode, iwd).Download(&receiver, true);
    }
    // Only the job's directory (and the statistics log) may have gained
    // anything.
    std::error_code ec;
    if (!std::filesystem::is_empty(outside, ec)) abort();
    for (const auto& entry : std::filesystem::directory_iterator(fuzz_temp_dir())) {
        const std::string path = entry.path().string();
        if (path != iwd && path != outside && path != statistics_log() && path != statistics_log() + ".old") abort();
    }
    for (const auto& entry : std::filesystem::directory_iterator(iwd)) std::filesystem::remove_all(entry.path(), ec);
    return 0;
}
