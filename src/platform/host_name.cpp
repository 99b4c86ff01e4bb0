// Host names from gethostname(2) and the resolver; never locale-dependent.
#include "platform/host_name.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/ascii_text.h"

namespace platform {

namespace {

// Answers the machine's names, all derived from host_name, which prefers g_override to what the
// system reports. The mutex guards g_override alone and is released before another name function
// or the resolver is called, since a std::mutex must not be locked twice by one thread.
std::mutex g_mutex;
std::string g_override;

std::string upper_ascii(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(ascii_toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

std::string host_name() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_override.empty()) return g_override;
    }
    char buf[256] = {};
    // One byte is kept back from gethostname, so the zeroed buffer still ends in a null when a
    // long name is cut off.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

std::string full_host_name() {
    std::string name = host_name();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // An override is returned as it stands, with or without a dot, so the resolver is not
        // asked.
        if (!g_override.empty()) return name;
    }
    if (name.find('.') != std::string::npos) return name;
    std::string canon = canonical_host_name();
    return canon.empty() ? name : canon;
}

std::string canonical_host_name() {
    std::string name = host_name();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_override.empty()) return name;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    std::string canon;
    // No service: its name would tie the answer to /etc/services, which
    // minimal systems lack, and it does not change the canonical name.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname) canon = res->ai_canonname;
        freeaddrinfo(res);
    }
    return canon;
}

std::string computer_name() {
    std::string name = host_name();
    std::string::size_type dot = name.find('.');
    // The first dot ends the short name: web1.lan gives WEB1, and a name without a dot is kept
    // whole.
    if (dot != std::string::npos) name.resize(dot);
    return upper_ascii(name);
}

void set_host_name_for_testing(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override = name;
}

}  // namespace platform
