// See transfer_url.h.
#include "varkel_utils/jobs/transfer_url.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/strings/mystring.h"

namespace {

struct UrlParts {
    bool has_method = false, has_server = false, has_path = false;
    std::string method, server, path;
    int port = -1;
};

// atoi's reading of a port (leading blanks, a sign, digits), saturating
// instead of overflowing.
int port_number(const char* s) {
    while (ascii_isspace(static_cast<unsigned char>(*s))) ++s;
    // Text without digits gives 0, so "h:" has port 0 and not the -1 of an absent port.
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    long long v = 0;
    for (; ascii_isdigit(static_cast<unsigned char>(*s)); ++s) {
        v = v * 10 + (*s - '0');
        // Clamping after each digit keeps v * 10 + 9 far inside long long, however many digits
        // follow. "99999999999" gives 2147483647.
        if (v > INT_MAX) v = INT_MAX;
    }
    return static_cast<int>(negative ? -v : v);
}

UrlParts split_url(const char* text) {
    UrlParts parts;
    if (!text) return parts;
    const char* rest = text;
    if (const char* colon = strchr(text, ':')) {
        parts.has_method = true;
        parts.method.assign(text, static_cast<size_t>(colon - text));
        rest = colon + 1;
    }
    if (rest[0] == '/' && rest[1] == '/') {
        rest += 2;
        const char* slash = strchr(rest, '/');
        std::string server = slash ? std::string(rest, static_cast<size_t>(slash - rest)) : std::string(rest);
        std::string::size_type colon = server.find(':');
        if (colon != std::string::npos) {
            // The port must be read before the resize below cuts it off the server text.
            parts.port = port_number(server.c_str() + colon + 1);
            server.resize(colon);
        }
        parts.has_server = true;
        parts.server = server;
        // Without a slash, rest moves to the terminating NUL, which leaves the path absent.
        rest = slash ? slash : rest + strlen(rest);
    }
    if (*rest) {
        parts.has_path = true;
        parts.path = rest;
    }
    return parts;
}

char* dup_or_null(bool present, const std::string& s) { return present ? strdup(s.c_str()) : nullptr; }

}  // namespace

void parse_transfer_url(const char* text, char** method, char** server, int* port, char** path) {
    UrlParts parts = split_url(text);
    if (method) *method = dup_or_null(parts.has_method, parts.method);
    if (server) *server = dup_or_null(parts.has_server, parts.server);
    if (port) *port = parts.port;
    if (path) *path = dup_or_null(parts.has_path, parts.path);
}

void parse_transfer_url(const char* text, MyString* method, MyString* server, int* port, MyString* path) {
    UrlParts parts = split_url(text);
    if (method) *method = parts.method;
    if (server) *server = parts.server;
    if (port) *port = parts.port;
    if (path) *path = parts.path;
}

const char* url_scheme_end(const char* text) {
    if (!text || !ascii_isalpha(static_cast<unsigned char>(*text))) return nullptr;
    const char* p = text + 1;
    while (ascii_isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
    // The tests stop at the first mismatch, so nothing past the terminating NUL is read.
    if (p[0] == ':' && p[1] == '/' && p[2] == '/' && p[3] != '\0') return p;
    return nullptr;
}

MyString url_scheme(const char* text) {
    MyString scheme;
    // The end points at the ":", so the difference is the scheme's length without it.
    if (const char* end = url_scheme_end(text)) scheme.assignChars(text, static_cast<int>(end - text));
    return scheme;
}

std::string url_userinfo_removed(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    size_t mark = text.find("://");
    while (mark != std::string::npos) {
        // A scheme's last character must stand right before "://".
        const bool after_scheme = mark > 0 && (ascii_isalnum(static_cast<unsigned char>(text[mark - 1])) ||
                                               text[mark - 1] == '+' || text[mark - 1] == '-' || text[mark - 1] == '.');
        const size_t authority = mark + 3;
        size_t end = authority;
        while (end < text.size() && std::strchr("/?#\"' \t\r\n", text[end]) == nullptr) ++end;
        // Taking the last "@" removes a password that contains one: "u:p@q@h" leaves "h". The
        // backward search can run past the authority's start, so the result is checked against it
        // below.
        const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (after_scheme && at != std::string::npos && at >= authority && at < end) {
            out.append(text, copied, authority - copied);
            copied = at + 1;
        }
        // The search goes on at the authority's end, so a further URL inside a path or query is
        // handled as well.
        mark = text.find("://", end > authority ? end : authority);
    }
    // Adds the rest after the last removal, or the whole text when nothing was removed.
    out.append(text, copied, std::string::npos);
    return out;
}
