// Contact-string grammar (see the header).
#include "varkel_io/messaging/contact_text.h"

#include <cstdlib>
#include <cstring>

#include "platform/ascii_text.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

// Reads and writes contact strings in both of their forms. The angle-bracket form is first split
// into host, port and parameters, and the still escaped parameters are then decoded into a map;
// encoding runs the other way. The brace form is cut at its square brackets, and each piece goes
// through a strict parser whose fixed item order and blanks mirror what as_text() writes. Parsers
// advance a pointer only over text they have accepted and report failure by returning false.
char* heap_copy(const char* begin, size_t length) {
    char* out = static_cast<char*>(malloc(length + 1));
    if (!out) return nullptr;
    memcpy(out, begin, length);
    out[length] = '\0';
    return out;
}

// These characters are written as they are; '%', '&', ';' and '=' must stay out of the set,
// because the decoder gives them a meaning.
bool is_plain_param_char(unsigned char c) {
    return ascii_isalnum(c) || c == '#' || c == '+' || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' ||
           c == '_';
}

// A head token: '"', the value, '"', ';' (at least three characters).
bool unquote_head_token(const std::string& token, std::string& value) {
    // The size test comes first because size() - 2 would wrap around on a shorter token. The
    // shortest token accepted is two quotes and a semicolon, which gives an empty value.
    if (token.size() < 3 || token.front() != '"' || token[token.size() - 2] != '"' || token.back() != ';') {
        return false;
    }
    value = token.substr(1, token.size() - 3);
    return true;
}

// Reads "<prefix><token> " where the token is a run of non-blank characters
// of at most max_len; advances p past the blank.
bool read_head_token(const char*& p, const char* prefix, size_t max_len, std::string& token) {
    size_t n = strlen(prefix);
    if (strncmp(p, prefix, n) != 0) return false;
    p += n;
    const char* start = p;
    while (*p && *p != ' ' && *p != ']') ++p;
    // The limit counts the quotes and the semicolon too, so a limit of 64 leaves 61 characters for
    // the value. The run has to end at a blank; reaching ']' or the end of the text fails.
    if (p == start || static_cast<size_t>(p - start) > max_len || *p != ' ') return false;
    token.assign(start, static_cast<size_t>(p - start));
    ++p;
    return true;
}

bool read_int(const char*& p, int& value) {
    char* end = nullptr;
    // strtol skips leading blanks and takes a sign, so negative values pass here; the range test
    // keeps the cast to int from changing the value.
    long v = strtol(p, &end, 10);
    if (end == p || v < -2147483647L - 1 || v > 2147483647L) return false;
    value = static_cast<int>(v);
    p = end;
    return true;
}

// One route from "[" to its "]" (exclusive), in the writer's form.
bool parse_route(const char* p, const char* end, SourceRoute& route) {
    // The copy ends where the route ends, so the searches below cannot run on into the next route.
    std::string text(p, static_cast<size_t>(end - p));
    p = text.c_str();
    if (strncmp(p, "[ ", 2) != 0) return false;
    p += 2;
    std::string token;
    std::string value;
    if (!read_head_token(p, "p=", 16, token) || !unquote_head_token(token, value)) return false;
    if (value == "primary") {
        route.protocol = RouteProtocol::kPrimary;
    } else if (value == "IPv4") {
        route.protocol = RouteProtocol::kIpv4;
    } else if (value == "IPv6") {
        route.protocol = RouteProtocol::kIpv6;
    } else {
        return false;
    }
    if (!read_head_token(p, "a=", 64, token) || !unquote_head_token(token, route.address)) return false;
    if (strncmp(p, "port=", 5) != 0) return false;
    p += 5;
    if (!read_int(p, route.port) || strncmp(p, "; ", 2) != 0) return false;
    p += 2;
    if (!read_head_token(p, "n=", 64, token) || !unquote_head_token(token, route.network)) return false;

    // The head items have a fixed order, but these may come in any order. Each one ends with a
    // semicolon and a blank, so after the last one p stands at the end of the text.
    while (*p) {
        const char* eq = strchr(p, '=');
        if (!eq) return false;
        std::string key(p, static_cast<size_t>(eq - p));
        if (key.empty() || key.find_first_of(" ;") != std::string::npos) return false;
        p = eq + 1;
        std::string item;
        bool quoted = *p == '"';
        if (quoted) {
            // The value ends at a quote followed by a semicolon, so a quote elsewhere inside it is
            // kept.
            const char* close = strstr(p + 1, "\";");
            if (!close) return false;
            item.assign(p + 1, static_cast<size_t>(close - p - 1));
            p = close + 2;
        } else {
            const char* semi = strchr(p, ';');
            if (!semi) return false;
            item.assign(p, static_cast<size_t>(semi - p));
            p = semi + 1;
        }
        if (*p != ' ') return false;
        ++p;
        // A key that matches none of these branches is skipped once its form has been checked, so
        // routes with further items still parse.
        if (key == "alias" || key == "spid" || key == "brxid" || key == "brxspid") {
            if (!quoted) return false;
            std::string& field = key == "alias"   ? route.alias
                                 : key == "spid"  ? route.spid
                                 : key == "brxid" ? route.brxid
                                                  : route.brxspid;
            field = item;
        } else if (key == "noUDP") {
            if (quoted || (!item.empty() && item != "true")) return false;
            route.noUDP = true;
        } else if (key == "brokerIndex") {
            const char* q = item.c_str();
            if (quoted || !read_int(q, route.brokerIndex)) return false;
        }
    }
    return true;
}

}  // namespace

