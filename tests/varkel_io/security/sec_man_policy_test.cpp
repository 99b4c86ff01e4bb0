// The security policy: the local policy of a level from the configuration,
// its memo, the configuration stop on a requirement that does not read, the
// reconciliation of two policies, and peers' lists that try to overrun or
// rewrite the negotiated record.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "security_test_support.h"
#include "varkel_io/security/security_settings.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

using Names = std::set<std::string>;

// Each call of policy() builds its own SecMan, so nothing a manager remembers passes from one call
// to the next, and a setting changed between two calls is seen by the second. Tests that look at
// the memo keep a manager of their own instead.
class PolicyTest : public SecManTest {
protected:
    // The local policy of the level; "<failed>" in Authentication when the
    // policy cannot be resolved.
    compat_lodax::Lodax policy(PermissionLevel level, bool raw = false) {
        compat_lodax::Lodax record;
        SecMan manager;
        // A failed build is turned into a marker in the record, so a table of cases can hold
        // success and failure in the same column and compare one string for both.
        if (!manager.FillInSecurityPolicyAd(level, &record, raw)) record.InsertLiteral("Authentication", "<failed>");
        return record;
    }
};

TEST_F(PolicyTest, NothingConfiguredGivesTheDefaultClientPolicy) {
    // The order of the two passes matters: the daemon identity set in the second is not undone, so
    // the tool has to come first, while the identity the fixture starts with still holds.
    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "tool");
        if (daemon) set_subsystem_identity("MALVEK", SUBSYSTEM_TYPE_AUTO);
        compat_lodax::Lodax record = policy(CLIENT_PERM);
        // Comparing the whole set of names also catches an attribute too many. ParentUniqueID, for
        // one, must be missing here, because no parent id has been set yet; it is expected further
        // down, once one has.
        EXPECT_EQ(names_of(record),
                  (Names{"AuthMethods", "CryptoMethods", "OutgoingNegotiation", "Authentication", "Encryption",
                         "Integrity", "Enact", "Subsystem", "ServerPid", "SessionDuration", "SessionLease"}));
        EXPECT_EQ(text_of(record, "Authentication"), "OPTIONAL");
        EXPECT_EQ(text_of(record, "Encryption"), "OPTIONAL");
        EXPECT_EQ(text_of(record, "Integrity"), "OPTIONAL");
        EXPECT_EQ(text_of(record, "OutgoingNegotiation"), "PREFERRED");
        EXPECT_EQ(text_of(record, "AuthMethods"), "NTSSPI,KERBEROS,CLAIMTOBE");
        EXPECT_EQ(text_of(record, "CryptoMethods"), "BLOWFISH,3DES");
        // The duration is compared as text and the lease as an integer, since the two are stored
        // with different types. A daemon's session defaults to a day (86400 seconds), a tool's to
        // a minute.
        EXPECT_EQ(text_of(record, "SessionDuration"), daemon ? "86400" : "60");
        EXPECT_EQ(int_of(record, "SessionLease"), 3600);
        EXPECT_EQ(text_of(record, "Enact"), "NO");
        EXPECT_EQ(text_of(record, "Subsystem"), daemon ? "MALVEK" : "TOOL");
        EXPECT_EQ(int_of(record, "ServerPid"), getpid());
    }
    // Other levels have no CLAIMTOBE; a known parent is named.
    SecMan::setParentUniqueId("host:1:2");
    // The daemon identity from the last pass of the loop is still in force, so the shorter method
    // list comes from the level and not from a change of program.
    compat_lodax::Lodax record = policy(DAEMON);
    EXPECT_EQ(text_of(record, "AuthMethods"), "NTSSPI,KERBEROS");
    EXPECT_EQ(text_of(record, "ParentUniqueID"), "host:1:2");
}

