// Named pipes over AF_UNIX stream sockets (see the header).
#include "platform/local_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

// Carries named pipes over Unix stream sockets. local_pipe_path turns a pipe name into a socket
// path, which local_pipe_listen binds and local_pipe_connect opens, both building the address with
// make_address. A connection is handed out only after local_peer_trusted accepted the user at the
// other end and the socket was made blocking again; on a non-blocking one the read and write loops
// would fail with EAGAIN halfway through.
const char* const kPipePrefixes[] = {"\\\\.\\pipe\\", "//./pipe/"};

bool make_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The limit keeps one byte for the final null that memset left: where sun_path has 108 bytes,
    // a path may have 107.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

bool set_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

std::string local_pipe_path(const char* name, const char* run_dir) {
    if (!name) return std::string();
    for (const char* prefix : kPipePrefixes) {
        const size_t length = std::strlen(prefix);
        if (std::strncmp(name, prefix, length) == 0) {
            std::string path = run_dir ? run_dir : "";
            if (!path.empty() && path.back() != '/') path += '/';
            // With run_dir /run/x, //./pipe/abc gives /run/x/abc; with none it gives abc. A name
            // without either prefix is returned unchanged below.
            return path + (name + length);
        }
    }
    return name;
}

LocalPipeOpen local_pipe_connect(const std::string& path, int* fd, int* error) {
    *fd = -1;
    *error = 0;
    sockaddr_un address;
    if (!make_address(path, address)) {
        *error = errno;
        return LocalPipeOpen::kFailed;
    }
    // Non-blocking, so a full backlog answers EAGAIN instead of holding us.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *error = errno;
        return LocalPipeOpen::kFailed;
    }
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *error = errno;
        close(s);
        // ENOENT means there is no socket file and ECONNREFUSED that nobody listens on it; to the
        // caller both mean no server is there. The code was saved before close, which may change
        // errno.
        if (*error == ENOENT || *error == ECONNREFUSED) return LocalPipeOpen::kNotFound;
        if (*error == EAGAIN) return LocalPipeOpen::kBusy;
        return LocalPipeOpen::kFailed;
    }
    if (!local_peer_trusted(s)) {
        *error = EPERM;
        close(s);
        return LocalPipeOpen::kRefusedPeer;
    }
    if (!set_blocking(s)) {
        *error = errno;
        close(s);
        return LocalPipeOpen::kFailed;
    }
    *fd = s;
    return LocalPipeOpen::kOpened;
}

bool local_peer_trusted(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // The kernel recorded these ids when the peer connected or began to listen, so they do not
    // depend on anything the peer sends. A failed query counts as a refusal.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

bool local_pipe_write_all(int fd, const void* data, size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
        // ends the process. send may take less than asked: 10 of 25 bytes leaves 15 for the next
        // round.
        ssize_t n = send(fd, p, count, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool local_pipe_read_all(int fd, void* data, size_t count) {
    char* p = static_cast<char*>(data);
    while (count > 0) {
        ssize_t n = read(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // read sets no errno at the end of the stream, so one is supplied here; without it the
            // caller would see a stale value for a message cut short.
            errno = ECONNRESET;
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

int local_pipe_listen(const std::string& path, int backlog) {
    sockaddr_un address;
    if (!make_address(path, address)) return -1;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        // Only the last directory is made: for /run/a/b/sock, /run/a must already exist. One that
        // is already there is accepted as it is.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // A socket file left by a listener that died holds the name; nobody
    // listens on it any more.
    struct stat st;
    // bind fails with EADDRINUSE while the name exists, so the socket file must go first. lstat
    // does not follow a link, so links and ordinary files are left in place and make bind fail.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, backlog) != 0) {
        // close may overwrite errno, and the caller needs the reason bind or listen failed.
        int saved = errno;
        close(s);
        errno = saved;
        return -1;
    }
    return s;
}

}  // namespace platform
