/*
 * Fails the proxy operations and provides working code for two text helpers. The failing calls go
 * through one helper that swaps a shared atomic pointer to the error text, which the getter and
 * setter also use, so a reader on another thread sees either the old text or the new one. The URL
 * test and the contact splitter touch none of that state.
 */
#include "varkel_io/security/x509_stubs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "varkel_utils/log/fatal_error.h"

namespace {

// Points only at string constants or at texts held by keep_text, so it can be replaced without
// freeing the old value.
std::atomic<const char*> current_error{""};

// Texts handed out by x509_error_string must outlive any later set from
// another thread, so each distinct text is kept once for the process.
const char* keep_text(const char* text) {
    static std::mutex lock;
    // Allocated and not deleted, so the texts outlive static destruction too. Set nodes do not
    // move on insert, which keeps earlier c_str() pointers valid.
    static std::set<std::string>* kept = new std::set<std::string>();
    std::lock_guard<std::mutex> guard(lock);
    return kept->insert(text).first->c_str();
}

int unsupported() {
    current_error.store(kX509UnsupportedText);
    return -1;
}

}  // namespace

int x509_activate() { return unsupported(); }

char* x509_proxy_default_filename() { return nullptr; }

time_t x509_proxy_expiry(const char*) { return unsupported(); }

int x509_receive_delegation(const char*, X509ReadCallback, void*, X509WriteCallback, void*, void**) {
    return unsupported();
}

int x509_receive_delegation_finish(X509ReadCallback, void*, void*) { return unsupported(); }

int x509_send_delegation(const char*, time_t, time_t*, X509ReadCallback, void*, X509WriteCallback, void*) {
    return unsupported();
}

const char* x509_error_string() { return current_error.load(); }

void set_x509_error_string(const char* text) {
    if (text == nullptr || *text == '\0') {
        current_error.store("");
    } else if (std::strcmp(text, kX509UnsupportedText) == 0) {
        current_error.store(kX509UnsupportedText);
    } else {
        current_error.store(keep_text(text));
    }
}

bool is_transfer_url(const char* text) {
    if (text == nullptr) return false;
    for (const char* prefix : {"http://", "https://", "ftp://", "gsiftp://"}) {
        if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

void split_service_contact(const char* text, char** host, char** port, char** service, char** subject) {
    if (text == nullptr) text = "";
    // One part may take the whole text, so each buffer has room for all of it. calloc's zeroes
    // terminate every part, including those left empty.
    const size_t size = std::strlen(text) + 1;
    char* my_host = static_cast<char*>(std::calloc(size, 1));
    char* my_port = static_cast<char*>(std::calloc(size, 1));
    char* my_service = static_cast<char*>(std::calloc(size, 1));
    char* my_subject = static_cast<char*>(std::calloc(size, 1));
    VARKEL_ASSERT_AS(my_host && my_port && my_service && my_subject, "my_host && my_port && my_service && my_subject");

    enum Part { HOST, PORT, SERVICE, SUBJECT };
    Part part = HOST;
    char* write = my_host;
    // Separators that switch the part are not copied: "h:80/s:a:b" gives "h", "80", "s" and "a:b",
    // while "h/s" leaves port and subject empty.
    for (const char* p = text; *p; ++p) {
        if (*p == ':' && part == HOST) {
            part = PORT;
            write = my_port;
        } else if (*p == ':' && (part == PORT || part == SERVICE)) {
            part = SUBJECT;
            write = my_subject;
        } else if (*p == '/' && (part == HOST || part == PORT)) {
            part = SERVICE;
            write = my_service;
        } else {
            *write++ = *p;
        }
    }

    auto hand_out = [](char* value, char** out) {
        if (out) {
            *out = value;
        } else {
            std::free(value);
        }
    };
    hand_out(my_host, host);
    hand_out(my_port, port);
    hand_out(my_service, service);
    hand_out(my_subject, subject);
}