TEST_F(PolicyTest, DependenciesBetweenFeatures) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> settings;
        bool raw;
        // An empty encryption text marks a case whose policy fails; the loop then compares only
        // the authentication column and skips the other three.
        const char *authentication, *encryption, *integrity, *negotiation;
    };
    // Encryption or integrity needs authentication. Encryption REQUIRED alone lifts authentication
    // and negotiation from their defaults to REQUIRED and leaves integrity OPTIONAL; integrity
    // PREFERRED lifts them to PREFERRED. With authentication NEVER a required feature is a
    // contradiction and the policy fails, also when the words are "yes" and "false". Negotiation
    // NEVER, or a raw request, turns all four to NEVER, even over authentication configured as
    // REQUIRED.
    const Case cases[] = {
        {{{"SEC_CLIENT_ENCRYPTION", "REQUIRED"}, {"SEC_CLIENT_AUTHENTICATION", "NEVER"}},
         false,
         "<failed>",
         "",
         "",
         ""},
        {{{"SEC_DEFAULT_ENCRYPTION", "REQUIRED"}}, false, "REQUIRED", "REQUIRED", "OPTIONAL", "REQUIRED"},
        {{{"SEC_CLIENT_NEGOTIATION", "NEVER"}}, false, "NEVER", "NEVER", "NEVER", "NEVER"},
        {{{"SEC_DEFAULT_AUTHENTICATION", "REQUIRED"}}, true, "NEVER", "NEVER", "NEVER", "NEVER"},
        {{{"SEC_DEFAULT_INTEGRITY", "yes"}, {"SEC_CLIENT_AUTHENTICATION", "false"}}, false, "<failed>", "", "", ""},
        {{{"SEC_CLIENT_INTEGRITY", "Preferred"}}, false, "PREFERRED", "OPTIONAL", "PREFERRED", "PREFERRED"},
    };
    for (const Case& c : cases) {
        // Without this, settings would pile up from case to case: the NEVER for client
        // authentication in the first case would contradict the required encryption of the second
        // and make it fail too.
        param_table_clear();
        for (const auto& setting : c.settings) param_table_set(setting.first, setting.second);
        compat_lodax::Lodax record = policy(CLIENT_PERM, c.raw);
        SCOPED_TRACE(c.settings.front().first);
        EXPECT_EQ(text_of(record, "Authentication"), c.authentication);
        if (*c.encryption) {
            EXPECT_EQ(text_of(record, "Encryption"), c.encryption);
            EXPECT_EQ(text_of(record, "Integrity"), c.integrity);
            EXPECT_EQ(text_of(record, "OutgoingNegotiation"), c.negotiation);
        }
    }
    // These are checked once after the loop, so they show that a failing case logged its reason
    // but not which one: both the first and the fifth case end in this contradiction.
    EXPECT_TRUE(logged("SECMAN: failure! can't resolve security policy:"));
    EXPECT_TRUE(logged("SECMAN:   SEC_AUTHENTICATION=\"NEVER\""));
}

TEST_F(PolicyTest, SessionDurationAndLeaseSettings) {
    // The identity supplies the name inside the program's own key used below, and its default
    // duration of 86400 differs from each value the test sets, so a setting that was ignored would
    // show.
    set_subsystem_identity("MALVEK", SUBSYSTEM_TYPE_AUTO);
    param_table_set("SEC_DEFAULT_SESSION_DURATION", "500");
    param_table_set("SEC_DEFAULT_SESSION_LEASE", "30");
    // The duration is configured as text of digits and must come back as the same text. Each
    // expectation builds the policy anew, so the one after the next setting reads that setting.
    EXPECT_EQ(text_of(policy(CLIENT_PERM), "SessionDuration"), "500");
    EXPECT_EQ(int_of(policy(CLIENT_PERM), "SessionLease"), 30);
    // The program's own key wins over the plain one.
    param_table_set("SEC_MALVEK_DEFAULT_SESSION_DURATION", "700");
    EXPECT_EQ(text_of(policy(CLIENT_PERM), "SessionDuration"), "700");
    // A temporary session lasts a minute whatever is configured.
    compat_lodax::Lodax record;
    // The last argument asks for a temporary session. Both configured durations, 500 and 700, are
    // still in the table, and 60 must win over them.
    SecMan().FillInSecurityPolicyAd(CLIENT_PERM, &record, false, true);
    EXPECT_EQ(text_of(record, "SessionDuration"), "60");
}

TEST_F(PolicyTest, InvalidRequirementStopsTheProgramNamingKeyAndValue) {
    param_table_set("SEC_DEFAULT_INTEGRITY", "maybe");
    // The statement runs in a child process, because the stop ends the process that meets it. The
    // test program itself goes on and only checks the child's exit code.
    EXPECT_EXIT(
        {
            compat_lodax::Lodax record;
            SecMan().FillInSecurityPolicyAd(CLIENT_PERM, &record);
        },
        ::testing::ExitedWithCode(4), "");
    // The line was written by the child process, so it can be found here only because the log
    // outlives that process; a log held in the child's memory would be gone.
    EXPECT_TRUE(logged("ERROR \"SECMAN: SEC_DEFAULT_INTEGRITY=maybe is invalid!\""));
}

