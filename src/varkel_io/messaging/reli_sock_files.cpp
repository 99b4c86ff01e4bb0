// ReliSock: whole files between framed messages (see the header).  A file
// travels as a message holding its size, then its bytes raw on the
// connection; an empty or missing file as size 0 and the number 666 at the
// start of the next message, so the receiver stays in step.
//
// Invariants:
// - once a size is announced, the receiver takes exactly that many bytes
//   from the connection or fails with -1 (out of step); a local write error
//   switches it to discarding, so the stream stays in step for the next
//   message;
// - a receiver removes a file it failed to fill only when it is a regular
//   file: a device named as the destination is never unlinked;
// - a negative size (a sender whose offset lay past its file) fails the
//   transfer on both ends;
// - a sender never blocks opening its file: it opens without waiting and
//   sends only regular files, directories (refused as such) and the null
//   device, never what a named pipe, socket or device would produce.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "platform/clock_seam.h"
#include "platform/transmit_file.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/transfer_queue.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/process/setenv.h"

namespace {

constexpr unsigned int kEmptyFileMark = 666;
constexpr int64_t kWholeFileMaximum = 2147483647;

// The seconds and the microsecond part are joined in 64 bits: 2 seconds and 500000 microseconds
// give 2500000. A signed 32-bit count of microseconds would overflow after about 36 minutes.
int64_t usec_now() {
    int64_t seconds = 0;
    int32_t micros = 0;
    clock_services().precise(&seconds, &micros);
    return seconds * 1000000 + micros;
}

// Times one call for a counter of the transfer queue.
class Stopwatch {
public:
    Stopwatch() : start_(usec_now()) {}
    int64_t elapsed() const { return usec_now() - start_; }

private:
    int64_t start_;
};

// A null queue is accepted, so the transfer loops can call this after every piece without a test
// of their own.
void report_if_due(TransferQueueCounters* queue) {
    if (queue) queue->ReportIfDue(static_cast<time_t>(clock_services().now()));
}

// The path must not be null; callers test that first. The comparison uses the name
// safe_open_host_path() gives, which is also the name open_file_to_send() opens, so the test and
// the open speak of the same file.
bool is_null_device(const char* path) { return strcmp(safe_open_host_path(path), "/dev/null") == 0; }

// What a file that is not sent is, for the message that refuses it.
const char* kind_not_sent(mode_t mode) {
    // A null result lets the file go on. That includes directories, which put_file() on a
    // descriptor refuses later with EISDIR.
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return nullptr;
}

// The mode message that precedes a file sent with permissions.
bool read_file_mode(ReliSock& sock, unsigned short& mode) {
    // The mode has a message to itself, ahead of the one with the size. If its end were not
    // consumed here, get_file() would look for the size in the wrong message.
    sock.decode();
    if (!sock.code_file_mode(mode) || !sock.end_of_message()) {
        dprintf(D_ALWAYS, "ReliSock::get_file_with_permissions(): Failed to read permissions from peer\n");
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- sending

int ReliSock::put_placeholder_file(int64_t* size) {
    // The size ends its message, but the mark stays in a message left open, so whatever the caller
    // sends next follows it there. Do not end the message after the mark: get_file() reads the
    // mark without ending the message either, and the two ends would drift apart. A result of 0
    // means the stream is in step, -1 that sending failed.
    if (size) *size = 0;
    encode();
    int64_t zero = 0;
    unsigned int mark = kEmptyFileMark;
    if (!code(zero) || !end_of_message() || !code(mark)) {
        dprintf(D_ALWAYS, "ReliSock: put_file: failed to send dummy file size\n");
        return -1;
    }
    return 0;
}

// Returns a descriptor the caller must close, or -1 with errno telling why. Nothing is sent from
// here; put_file() answers a failure with the placeholder.
int ReliSock::open_file_to_send(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Opening a named pipe for reading normally waits for a writer, which O_NONBLOCK prevents.
    // O_CLOEXEC keeps the descriptor out of programs started by exec meanwhile.
    const int fd = ::open(safe_open_host_path(path), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        // close() may change errno, so the error that matters is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // The null device is itself a character device, so it has to be excepted before
    // kind_not_sent() judges the mode.
    const char* kind = is_null_device(path) ? nullptr : kind_not_sent(info.st_mode);
    if (kind != nullptr) {
        dprintf(D_ALWAYS, "ReliSock: put_file: %s is %s, not a regular file; it is not sent\n", path, kind);
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Not waiting was wanted only for the open. The flag is cleared and the others kept, so that
    // later reads behave as on an ordinary descriptor.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Returns 0 when all was sent, -5 when the limit cut the file short, -2 when the file could not be
// sent but the placeholder kept the stream in step, and -1 for other failures. The descriptor
// opened here is closed here.
int ReliSock::put_file(int64_t* size, const char* path, int64_t offset, int64_t limit, TransferQueueCounters* queue) {
    int fd = open_file_to_send(path);
    if (fd < 0) {
        // Kept because logging and sending the placeholder may change errno, and the caller should
        // see why the open failed.
        int error = errno;
        dprintf(D_ALWAYS, "ReliSock: put_file: Failed to open file %s, errno = %d.\n", path ? path : "", error);
        int rc = put_placeholder_file(size);
        errno = error;
        return rc < 0 ? -1 : -2;
    }
    dprintf(D_FULLDEBUG, "put_file: going to send from filename %s\n", path);
    int result = put_file(size, fd, offset, limit, queue);
    int saved = errno;
    // A failed close overrides the transfer's result, even a 0 or -5, with -1, and errno is then
    // the one close() left.
    if (::close(fd) != 0) {
        dprintf(D_ALWAYS, "ReliSock: put_file: close failed, errno = %d (%s)\n", errno, strerror(errno));
        return -1;
    }
    errno = saved;
    return result;
}

int ReliSock::put_file(int64_t* size, int fd, int64_t offset, int64_t limit, TransferQueueCounters* queue) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        dprintf(D_ALWAYS, "ReliSock: put_file: StatBuf failed: %d %s\n", errno, strerror(errno));
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        dprintf(D_ALWAYS, "ReliSock: put_file: Failed because directories are not supported.\n");
        // The receiver is already waiting for a size, so a refused directory is answered like an
        // empty file. With the placeholder sent the result is -2 and the connection can go on.
        int rc = put_placeholder_file(size);
        errno = EISDIR;
        return rc < 0 ? -1 : -2;
    }
    const int64_t file_size = info.st_size;
    dprintf(D_FULLDEBUG, "put_file: Found file size %" PRId64 "\n", file_size);
    const bool beyond_end = offset > file_size;
    if (beyond_end) {
        dprintf(D_ALWAYS, "ReliSock::put_file: offset %" PRId64 " is larger than file %" PRId64 "!\n", offset,
                file_size);
    }
    // A file of 1000 bytes with offset 200 gives 800; a limit of 300 cuts that to 300 and sets
    // limited. With a file of 60 and offset 100 the count is -40, which no limit of 0 or more can
    // replace, so the negative size reaches the receiver. A negative limit means no limit.
    int64_t count = file_size - offset;
    bool limited = false;
    if (limit >= 0 && limit < count) {
        count = limit;
        limited = true;
    }
    encode();
    if (!code(count) || !end_of_message()) {
        dprintf(D_ALWAYS, "ReliSock: put_file: Failed to send filesize.\n");
        return -1;
    }
    // The negative size tells the receiver to fail too; nothing follows it.
    if (beyond_end) {
        errno = EINVAL;
        return -1;
    }
    // With offset 0 no seek is made and reading starts where the descriptor stands, so a caller
    // passing its own descriptor must have it at the start of the file.
    if (offset > 0 && lseek(fd, offset, SEEK_SET) < 0) {
        dprintf(D_ALWAYS, "ReliSock: put_file: Seek failed: %s\n", strerror(errno));
        return -1;
    }
    dprintf(D_FULLDEBUG, "put_file: sending %" PRId64 " bytes\n", count);
    int64_t sent = 0;
    // A count of 0 arises from an empty file, an offset exactly at its end or a limit of 0. All
    // three need the mark, because the receiver looks for it whenever the announced size is 0.
    if (count > 0) {
        if (send_file_bytes(fd, offset, count, queue, sent) < 0) return -1;
    } else {
        unsigned int mark = kEmptyFileMark;
        if (!code(mark)) {
            dprintf(D_ALWAYS, "ReliSock: put_file: failed to send dummy file size\n");
            return -1;
        }
    }
    dprintf(D_FULLDEBUG, "ReliSock: put_file: sent %" PRId64 " bytes\n", sent);
    // The file may have shrunk since fstat(). The receiver still expects the announced count, so a
    // shortfall is a failure that leaves the connection out of step.
    if (sent < count) {
        dprintf(D_ALWAYS, "ReliSock: put_file: only sent %" PRId64 " bytes out of %" PRId64 "\n", sent, count);
        return -1;
    }
    if (limited) {
        dprintf(D_ALWAYS,
                "ReliSock: put_file: only sent %" PRId64 " bytes out of %" PRId64
                " because maximum upload bytes was exceeded.\n",
                sent, file_size - offset);
        // A cut transfer reports the bytes sent, whereas the full one below reports the size of
        // the whole file, including any part before offset.
        if (size) *size = count;
        return -5;
    }
    if (size) *size = file_size;
    return 0;
}

// Sends the raw bytes after the size message and leaves their number in sent. A result of 0 does
// not by itself mean that all went out: the loop also ends with 0 when the file runs dry, and
// put_file() compares sent with count.
int ReliSock::send_file_bytes(int fd, int64_t offset, int64_t count, TransferQueueCounters* queue, int64_t& sent) {
    sent = 0;
    // The platform call moves bytes straight from the file to the socket, so it serves only when
    // nothing has to be encrypted. It also needs a start at offset 0 and a count below the
    // maximum; a count equal to the maximum already takes the loop.
    if (!crypto_on() && offset == 0 && count < kWholeFileMaximum) {
        // The size message may still sit in the stream's buffer. It has to leave before raw bytes
        // are written to the socket directly, or they would overtake it.
        if (!prepare_for_nobuffering(stream_unknown)) {
            dprintf(D_ALWAYS, "ReliSock: put_file: failed to drain buffers!\n");
            return -1;
        }
        Stopwatch watch;
        bool ok = platform::transmit_file(fd_, fd, count, timeout_, sent);
        // Counted before ok is examined, so a transfer that failed midway still adds the bytes
        // that went out.
        bytes_sent_ += static_cast<float>(sent);
        if (queue) {
            queue->AddUsecNetWrite(watch.elapsed());
            queue->AddBytesSent(sent);
        }
        if (!ok) {
            dprintf(D_ALWAYS, "ReliSock: put_file: TransmitFile() failed, errno=%d\n", errno);
            return -1;
        }
        report_if_due(queue);
        return 0;
    }
    char buffer[kRawPieceSize];
    while (sent < count) {
        // The minimum is taken in 64 bits and narrowed afterwards, which is sound because the
        // result is at most kRawPieceSize. The last piece is the remainder, so never more than the
        // announced count is sent, even if the file has grown.
        int want = static_cast<int>(std::min<int64_t>(kRawPieceSize, count - sent));
        Stopwatch read_watch;
        ssize_t got;
        do {
            got = ::read(fd, buffer, static_cast<size_t>(want));
        } while (got < 0 && errno == EINTR);
        if (queue) queue->AddUsecFileRead(read_watch.elapsed());
        // End of file and a read error both stop the loop here; the caller notices either through
        // sent being below count.
        if (got <= 0) break;
        Stopwatch write_watch;
        int put = put_bytes_nobuffer(buffer, static_cast<int>(got));
        if (queue) queue->AddUsecNetWrite(write_watch.elapsed());
        if (put < 0) {
            dprintf(D_ALWAYS, "ReliSock::put_file: failed to put %d bytes (put_bytes_nobuffer() returned %d)\n",
                    static_cast<int>(got), put);
            return -1;
        }
        if (queue) queue->AddBytesSent(put);
        sent += put;
        report_if_due(queue);
    }
    return 0;
}

namespace {

bool send_file_mode(ReliSock& sock) {
    unsigned short mode = 0;
    dprintf(D_FULLDEBUG, "ReliSock::put_file_with_permissions(): going to send permissions %o\n", mode);
    sock.encode();
    if (!sock.code_file_mode(mode) || !sock.end_of_message()) {
        dprintf(D_ALWAYS, "ReliSock::put_file_with_permissions(): Failed to send permissions\n");
        return false;
    }
    return true;
}

}  // namespace

// The mode message goes first because get_file_with_permissions() reads it before the size. If it
// fails, -1 is returned and no size is sent.
int ReliSock::put_file_with_permissions(int64_t* size, const char* path, int64_t limit, TransferQueueCounters* queue) {
    if (!send_file_mode(*this)) return -1;
    return put_file(size, path, 0, limit, queue);
}

int ReliSock::put_file_with_permissions(int64_t* size, int fd, int64_t limit, TransferQueueCounters* queue) {
    if (!send_file_mode(*this)) return -1;
    return put_file(size, fd, 0, limit, queue);
}

// ---------------------------------------------------------------- receiving

int ReliSock::get_file(int64_t* size, const char* path, bool flush, bool append, int64_t limit,
                       TransferQueueCounters* queue) {
    // The null device under either name: the bytes are read and dropped,
    // and nothing is opened or removed.
    if (path && is_null_device(path)) return get_file(size, kDiscardDescriptor, false, false, limit, queue);
    errno = 0;
    // Without append the old contents go at the open, before the size is known, so a transfer that
    // fails later cannot bring them back. The mode 0600 matters only when the file is created.
    int flags =
        SAFE_O_WRONLY | SAFE_O_CREAT | SAFE_O_BINARY | SAFE_O_SEQUENTIAL | (append ? SAFE_O_APPEND : SAFE_O_TRUNC);
    int fd = safe_open_file(path, flags, 0600);
    if (fd < 0) {
        int error = errno;
        dprintf(D_ALWAYS, "get_file(): Failed to open file %s, errno = %d: %s.\n", path ? path : "", error,
                strerror(error));
        // The peer sends its bytes whether or not the file could be opened, so they are read and
        // dropped. Only if that works is the open's error reported as -2; a -1 or -5 from the
        // stream takes precedence.
        int result = get_file(size, kDiscardDescriptor, false, false, limit, queue);
        if (result < 0) return result;
        errno = error;
        return -2;
    }
    struct stat info;
    // Asked of the open descriptor before the transfer, so it describes the file really being
    // written. If fstat() fails, regular stays false and nothing is removed.
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    dprintf(D_FULLDEBUG, "get_file(): going to write to filename %s\n", path);
    int result = get_file(size, fd, flush, append, limit, queue);
    int saved = errno;
    if (::close(fd) != 0) {
        dprintf(D_ALWAYS, "ReliSock: get_file: close failed, errno = %d (%s)\n", errno, strerror(errno));
        // Some file systems report a failed write only at close, so an otherwise good transfer
        // becomes a failure here and its file is removed below.
        result = -1;
        saved = errno;
    }
    if (result < 0 && regular && ::unlink(path) != 0) {
        dprintf(D_FULLDEBUG, "get_file(): failed to unlink file %s errno = %d: %s.\n", path, errno, strerror(errno));
    }
    errno = saved;
    return result;
}

// Returns 0 on success, -3 when writing failed but all bytes were consumed, -5 when the limit was
// passed, and -1 otherwise. After -3 the next message can be read as usual; after -5 bytes may
// remain unread on the connection. The descriptor stays the caller's to close.
int ReliSock::get_file(int64_t* size, int fd, bool flush, bool append, int64_t limit, TransferQueueCounters* queue) {
    int64_t announced = 0;
    decode();
    if (!code(announced) || !end_of_message()) {
        dprintf(D_ALWAYS, "Failed to receive filesize in ReliSock::get_file\n");
        return -1;
    }
    if (announced < 0) {
        // A sender whose offset lay past its file: nothing follows, and
        // there is no file to take.
        dprintf(D_ALWAYS, "get_file: peer announced a negative file size %" PRId64 "\n", announced);
        errno = EINVAL;
        return -1;
    }
    if (append && fd != kDiscardDescriptor) lseek(fd, 0, SEEK_END);
    dprintf(D_FULLDEBUG, "get_file: Receiving %" PRId64 " bytes\n", announced);
    int64_t counted = 0;
    int write_error = 0;
    int result = receive_file_bytes(fd, announced, limit, queue, counted, write_error);
    // After these results the position in the stream cannot be relied on, so neither the mark nor
    // anything else is read.
    if (result == -5 || result == -1) return result;
    // The mark is the first item of the sender's next message. That message is not ended here,
    // since the caller goes on to read the rest of it.
    if (announced == 0) {
        unsigned int mark = 0;
        if (!code(mark) || mark != kEmptyFileMark) {
            dprintf(D_ALWAYS, "get_file: Zero-length file check failed!\n");
            return -1;
        }
    }
    // There is no point in forcing a file to disk after a write error; -3 goes back to the caller
    // instead.
    if (flush && fd != kDiscardDescriptor && result == 0 && timed_fsync(fd) != 0) {
        dprintf(D_ALWAYS, "get_file(): ERROR on fsync: %d\n", errno);
        return -1;
    }
    if (fd == kDiscardDescriptor || result == -3) {
        dprintf(D_FULLDEBUG, "get_file(): consumed %" PRId64 " bytes of file transmission\n", counted);
    } else {
        dprintf(D_FULLDEBUG, "get_file: wrote %" PRId64 " bytes to file\n", counted);
    }
    // This outranks a write error: if the connection also ended early, the result is -1 and not
    // -3, and size is left untouched.
    if (counted < announced) {
        dprintf(D_ALWAYS, "get_file(): ERROR: received %" PRId64 " bytes, expected %" PRId64 "!\n", counted, announced);
        return -1;
    }
    if (size) *size = counted;
    // Logging may have changed errno, so it is set last: to the write error for -3, to 0 for
    // success.
    errno = write_error;
    return result;
}

// The loop counts bytes taken from the connection, not bytes written, because staying in step
// depends on the former. fd is a copy, so turning it into kDiscardDescriptor after a write error
// does not affect the caller's descriptor.
int ReliSock::receive_file_bytes(int fd, int64_t size, int64_t limit, TransferQueueCounters* queue, int64_t& counted,
                                 int& write_error) {
    char buffer[kRawPieceSize];
    int result = 0;
    counted = 0;
    while (counted < size) {
        int want = static_cast<int>(std::min<int64_t>(kRawPieceSize, size - counted));
        Stopwatch read_watch;
        int got = get_bytes_nobuffer(buffer, want);
        if (queue) queue->AddUsecNetRead(read_watch.elapsed());
        if (got <= 0) break;
        if (queue) queue->AddBytesReceived(got);
        if (fd != kDiscardDescriptor) {
            Stopwatch write_watch;
            int written = 0;
            // write() may take only part of a piece: of 1000 bytes it might accept 600, and the
            // next round offers the other 400 from buffer + 600.
            while (written < got) {
                ssize_t n = ::write(fd, buffer + written, static_cast<size_t>(got - written));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    write_error = errno;
                    dprintf(D_ALWAYS, "ReliSock::get_file: write() returned %d: %s (errno=%d)\n", static_cast<int>(n),
                            strerror(write_error), write_error);
                    // The rest is still read from the stream, so the next
                    // message finds it in step.
                    result = -3;
                    fd = kDiscardDescriptor;
                    break;
                }
                if (n == 0) {
                    // Nothing written and no error: the rest is discarded
                    // as after a failure, since retrying could spin.
                    dprintf(D_ALWAYS,
                            "ReliSock::get_file: write() returned 0: wrote %d out of %d bytes (errno=%d %s)\n", written,
                            got, errno, strerror(errno));
                    // The error must not be 0, because get_file() hands it on in errno along with
                    // -3.
                    write_error = errno ? errno : EIO;
                    result = -3;
                    fd = kDiscardDescriptor;
                    break;
                }
                written += static_cast<int>(n);
            }
            if (queue) queue->AddUsecFileWrite(write_watch.elapsed());
        }
        counted += got;
        report_if_due(queue);
        // Checked after each piece has been written, so counted can pass the limit by up to one
        // piece. Hitting the limit exactly is allowed, and a negative limit turns the check off.
        if (limit >= 0 && counted > limit) {
            dprintf(D_ALWAYS,
                    "get_file: aborting after downloading %ld of %ld bytes, because max transfer size is exceeded.\n",
                    static_cast<long>(counted), static_cast<long>(size));
            return -5;
        }
    }
    return result;
}

int ReliSock::get_file_with_permissions(int64_t* size, const char* path, bool flush, int64_t limit,
                                        TransferQueueCounters* queue) {
    unsigned short mode = 0;
    if (!read_file_mode(*this, mode)) return -1;
    int result = get_file(size, path, flush, false, limit, queue);
    if (result < 0) return result;
    if (path && is_null_device(path)) return result;
    if (mode == 0) {
        dprintf(D_FULLDEBUG,
                "ReliSock::get_file_with_permissions(): received null permissions from peer, not setting\n");
    }
    return result;
}

// The mode is read first but applied only after the contents have arrived. A failing fchmod() is
// logged and does not change the result, as the file itself is complete.
int ReliSock::get_file_with_permissions(int64_t* size, int fd, bool flush, int64_t limit,
                                        TransferQueueCounters* queue) {
    unsigned short mode = 0;
    if (!read_file_mode(*this, mode)) return -1;
    int result = get_file(size, fd, flush, false, limit, queue);
    if (result < 0 || fd == kDiscardDescriptor) return result;
    // Zero means that no permissions were given, and the file keeps those it has. Otherwise only
    // the nine permission bits are taken, so 04755 from the peer becomes 0755 and a set-user-ID
    // bit is never applied.
    if (mode == 0) {
        dprintf(D_FULLDEBUG,
                "ReliSock::get_file_with_permissions(): received null permissions from peer, not setting\n");
    } else if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
        dprintf(D_ALWAYS, "ReliSock::get_file_with_permissions(): fchmod(%o) failed, errno = %d (%s)\n", mode & 0777,
                errno, strerror(errno));
    }
    return result;
}