bool looks_like_ipv6_host(const char* text) {
    if (!text) return false;
    const char* first = strchr(text, ':');
    if (!first) return false;
    const char* second = strchr(first + 1, ':');
    if (!second) return false;
    const char* question = strchr(text, '?');
    // A colon after the '?' belongs to the parameters: in "h:1?a=b:c" the second one lies behind
    // the '?', so the answer is false.
    return !question || second < question;
}

bool split_contact_text(const char* text, char** host, char** port, char** params) {
    if (host) *host = nullptr;
    if (port) *port = nullptr;
    if (params) *params = nullptr;
    if (!text || *text != '<') return false;
    const char* p = text + 1;
    const char* host_begin;
    size_t host_len;
    // Brackets let the host contain colons: "<[::1]:80?a=1>" gives "::1", "80" and "a=1".
    if (*p == '[') {
        const char* close = strchr(p + 1, ']');
        if (!close) return false;
        host_begin = p + 1;
        host_len = static_cast<size_t>(close - host_begin);
        p = close + 1;
    } else {
        host_begin = p;
        host_len = strcspn(p, ":?>");
        p += host_len;
    }
    const char* port_begin = nullptr;
    size_t port_len = 0;
    if (*p == ':') {
        // A colon without digits gives an empty port text, while no colon at all leaves the port
        // null.
        port_begin = ++p;
        while (ascii_isdigit(*p)) ++p;
        port_len = static_cast<size_t>(p - port_begin);
    }
    const char* params_begin = nullptr;
    size_t params_len = 0;
    if (*p == '?') {
        params_begin = ++p;
        const char* close = strchr(p, '>');
        if (!close) return false;
        params_len = static_cast<size_t>(close - p);
        p = close;
    }
    if (*p != '>' || p[1] != '\0') return false;
    // Copies are made only once the whole text has been accepted, so a false return leaves the
    // caller nothing to free.
    if (host) *host = heap_copy(host_begin, host_len);
    if (port && port_begin) *port = heap_copy(port_begin, port_len);
    if (params && params_begin) *params = heap_copy(params_begin, params_len);
    return true;
}