TEST_F(PolicyTest, InvalidRequirementUnderAHostHookFailsTheCallAndKeepsNoMemo) {
    param_table_set("SEC_DEFAULT_INTEGRITY", "maybe");
    // Under this hook the stop becomes an exception in the same process, so the manager that was
    // interrupted can be used again afterwards. The old hook is kept because the setting is global
    // to the process.
    ConfigFatalHook previous = set_config_fatal_hook([](const char* message) { throw std::runtime_error(message); });
    SecMan manager;
    compat_lodax::Lodax* record = nullptr;
    try {
        manager.cachedSecurityPolicyAd(CLIENT_PERM, record);
        // This records a failure without throwing, so control still reaches the line that puts the
        // previous hook back. Left in place, the hook would make later tests throw where they
        // expect an exit.
        ADD_FAILURE() << "no stop";
    } catch (const std::runtime_error& stop) {
        EXPECT_STREQ(stop.what(), "SECMAN: SEC_DEFAULT_INTEGRITY=maybe is invalid!");
    }
    set_config_fatal_hook(previous);
    // The exception left the call before a record was handed out, so the caller's pointer must be
    // as it was.
    EXPECT_EQ(record, nullptr);
    // Once the administrator mends the value the same request builds.
    param_table_set("SEC_DEFAULT_INTEGRITY", "never");
    // Manager, level and raw flag are the same as in the interrupted call. Had that call left
    // anything in the memo, this one would answer from it and never read the mended value.
    ASSERT_TRUE(manager.cachedSecurityPolicyAd(CLIENT_PERM, record));
    EXPECT_EQ(text_of(*record, "Integrity"), "NEVER");
}

// It stands at namespace scope because its address is handed to the settings code, which may write
// through it for longer than one test's locals live.
long g_lookups = 0;

// The number of setting lookups tells a rebuild from a remembered answer: more than zero means the
// policy was built, zero means the memo gave it. The counter is set back to zero before each call
// that must be judged alone.
TEST_F(PolicyTest, MemoRebuildsOnlyWhenTheRequestChanges) {
    count_security_setting_lookups(&g_lookups);
    SecMan manager;
    compat_lodax::Lodax* first = nullptr;
    compat_lodax::Lodax* again = nullptr;
    g_lookups = 0;
    ASSERT_TRUE(manager.cachedSecurityPolicyAd(CLIENT_PERM, first));
    EXPECT_GT(g_lookups, 0);
    g_lookups = 0;
    ASSERT_TRUE(manager.cachedSecurityPolicyAd(CLIENT_PERM, again));
    EXPECT_EQ(g_lookups, 0);
    // Equal pointers show that the second call handed out the very record of the first, not a new
    // one with the same content.
    EXPECT_EQ(again, first);

    // Only the raw flag differs from the call before, and that alone must count as a changed
    // request. The content shows it too, since a raw policy has authentication NEVER.
    ASSERT_TRUE(manager.cachedSecurityPolicyAd(CLIENT_PERM, again, true));
    EXPECT_GT(g_lookups, 0);
    EXPECT_EQ(text_of(*again, "Authentication"), "NEVER");

    // A failed build is remembered as a failure and leaves the out alone.
    param_table_set("SEC_CLIENT_ENCRYPTION", "REQUIRED");
    param_table_set("SEC_CLIENT_AUTHENTICATION", "NEVER");
    compat_lodax::Lodax* untouched = nullptr;
    // The memo last served the raw request, so asking without the flag is a change again and the
    // two settings above are read. They contradict each other, so the build fails.
    EXPECT_FALSE(manager.cachedSecurityPolicyAd(CLIENT_PERM, untouched));
    g_lookups = 0;
    EXPECT_FALSE(manager.cachedSecurityPolicyAd(CLIENT_PERM, untouched));
    // No lookup on the second failure: the memo must hold "failed" as an answer of its own,
    // distinct from "nothing built yet".
    EXPECT_EQ(g_lookups, 0);
    EXPECT_EQ(untouched, nullptr);

    // A copy starts with a fresh memo.
    SecMan copy(manager);
    // The manager that was copied remembers a failure. With the settings cleared the policy can be
    // resolved again, so a copy that took over the memo would still answer false here.
    param_table_clear();
    EXPECT_TRUE(copy.cachedSecurityPolicyAd(CLIENT_PERM, untouched));
    EXPECT_NE(untouched, nullptr);
    reset_security_settings();
}

