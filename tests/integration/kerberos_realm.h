// A Kerberos realm of a test's own for the daemon and the real client: the
// KDC made in a folder, the daemon's service key and alice's credential
// cache, and the settings each side takes.  Both ends of the realm live in
// the folder, which the test removes with everything else.
#ifndef TESTS_INTEGRATION_KERBEROS_REALM_H
#define TESTS_INTEGRATION_KERBEROS_REALM_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "varkel_io/security/test_kdc.h"
#include "varkel_utils/config/param_info.h"

// The daemon's principal in the realm.
constexpr char kKerberosServerPrincipal[] = "host/server.varkel.test@VARKEL.TEST";

// The realm in `folder` (made here), serving, with alice's credential
// cache readable by a child that leaves root; with a replay cache, the
// daemon keeps it in a private folder inside.  The daemon's settings (its
// principal and keytab, and the replay cache's folder) are added to
// `daemon_settings`; false (the test failed, with the log to read) when a
// step failed.
inline bool make_kerberos_realm(TestKdc& kdc, const std::string& folder, std::vector<std::string>& daemon_settings,
                                bool replay_cache = false) {
    mkdir(folder.c_str(), 0755);
    if (!kdc.create(folder)) {
        ADD_FAILURE() << "kdb5_util failed; see " << kdc.path("krb5-setup.log");
        return false;
    }
    if (replay_cache) {
        unsetenv("KRB5RCACHETYPE");
        const std::string replay = folder + "/replay";
        mkdir(replay.c_str(), 0700);
        daemon_settings.push_back("KERBEROS_REPLAY_CACHE_DIR=" + replay);
    }
    for (const char* query : {"addprinc -randkey host/server.varkel.test", "addprinc -randkey alice/lab",
                              "ktadd -k server.keytab host/server.varkel.test", "ktadd -k alice.keytab alice/lab"}) {
        if (!kdc.kadmin(query)) {
            ADD_FAILURE() << query << "; see " << kdc.path("krb5-setup.log");
            return false;
        }
    }
    if (!kdc.start()) {
        ADD_FAILURE() << "the KDC did not start; see " << kdc.path("krb5kdc.out");
        return false;
    }
    if (!kdc.run("/usr/bin/kinit -c FILE:" + kdc.path("alice.cc") + " -k -t alice.keytab alice/lab") ||
        chmod(kdc.path("alice.cc").c_str(), 0644) != 0) {
        ADD_FAILURE() << "kinit failed; see " << kdc.path("krb5-setup.log");
        return false;
    }
    daemon_settings.push_back(std::string("KERBEROS_SERVER_PRINCIPAL=") + kKerberosServerPrincipal);
    daemon_settings.push_back("KERBEROS_SERVER_KEYTAB=" + kdc.path("server.keytab"));
    return true;
}

// This process as alice's client of the realm's daemon.
inline void use_kerberos_client(const TestKdc& kdc) {
    param_table_set("KERBEROS_SERVER_PRINCIPAL", kKerberosServerPrincipal);
    setenv("KRB5CCNAME", ("FILE:" + kdc.path("alice.cc")).c_str(), 1);
}

#endif