bool url_decode_param(const char* text, size_t max_count, std::string& out) {
    out.clear();
    for (size_t k = 0; k < max_count && text[k]; ++k) {
        if (text[k] != '%') {
            out.push_back(text[k]);
            continue;
        }
        // Both digits must lie inside the counted text.
        if (k + 2 >= max_count) return false;
        int hi = hex_digit_value(text[k + 1]);
        // The second digit is read only after the first proved valid, so a text ending right after
        // '%' is not read past its terminator. "%2f" gives 2 * 16 + 15 = 47, which is '/'.
        int lo = hi < 0 ? -1 : hex_digit_value(text[k + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        k += 2;
    }
    return true;
}

void url_encode_param(const std::string& text, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    // Iterating as unsigned char keeps c >> 4 within 0..15 for bytes above 127. The output is
    // appended to and not cleared, which encode_contact_params() relies on.
    for (unsigned char c : text) {
        if (is_plain_param_char(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

// Adds to the map without clearing it, and a later duplicate key replaces the earlier value.
// Entries read before a malformed item remain there when false is returned.
bool decode_contact_params(const char* text, ContactParams& params) {
    const char* p = text;
    for (;;) {
        while (*p == '&' || *p == ';') ++p;
        if (!*p) return true;
        // Lengths are measured on the escaped text, so an escaped separator such as "%26" stays
        // inside its key or value.
        size_t key_len = strcspn(p, "=&;");
        if (key_len == 0) return false;
        std::string key;
        std::string value;
        if (!url_decode_param(p, key_len, key)) return false;
        p += key_len;
        if (*p == '=') {
            ++p;
            size_t value_len = strcspn(p, "&;");
            if (!url_decode_param(p, value_len, value)) return false;
            p += value_len;
        }
        params[key] = value;
    }
}

std::string encode_contact_params(const ContactParams& params) {
    std::string out;
    for (const auto& item : params) {
        if (!out.empty()) out.push_back('&');
        url_encode_param(item.first, out);
        // An empty value is written as the bare key, which decodes to an empty value again: {a:
        // "1", b: ""} becomes "a=1&b".
        if (!item.second.empty()) {
            out.push_back('=');
            url_encode_param(item.second, out);
        }
    }
    return out;
}

const char* route_protocol_name(RouteProtocol protocol) {
    switch (protocol) {
        case RouteProtocol::kIpv4: return "IPv4";
        case RouteProtocol::kIpv6: return "IPv6";
        case RouteProtocol::kPrimary: break;
    }
    return "primary";
}

std::string SourceRouteRecord::as_text() const {
    std::string out = "[ p=\"";
    out += route_protocol_name(protocol);
    out += "\"; a=\"" + address + "\"; port=" + std::to_string(port) + "; n=\"" + network + "\";";
    const std::pair<const char*, const std::string*> optional[] = {
        {"alias", &alias}, {"spid", &spid}, {"brxid", &brxid}, {"brxspid", &brxspid}};
    for (const auto& item : optional) {
        // Every optional item brings its own leading blank, which serves as the blank
        // parse_route() demands after the previous semicolon.
        if (!item.second->empty()) out += std::string(" ") + item.first + "=\"" + *item.second + "\";";
    }
    if (noUDP) out += " noUDP=true;";
    if (brokerIndex != -1) out += " brokerIndex=" + std::to_string(brokerIndex) + ";";
    out += " ]";
    return out;
}

bool parse_route_list(const char* text, std::vector<SourceRoute>& routes, std::string* host, std::string* port) {
    routes.clear();
    if (!text || *text != '{') return false;
    const char* p = text + 1;
    const char* last_close = nullptr;
    for (const char* open = strchr(p, '['); open; open = strchr(p, '[')) {
        const char* close = strchr(open, ']');
        if (!close) return false;
        SourceRoute route;
        if (!parse_route(open, close, route)) return false;
        routes.push_back(route);
        p = close + 1;
        last_close = close;
    }
    // At least one route is required, so "{}" fails, and the closing brace must come after the
    // last route.
    if (!last_close || !strchr(last_close, '}')) return false;
    for (const SourceRoute& r : routes) {
        // The first match wins; when there is none, host and port keep what the caller had in
        // them.
        if (r.protocol == RouteProtocol::kPrimary && r.brxid.empty()) {
            if (host) *host = r.address;
            if (port) *port = std::to_string(r.port);
            break;
        }
    }
    return true;
}

void strip_quotes(std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
}

void strip_quoted_item(char* text) {
    size_t n = text ? strlen(text) : 0;
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
        // The ranges overlap, hence memmove. For a quoted "ab" n is 4: two bytes move down and the
        // terminator goes to index 2.
        memmove(text, text + 1, n - 2);
        text[n - 2] = '\0';
    }
}