// Makes one party's record with the same requirement for all three features, so one reconciliation
// tests the three together. A null requirement leaves the record empty, as from a peer that sent
// none of them.
compat_lodax::Lodax side(const char* requirement) {
    compat_lodax::Lodax record;
    if (requirement) {
        for (const char* feature : {"Authentication", "Encryption", "Integrity"})
            record.InsertLiteral(feature, requirement);
    }
    return record;
}

TEST_F(PolicyTest, ReconciliationTable) {
    // Rows: the client's requirement; columns: the daemon's NEVER, OPTIONAL,
    // PREFERRED, REQUIRED and a missing one.
    const char* const daemons[] = {"NEVER", "OPTIONAL", "PREFERRED", "REQUIRED", nullptr};
    // The actions stand in the order of the daemons array; column is the index into both, so a
    // requirement added to one needs a column in the other.
    struct Row {
        const char* client;
        const char* actions[5];
    };
    // PREFERRED against NEVER gives NO, against OPTIONAL it gives YES. FAIL comes where one side
    // requires what the other refuses, and for a text that is no requirement, whatever the daemon
    // says. The column of the missing requirement equals the OPTIONAL one in each row.
    const Row table[] = {
        {"REQUIRED", {"FAIL", "YES", "YES", "YES", "YES"}},  {"PREFERRED", {"NO", "YES", "YES", "YES", "YES"}},
        {"OPTIONAL", {"NO", "NO", "YES", "YES", "NO"}},      {"NEVER", {"NO", "NO", "NO", "FAIL", "NO"}},
        {"maybe", {"FAIL", "FAIL", "FAIL", "FAIL", "FAIL"}},
    };
    for (const Row& row : table) {
        for (int column = 0; column < 5; ++column) {
            SCOPED_TRACE(std::string(row.client) + " against " + (daemons[column] ? daemons[column] : "(none)"));
            auto negotiated = SecMan::ReconcileSecurityPolicyAds(side(row.client), side(daemons[column]));
            // One feature that cannot be agreed yields no record at all, so there is nothing
            // further to look at in this cell.
            if (std::string(row.actions[column]) == "FAIL") {
                EXPECT_EQ(negotiated, nullptr);
                continue;
            }
            ASSERT_NE(negotiated, nullptr);
            for (const char* feature : {"Authentication", "Encryption", "Integrity"})
                EXPECT_EQ(text_of(*negotiated, feature), row.actions[column]);
            // AuthRequired is expected only when a feature is switched on though neither side
            // demands it. PREFERRED against OPTIONAL gives YES and the attribute; PREFERRED
            // against REQUIRED gives YES without it; OPTIONAL against NEVER gives NO and none. The
            // null test comes first because a std::string cannot be made from a null pointer.
            bool required = std::string(row.client) == "REQUIRED" ||
                            (daemons[column] && std::string(daemons[column]) == "REQUIRED");
            bool unrequired = std::string(row.actions[column]) == "YES" && !required;
            EXPECT_EQ(negotiated->Lookup("AuthRequired") != nullptr, unrequired);
            EXPECT_EQ(text_of(*negotiated, "Enact"), "YES");
        }
    }
}

