// The start-ups of a library host and of a daemon: each fills exactly the
// seams of its kind, once per process whichever thread calls first, and
// keeps what a test put in place before.  Every case runs in a child that
// the death-test machinery starts afresh from this binary's main, which
// starts nothing, so the child begins with every slot as the load left it.
#include "varkel_programs/program_startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_io/messaging/stream_auth.h"
#include "varkel_io/messaging/stream_delegation.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_io/security/slot_probes.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_io/security/x509_stubs.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_utils/identity/credential_sources.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/security/key_cache.h"

namespace {

using slot_probes::filled;
using slot_probes::method_registered;

enum Kind : unsigned { kHost = 1, kDaemon = 2, kBoth = kHost | kDaemon };

struct Service {
    const char* name;
    unsigned kinds;  // the kinds whose start-up fills it
    bool (*present)();
};

const Service kServices[] = {
    {"stream authenticator", kBoth, [] { return static_cast<bool>(stream_authenticator_maker()); }},
    {"stream delegation", kBoth, [] { return stream_delegation_services().error_text == x509_error_string; }},
    {"NTSSPI method", kBoth, [] { return method_registered(AUTH_METHOD_NTSSPI); }},
    {"SSL method", kBoth, [] { return method_registered(AUTH_METHOD_SSL); }},
    {"KERBEROS method", kBoth, [] { return method_registered(AUTH_METHOD_KERBEROS); }},
    {"PASSWORD method", kBoth, [] { return method_registered(AUTH_METHOD_PASSWORD); }},
    {"local credential store", kBoth, [] { return filled(set_local_credential_store); }},
    {"key cache entry operations", kBoth, [] { return key_cache_entry_services() != nullptr; }},
    {"broker route", kBoth, [] { return static_cast<bool>(stream_route_services().broker); }},
    {"collector location query", kHost, [] { return filled(set_daemon_collector_query_hook); }},
    {"name-lookup recorder", kDaemon, [] { return filled(set_name_resolve_hook); }},
    {"file-flush recorder", kDaemon, [] { return filled(set_fsync_hook); }},
    {"framework messages", kDaemon, [] { return static_cast<bool>(framework_services().send_string_message); }},
    {"broker registrations", kDaemon, [] { return static_cast<bool>(framework_services().make_broker_registrations); }},
    {"process-family factory", kDaemon, [] { return filled(set_proc_family_maker); }},
};

// The services whose presence is not what the kinds started (0: none
// started) lead one to expect, by name.
std::string unexpected(unsigned started) {
    std::string wrong;
    for (const Service& service : kServices) {
        const bool expected = (service.kinds & started) != 0;
        if (service.present() != expected) {
            wrong += std::string(service.name) + (expected ? " missing; " : " present; ");
        }
    }
    return wrong;
}

[[noreturn]] void exit_with(const std::string& wrong) {
    if (!wrong.empty()) fprintf(stderr, "%s\n", wrong.c_str());
    std::exit(wrong.empty() ? 0 : 1);
}

class ProgramStartUpTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProgramStartUpTest, EachKindFillsExactlyItsSeams) {
    const struct {
        const char* kind;
        void (*start)();
        unsigned started;
    } cases[] = {
        {"library host", start_library_host, kHost},
        {"daemon", start_daemon_program, kDaemon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EXIT(
            {
                std::string wrong = unexpected(0);
                if (wrong.empty()) {
                    c.start();
                    wrong = unexpected(c.started);
                } else {
                    wrong = "before the start-up: " + wrong;
                }
                exit_with(wrong);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Threads that start both kinds at once leave every seam filled once; a
// slot a test empties afterwards stays empty through later calls.
TEST_F(ProgramStartUpTest, StartsOnceWhicheverThreadComesFirst) {
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) threads.emplace_back(i % 2 ? start_library_host : start_daemon_program);
            for (std::thread& thread : threads) thread.join();
            std::string wrong = unexpected(kBoth);
            set_stream_authenticator_maker(nullptr);
            start_library_host();
            start_daemon_program();
            if (stream_authenticator_maker()) wrong += "stream authenticator installed again; ";
            exit_with(wrong);
        },
        ::testing::ExitedWithCode(0), "");
}

class StandInStore : public LocalCredentialStore {
public:
    bool query(const std::string&, std::string*) override { return false; }
    int store(const char*, const char*) override { return 0; }
};

bool stand_in_can_start(std::string& reason) {
    reason = "stand-in";
    return true;
}

Varkel_Auth_Base* stand_in_method(ReliSock*) { return nullptr; }

// A method and a credential store put in place before the start-up stay.
TEST_F(ProgramStartUpTest, WhatATestPutInPlaceFirstStays) {
    EXPECT_EXIT(
        {
            StandInStore store;
            set_local_credential_store(&store);
            AuthMethodProvider provider;
            provider.create = stand_in_method;
            provider.can_start = stand_in_can_start;
            set_auth_method_services(AUTH_METHOD_NTSSPI, provider);
            start_daemon_program();
            std::string wrong;
            if (set_local_credential_store(nullptr) != &store) wrong += "credential store replaced; ";
            if (auth_method_services(AUTH_METHOD_NTSSPI).create != stand_in_method) wrong += "method replaced; ";
            if (!method_registered(AUTH_METHOD_SSL)) wrong += "SSL method missing; ";
            exit_with(wrong);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
