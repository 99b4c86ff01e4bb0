// Socket hand-over between processes (see the header).
#include "platform/socket_handover.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

// Passes open descriptors between processes as control data riding on ordinary bytes of a local
// socket. The sender attaches the descriptor to its first sendmsg and finishes any remaining bytes
// with plain sends. The receiver makes one successful recvmsg per call and gathers descriptors in
// a record the caller may carry across several calls. The one-byte exchange of send_socket and
// receive_socket is built on these two functions.
bool send_bytes_with_socket(int channel, int fd, const void* data, size_t count) {
    // On a Linux stream socket, control data needs at least one byte of real data to travel with.
    if (count == 0) {
        errno = EINVAL;
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    iovec io{const_cast<char*>(bytes), count};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t sent;
    do {
        sent = sendmsg(channel, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) return false;
    // The descriptor went with the first bytes, so the rest goes out by send; repeating sendmsg
    // with the control data would hand over a second copy.
    size_t done = static_cast<size_t>(sent);
    while (done < count) {
        ssize_t more = send(channel, bytes + done, count - done, MSG_NOSIGNAL);
        if (more < 0 && errno == EINTR) continue;
        if (more <= 0) return false;
        done += static_cast<size_t>(more);
    }
    return true;
}

bool send_socket(int channel, int fd) {
    const char byte = 'S';
    return send_bytes_with_socket(channel, fd, &byte, 1);
}

ssize_t receive_bytes(int channel, void* buffer, size_t count, ReceivedDescriptors& got) {
    iovec io{buffer, count};
    // Room for more than one descriptor, so extra ones are seen and closed
    // rather than silently cut off.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t read_count;
    do {
        // The flag marks descriptors close-on-exec as they are created, leaving no gap in which
        // another thread's fork and exec could inherit one.
        read_count = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (read_count < 0 && errno == EINTR);
    if (read_count < 0) return -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header, which CMSG_LEN(0) takes off: with a 16-byte header and
        // 4-byte ints, a length of 24 means two descriptors.
        size_t n = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            // The count runs on across calls with the same record, so a descriptor in a later read
            // is closed if an earlier read already kept one.
            if (got.count++ == 0) {
                got.first = fd;
            } else {
                close(fd);
            }
        }
    }
    if (message.msg_flags & MSG_CTRUNC) got.truncated = true;
    return read_count;
}

int receive_socket(int channel) {
    char byte = 0;
    ReceivedDescriptors got;
    ssize_t read_count = receive_bytes(channel, &byte, 1, got);
    if (read_count < 0) return -1;
    if (read_count == 0 && got.count == 0) {
        errno = ECONNRESET;
        return -1;
    }
    // A byte without a descriptor is refused too. Extra descriptors were closed on arrival, which
    // leaves the kept one to close here.
    if (got.count != 1 || got.truncated) {
        if (got.first >= 0) close(got.first);
        errno = EPROTO;
        return -1;
    }
    return got.first;
}

bool set_descriptor_inheritable(int fd, bool inheritable) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    // Changes the close-on-exec bit alone and keeps other flags; when it already has the wanted
    // value, the second fcntl is skipped.
    int wanted = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    return wanted == flags || fcntl(fd, F_SETFD, wanted) == 0;
}

int socket_type(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return -1;
    return type;
}

}  // namespace platform