TEST_F(PolicyTest, MethodsDurationsAndLeases) {
    compat_lodax::Lodax client = side("OPTIONAL"), daemon = side("PREFERRED");
    client.InsertLiteral("AuthMethods", "ntsspi,KERBEROS");
    daemon.InsertLiteral("AuthMethods", "KERBEROS, NTSSPI");
    client.InsertLiteral("CryptoMethods", "3DES,BLOWFISH");
    daemon.InsertLiteral("CryptoMethods", "BLOWFISH");
    client.InsertLiteral("SessionLease", 3600LL);
    daemon.InsertLiteral("SessionLease", 0LL);
    daemon.InsertLiteral("SessionDuration", "86400");
    auto negotiated = SecMan::ReconcileSecurityPolicyAds(client, daemon);
    ASSERT_NE(negotiated, nullptr);
    // The order is the daemon's and the spelling the client's: "ntsspi,KERBEROS" against
    // "KERBEROS, NTSSPI" gives "KERBEROS,ntsspi". Names match without regard to case or to the
    // space after a comma.
    EXPECT_EQ(text_of(*negotiated, "AuthMethodsList"), "KERBEROS,ntsspi");
    // The single method is the first of the common list, so the daemon's order decides which one
    // is tried first.
    EXPECT_EQ(text_of(*negotiated, "AuthMethods"), "KERBEROS");
    EXPECT_EQ(text_of(*negotiated, "CryptoMethods"), "BLOWFISH");
    // A lease of 0 means that side sets none, so the other side's 3600 stands. It is 0 only when
    // both sides say 0, as in the second half of the test.
    EXPECT_EQ(int_of(*negotiated, "SessionLease"), 3600);
    EXPECT_EQ(text_of(*negotiated, "SessionDuration"), "0");  // the client sent none

    // The same two records are used again. Inserting under a name already present replaces its
    // value, and what is not touched here, such as the daemon's duration and methods, carries
    // over.
    client.InsertLiteral("SessionLease", 0LL);
    client.InsertLiteral("SessionDuration", "60");
    client.InsertLiteral("AuthMethods", "SSL");
    negotiated = SecMan::ReconcileSecurityPolicyAds(client, daemon);
    ASSERT_NE(negotiated, nullptr);
    EXPECT_EQ(int_of(*negotiated, "SessionLease"), 0);
    // The shorter duration wins: 60 from the client against the daemon's 86400.
    EXPECT_EQ(text_of(*negotiated, "SessionDuration"), "60");
    // SSL is not among the daemon's methods. The common list is then present but empty, the single
    // method is left out, and the reconciliation still succeeds, so a caller must expect a record
    // without AuthMethods.
    EXPECT_EQ(text_of(*negotiated, "AuthMethodsList"), "");
    EXPECT_EQ(negotiated->Lookup("AuthMethods"), nullptr);
}

TEST_F(PolicyTest, HostileListsNeitherOverrunNorAddAttributes) {
    std::string repeated;
    while (repeated.size() < 10 * 1024) repeated += "KERBEROS,";
    // Pasted unescaped into the text of a record, this would end the string early and add Enact
    // and Injected as attributes. Read as a list it falls apart at commas and spaces, which is why
    // the first method expected below is KERBEROS with the quote and semicolon still attached.
    const std::string quoting = "KERBEROS\"; Enact=\"YES,CLAIMTOBE\"; Injected=\"1";
    struct Case {
        std::string client_methods, daemon_methods, first;
    };
    const Case cases[] = {
        {repeated, "KERBEROS", "KERBEROS"},
        {quoting, quoting, "KERBEROS\";"},
    };
    for (const Case& c : cases) {
        compat_lodax::Lodax client = side("OPTIONAL"), daemon = side("OPTIONAL");
        client.InsertLiteral("AuthMethods", c.client_methods);
        daemon.InsertLiteral("AuthMethods", c.daemon_methods);
        client.InsertLiteral("CryptoMethods", c.client_methods);
        daemon.InsertLiteral("CryptoMethods", c.daemon_methods);
        auto negotiated = SecMan::ReconcileSecurityPolicyAds(client, daemon);
        ASSERT_NE(negotiated, nullptr);
        // The exact set is compared, so an attribute smuggled in through a list would show as an
        // extra name. AuthRequired is missing because OPTIONAL against OPTIONAL gives NO, and
        // SessionLease because neither side sent one.
        EXPECT_EQ(names_of(*negotiated), (Names{"Authentication", "Encryption", "Integrity", "AuthMethodsList",
                                                "AuthMethods", "CryptoMethods", "SessionDuration", "Enact"}));
        EXPECT_EQ(text_of(*negotiated, "Enact"), "YES");
        EXPECT_EQ(text_of(*negotiated, "AuthMethods"), c.first);
    }
    // Past the bounds the reconciliation refuses the lists.
    std::string huge;
    while (huge.size() <= SecMan::kMaxPeerListLength) huge += "SSL,";
    // The loop above stops at the first length over the limit, so the text stays just past it if
    // the constant is changed.
    compat_lodax::Lodax client = side("OPTIONAL"), daemon = side("OPTIONAL");
    client.InsertLiteral("AuthMethods", huge);
    daemon.InsertLiteral("AuthMethods", "SSL");
    EXPECT_EQ(SecMan::ReconcileSecurityPolicyAds(client, daemon), nullptr);
    EXPECT_TRUE(logged("refusing an authentication method list"));
    std::string common;
    // The same repeated text was accepted above against a single name. With it on both sides the
    // intersection is refused.
    EXPECT_FALSE(SecMan::intersectMethodLists(repeated.c_str(), repeated.c_str(), common));
}

