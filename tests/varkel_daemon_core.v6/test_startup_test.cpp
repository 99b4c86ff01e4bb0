// The test program's start-up (run by every test binary's main): in a fresh
// process, where nothing but the start-up has run, the lower layers find
// the services it fills before any security object or framework exists,
// and what is constructed later installs nothing, so they answer the same
// whatever a program makes first.  Each case runs in a child that the
// death-test machinery starts afresh from this binary's main.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "varkel_daemon_core.v6/runtime_stats.h"
#include "varkel_io/messaging/stream_auth.h"
#include "varkel_io/messaging/stream_delegation.h"
#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/slot_probes.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_io/security/x509_stubs.h"
#include "varkel_utils/identity/credential_sources.h"
#include "varkel_utils/net/resolver.h"
#include "varkel_utils/process/setenv.h"
#include "varkel_utils/security/key_cache.h"

namespace {

using slot_probes::filled;
using slot_probes::method_registered;

struct StartupService {
    const char* name;
    bool (*present)();
};

const StartupService kServices[] = {
    {"stream authenticator", [] { return static_cast<bool>(stream_authenticator_maker()); }},
    {"stream delegation", [] { return stream_delegation_services().error_text == x509_error_string; }},
    {"NTSSPI method", [] { return method_registered(AUTH_METHOD_NTSSPI); }},
    {"SSL method", [] { return method_registered(AUTH_METHOD_SSL); }},
    {"KERBEROS method", [] { return method_registered(AUTH_METHOD_KERBEROS); }},
    {"PASSWORD method", [] { return method_registered(AUTH_METHOD_PASSWORD); }},
    {"local credential store", [] { return filled(set_local_credential_store); }},
    {"key cache entry operations", [] { return key_cache_entry_services() != nullptr; }},
    {"name-lookup recorder", [] { return filled(set_name_resolve_hook); }},
    {"file-flush recorder", [] { return filled(set_fsync_hook); }},
};

// Ends the child: 0 when every service is as `expected`, else 1 with the
// names of the others on standard error.
[[noreturn]] void exit_unless_all(bool expected) {
    std::string wrong;
    for (const StartupService& service : kServices) {
        if (service.present() != expected) wrong += std::string(service.name) + "; ";
    }
    if (!wrong.empty()) fprintf(stderr, "not as expected: %s\n", wrong.c_str());
    std::exit(wrong.empty() ? 0 : 1);
}

class TestStartUpTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TestStartUpTest, EveryServiceIsThereBeforeAnyObjectIsMade) {
    EXPECT_EXIT(exit_unless_all(true), ::testing::ExitedWithCode(0), "");
}

// A lookup is counted in the framework's summaries although no framework
// exists in the process.
int failing_lookup(const char*, const char*, const addrinfo*, addrinfo** out) {
    *out = nullptr;
    return EAI_FAIL;
}

TEST_F(TestStartUpTest, LookupsAreCountedBeforeAnyFrameworkExists) {
    EXPECT_EXIT(
        {
            const long long all = dc_name_resolve_summary(NameResolveProbe::kAll).value.count;
            const long long failed = dc_name_resolve_summary(NameResolveProbe::kFail).value.count;
            NetSeam seam = net_services();
            seam.getaddrinfo = failing_lookup;
            set_net_services(seam);
            AddressListHolder answer;
            const int rc = ipv6_getaddrinfo("nowhere.example.net", nullptr, answer, default_lookup_hints());
            reset_net_services();
            const bool counted = rc == EAI_FAIL &&
                                 dc_name_resolve_summary(NameResolveProbe::kAll).value.count == all + 1 &&
                                 dc_name_resolve_summary(NameResolveProbe::kFail).value.count == failed + 1;
            std::exit(counted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// With every service taken out, making the objects that once installed
// them (a security manager, a cached session, the framework's statistics)
// leaves every slot empty.
TEST_F(TestStartUpTest, ObjectsMadeLaterInstallNothing) {
    EXPECT_EXIT(
        {
            set_stream_authenticator_maker(nullptr);
            set_stream_delegation_services(StreamDelegation{});
            for (int bit : {AUTH_METHOD_NTSSPI, AUTH_METHOD_SSL, AUTH_METHOD_KERBEROS, AUTH_METHOD_PASSWORD}) {
                set_auth_method_services(bit, AuthMethodProvider{});
            }
            set_local_credential_store(nullptr);
            set_key_cache_entry_services(nullptr);
            set_name_resolve_hook(nullptr);
            set_fsync_hook(nullptr);
            { SecMan manager; }
            { KeyCacheEntry entry("made-later", nullptr, nullptr, nullptr, 0, 0); }
            { DaemonCore::RuntimeStats statistics; }
            exit_unless_all(false);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
