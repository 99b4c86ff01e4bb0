// A fake resolver for tests: names answer the addresses a test lists (with
// the canonical name it gives, if any), addresses answer the names it lists,
// and every forward lookup is noted.  Installed through the resolver seam;
// one at a time, on the test's thread.
#ifndef TESTS_VARKEL_UTILS_NET_FAKE_RESOLVER_H
#define TESTS_VARKEL_UTILS_NET_FAKE_RESOLVER_H

#include <gtest/gtest.h>

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "varkel_utils/net/resolver.h"
#include "varkel_utils/net/sockaddr.h"

struct FakeResolver {
    std::map<std::string, std::vector<std::string>> forward;  // name -> numeric addresses
    std::map<std::string, std::string> canonical;             // name -> canonical name
    std::map<std::string, std::string> reverse;               // numeric address -> name
    std::vector<std::string> asked;

    // A name with its canonical name and one address.
    void add(const std::string& name, const std::string& canonical_name, const std::string& address) {
        forward[name] = {address};
        canonical[name] = canonical_name;
    }
    void install() {
        current() = this;
        set_net_services(NetSeam{lookup, free_address_list_copy, error_text, reverse_lookup, host_entry, devices});
    }
    static void uninstall() {
        reset_net_services();
        current() = nullptr;
    }

private:
    static FakeResolver*& current() {
        static FakeResolver* resolver = nullptr;
        return resolver;
    }
    static addrinfo* entry(const std::string& text) {
        auto* e = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo)));
        varkel_sockaddr address;
        EXPECT_TRUE(address.from_ip_string(text)) << text;
        e->ai_family = address.family();
        e->ai_socktype = SOCK_STREAM;
        e->ai_addrlen = address.system_length();
        e->ai_addr = static_cast<sockaddr*>(malloc(e->ai_addrlen));
        memcpy(e->ai_addr, address.as_sockaddr(), e->ai_addrlen);
        return e;
    }
    static int lookup(const char* node, const char*, const addrinfo*, addrinfo** result) {
        FakeResolver* self = current();
        const std::string name = node ? node : "";
        self->asked.push_back(name);
        auto it = self->forward.find(name);
        if (it == self->forward.end() || it->second.empty()) return EAI_NONAME;
        addrinfo* head = nullptr;
        addrinfo** tail = &head;
        for (const std::string& text : it->second) {
            *tail = entry(text);
            tail = &(*tail)->ai_next;
        }
        auto canonical_name = self->canonical.find(name);
        if (canonical_name != self->canonical.end()) head->ai_canonname = strdup(canonical_name->second.c_str());
        *result = head;
        return 0;
    }
    static const char* error_text(int) { return "no such name"; }
    static int reverse_lookup(const sockaddr* sa, socklen_t, char* host, socklen_t len) {
        FakeResolver* self = current();
        auto it = self->reverse.find(varkel_sockaddr(sa).ip_text().toStdString());
        if (it == self->reverse.end()) return EAI_NONAME;
        snprintf(host, len, "%s", it->second.c_str());
        return 0;
    }
    static bool host_entry(const char*, std::string&, std::vector<std::string>&, std::vector<varkel_sockaddr>&) {
        return false;
    }
    static bool devices(bool, bool, std::vector<NetworkDevice>&) { return false; }
};

#endif