TEST_F(PolicyTest, VocabularyTables) {
    struct Requirement {
        const char* text;
        // Each text is read by two vocabularies that do not agree: "false" is NEVER as a
        // requirement but FAIL as an action, and "Required" is no action at all. A single letter P
        // is enough for PREFERRED.
        SecRequirement requirement;
        SecFeatureAction action;
    };
    const Requirement requirements[] = {
        {"TRUE", SEC_REQ_REQUIRED, SEC_FEAT_ACT_INVALID},
        {"yes", SEC_REQ_REQUIRED, SEC_FEAT_ACT_YES},
        {"Required", SEC_REQ_REQUIRED, SEC_FEAT_ACT_INVALID},
        {"false", SEC_REQ_NEVER, SEC_FEAT_ACT_FAIL},
        {"no", SEC_REQ_NEVER, SEC_FEAT_ACT_NO},
        {"optional", SEC_REQ_OPTIONAL, SEC_FEAT_ACT_INVALID},
        {"P", SEC_REQ_PREFERRED, SEC_FEAT_ACT_INVALID},
        {"", SEC_REQ_INVALID, SEC_FEAT_ACT_INVALID},
    };
    for (const Requirement& r : requirements) {
        EXPECT_EQ(SecMan::requirementFromText(r.text), r.requirement) << r.text;
        EXPECT_EQ(SecMan::actionFromText(r.text), r.action) << r.text;
    }
    EXPECT_EQ(SecMan::methodBit("kerberos"), 64);
    EXPECT_EQ(SecMan::methodBit("FS_REMOTE"), 8);
    EXPECT_EQ(SecMan::methodBit("AES"), 0);
    // The bits of the names are joined, 2 | 16 | 1024 = 1042. The space and the empty name between
    // the two commas add nothing and do not end the scan.
    EXPECT_EQ(SecMan::methodBitmask("CLAIMTOBE, ntsspi,,MUNGE"), 2 | 16 | 1024);
    EXPECT_EQ(SecMan::methodBitmask(nullptr), 0);
    EXPECT_EQ(SecMan::cipherProtocolFromName("TRIPLEDES"), CIPHER_3DES);
    EXPECT_EQ(SecMan::cipherProtocolFromName("3DES"), CIPHER_3DES);
    EXPECT_EQ(SecMan::cipherProtocolFromName("blowfish"), CIPHER_BLOWFISH);
    EXPECT_EQ(SecMan::cipherProtocolFromName("AES"), CIPHER_NONE);
    EXPECT_EQ(SecMan::negotiationAction(SEC_REQ_PREFERRED), SEC_FEAT_ACT_YES);
    EXPECT_EQ(SecMan::negotiationAction(SEC_REQ_OPTIONAL), SEC_FEAT_ACT_NO);
    compat_lodax::Lodax record;
    // The attribute exists but holds an integer. That reads as UNDEFINED, like a missing one, and
    // not as INVALID, which is kept for text that is no requirement.
    record.InsertLiteral("Encryption", 1LL);
    EXPECT_EQ(SecMan::lookupRequirementLevel(record, "Encryption"), SEC_REQ_UNDEFINED);
    EXPECT_EQ(SecMan::lookupFeatureAction(record, "Missing"), SEC_FEAT_ACT_UNDEFINED);
}

TEST_F(PolicyTest, CopyPolicyAttribute) {
    compat_lodax::Lodax source, target;
    source.InsertExprText("Expr", "1 + 2");
    EXPECT_TRUE(SecMan::copyPolicyAttributeAs(target, "Sum", source, "Expr"));
    // The expression arrives under the new name and still evaluates, 1 + 2 giving 3 in the target.
    EXPECT_EQ(int_of(target, "Sum"), 3);
    EXPECT_FALSE(SecMan::copyPolicyAttribute(target, source, "Absent"));
    // Only Sum is there: the failed copy of a missing attribute added no empty entry.
    EXPECT_EQ(target.size(), 1u);
}

}  // namespace
