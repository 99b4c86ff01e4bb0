// The delta rule of DeltaLodax, the attribute writers, the standard-stream
// check and the initial directory, with network drives from a fake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "platform/net_drive.h"
#include "platform/test_dir.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/files/current_dir.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/submit/submit_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// LookupLocal looks at the record itself and not along its chain, so "(absent)" means that a
// parent's value, if there is one, shows through. Strings come back with their quotes.
std::string own_text(const lodax::Lodax& record, const char* name) {
    const lodax::ExprTree* expr = record.LookupLocal(name);
    if (expr == nullptr) return "(absent)";
    std::string out;
    return expr_to_text(expr, out);
}

// ---------------------------------------------------------------- DeltaLodax

struct DeltaCase {
    const char* what;
    void (*parent)(compat_lodax::Lodax&);
    // Makes one write and returns what the writer reports, which is success even when the value is
    // dropped for being equal to the parent's.
    bool (*write)(DeltaLodax&);
    bool own_kept;  // the proc keeps its own value
};

// A value is dropped only if the parent's has the same type and content. Strings are compared with
// their case, and integer 5 differs from real 5.0. NaN is not equal to itself, so it stays in the
// proc. A null string is written as undefined, and so equals a parent's UNDEFINED but not a
// parent's string.
const DeltaCase kDeltaCases[] = {
    {"equal string", [](compat_lodax::Lodax& p) { p.AssignValue("A", "x"); },
     [](DeltaLodax& d) { return d.assignString("A", "x"); }, false},
    {"string differing in case", [](compat_lodax::Lodax& p) { p.AssignValue("A", "x"); },
     [](DeltaLodax& d) { return d.assignString("A", "X"); }, true},
    {"null against undefined", [](compat_lodax::Lodax& p) { p.AssignExprText("A", "UNDEFINED"); },
     [](DeltaLodax& d) { return d.assignString("A", nullptr); }, false},
    {"null against a string", [](compat_lodax::Lodax& p) { p.AssignValue("A", "x"); },
     [](DeltaLodax& d) { return d.assignString("A", nullptr); }, true},
    {"equal integer", [](compat_lodax::Lodax& p) { p.AssignValue("A", 5LL); },
     [](DeltaLodax& d) { return d.assignInt("A", 5); }, false},
    {"integer against real", [](compat_lodax::Lodax& p) { p.AssignValue("A", 5.0); },
     [](DeltaLodax& d) { return d.assignInt("A", 5); }, true},
    {"equal real", [](compat_lodax::Lodax& p) { p.AssignValue("A", 2.5); },
     [](DeltaLodax& d) { return d.assignReal("A", 2.5); }, false},
    {"NaN real", [](compat_lodax::Lodax& p) { p.AssignValue("A", std::nan("")); },
     [](DeltaLodax& d) { return d.assignReal("A", std::nan("")); }, true},
    {"equal boolean", [](compat_lodax::Lodax& p) { p.AssignValue("A", true); },
     [](DeltaLodax& d) { return d.assignBool("A", true); }, false},
    {"other boolean", [](compat_lodax::Lodax& p) { p.AssignValue("A", true); },
     [](DeltaLodax& d) { return d.assignBool("A", false); }, true},
    {"structurally equal expression", [](compat_lodax::Lodax& p) { p.AssignExprText("A", "x + 1 > y"); },
     [](DeltaLodax& d) {
         // The parser returns 0 on success and fills in the tree. The && keeps a failed parse from
         // reaching insertExpr with a null pointer.
         lodax::ExprTree* e = nullptr;
         return ParseLodaxExpr("x + 1 > y", e) == 0 && d.insertExpr("A", e);
     },
     false},
    {"other expression", [](compat_lodax::Lodax& p) { p.AssignExprText("A", "x + 1 > y"); },
     [](DeltaLodax& d) {
         lodax::ExprTree* e = nullptr;
         return ParseLodaxExpr("x + 2 > y", e) == 0 && d.insertExpr("A", e);
     },
     true},
    {"parent lacks it", [](compat_lodax::Lodax&) {}, [](DeltaLodax& d) { return d.assignInt("A", 1); }, true},
};

TEST(DeltaLodaxTest, EqualValuesShowTheParentThrough) {
    for (const DeltaCase& c : kDeltaCases) {
        SCOPED_TRACE(c.what);
        compat_lodax::Lodax grand;
        compat_lodax::Lodax parent;
        c.parent(grand);  // the value sits two links up: lookups follow the chain
        parent.ChainToParent(&grand);
        compat_lodax::Lodax proc;
        proc.ChainToParent(&parent);
        proc.AssignValue("A", "before");  // a value the proc had is removed too
        DeltaLodax delta(&proc);
        EXPECT_TRUE(c.write(delta));
        // An ordinary lookup would find the grandparent's value in nearly all cases, so only a
        // local one tells whether the proc kept its own.
        EXPECT_EQ(proc.LookupLocal("A") != nullptr, c.own_kept);
    }
}

TEST(DeltaLodaxTest, ParentLookupsCheckKindAndType) {
    compat_lodax::Lodax parent;
    parent.AssignValue("S", "text");
    parent.AssignExprText("E", "a + b");
    compat_lodax::Lodax proc;
    DeltaLodax unchained(&proc);
    // With no parent there is nothing to compare with, so the lookup gives null and a write would
    // keep its value.
    EXPECT_EQ(unchained.parentExpr("S", lodax::ExprTree::LITERAL_NODE), nullptr);
    proc.ChainToParent(&parent);
    // A new DeltaLodax is made once the chain exists, rather than relying on the first one to
    // notice the link.
    DeltaLodax delta(&proc);
    EXPECT_NE(delta.parentLiteral("S", lodax::Value::STRING_VALUE), nullptr);
    // The attribute exists, but as a string: asking for the wrong type has to look the same as a
    // missing attribute. The same holds below for the wrong kind of node.
    EXPECT_EQ(delta.parentLiteral("S", lodax::Value::INTEGER_VALUE), nullptr);
    EXPECT_NE(delta.parentExpr("E", lodax::ExprTree::OP_NODE), nullptr);
    EXPECT_EQ(delta.parentExpr("E", lodax::ExprTree::LITERAL_NODE), nullptr);
    EXPECT_EQ(delta.parentLiteral("Missing", lodax::Value::STRING_VALUE), nullptr);
    // A null tree is refused by the return value and does not end the program.
    EXPECT_FALSE(delta.insertExpr("X", nullptr));
}

// ---------------------------------------------------------------- writers and checks

class SubmitWritersTest : public SubmitFixture {
protected:
    // The base fixture goes first, and the base record must be built before a test asks for a job.
    void SetUp() override {
        SubmitFixture::SetUp();
        ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
        parent_.AssignValue("Shared", "same");
    }
    void TearDown() override {
        // The drive provider belongs to the whole process and not to the fixture, so a fake left
        // in place would reach later tests. Doing this in TearDown covers tests that stop at a
        // failed assertion too.
        platform::reset_net_drive_facts();
        SubmitFixture::TearDown();
    }

    // A built job whose record is chained to `parent`, given to the engine
    // as the cluster record, so the writers have a current job.
    compat_lodax::Lodax* attach() {
        // A build without an executable is refused, so one is given even though these tests do not
        // look at it.
        hash_.setParam("executable", "/bin/true");
        // The engine is given a pointer to parent_, which is a member so that it lives as long as
        // the test that uses the job.
        hash_.setClusterRecord(&parent_);
        return hash_.buildJobRecord(JobIdPair{1, 0}, 0, 0, false, false, nullptr, nullptr);
    }

    // Tests put what the job should inherit, such as Iwd, in here before they call attach().
    compat_lodax::Lodax parent_;
};

TEST_F(SubmitWritersTest, WritersGoThroughTheDelta) {
    parent_.AssignValue("Iwd", "/");
    compat_lodax::Lodax* job = attach();
    ASSERT_NE(job, nullptr) << errors();
    EXPECT_EQ(hash_.writeJobExpr("Req", "Memory > 10"), 0);
    // The parent already holds this value, so the write reports success and yet leaves nothing in
    // the job, as the "(absent)" below shows.
    EXPECT_TRUE(hash_.writeJobString("Shared", "same"));
    EXPECT_TRUE(hash_.writeJobString("Name", "n"));
    EXPECT_TRUE(hash_.writeJobInt("Count", 3));
    EXPECT_TRUE(hash_.writeJobReal("Ratio", 0.5));
    EXPECT_TRUE(hash_.writeJobBool("Flag", true));
    EXPECT_EQ(own_text(*job, "Req"), "Memory > 10");
    EXPECT_EQ(own_text(*job, "Shared"), "(absent)");
    EXPECT_EQ(own_text(*job, "Name"), "\"n\"");
    EXPECT_EQ(own_text(*job, "Count"), "3");
    EXPECT_EQ(own_text(*job, "Ratio"), "0.5");
    EXPECT_EQ(own_text(*job, "Flag"), "true");
    EXPECT_EQ(hash_.abortCode, 0);
}

TEST_F(SubmitWritersTest, ExpressionSyntaxErrorAborts) {
    parent_.AssignValue("Iwd", "/");
    ASSERT_NE(attach(), nullptr) << errors();
    // Returns the abort code instead of a boolean: 0 on success, 1 here. The message quotes the
    // attribute and the whole expression, so that a user can find the faulty line.
    EXPECT_EQ(hash_.writeJobExpr("Req", "Memory > > 1", "the test"), 1);
    EXPECT_EQ(hash_.abortCode, 1);
    EXPECT_NE(errors().find("Parse error in expression: \n\tReq = Memory > > 1"), std::string::npos) << errors();
}

TEST_F(SubmitWritersTest, StreamFileCases) {
    parent_.AssignValue("Iwd", "/");
    ASSERT_NE(attach(), nullptr) << errors();
    MyString file;
    // Both flags go in and come back. They start out true, and are set to true again before later
    // calls, so that a false afterwards must come from the check.
    bool transfer = true, stream = true;
    EXPECT_EQ(hash_.checkStreamFile(SFR_STDOUT, "", SUBMIT_OPEN_WRITE, file, transfer, stream), 0);
    EXPECT_EQ(file, "/dev/null");
    EXPECT_FALSE(transfer);
    EXPECT_FALSE(stream);

    transfer = stream = true;
    EXPECT_EQ(hash_.checkStreamFile(SFR_STDOUT, "NUL", SUBMIT_OPEN_WRITE, file, transfer, stream), 0);
    EXPECT_FALSE(transfer);

    // The universe is set directly, so that one built job serves for all the cases. A grid job's
    // input given as a URL is neither transferred nor streamed by the submitter.
    hash_.jobUniverse = kUniverseGrid;
    transfer = stream = true;
    EXPECT_EQ(hash_.checkStreamFile(SFR_INPUT, "http://host/in", SUBMIT_OPEN_READ, file, transfer, stream), 0);
    EXPECT_FALSE(transfer);
    EXPECT_FALSE(stream);

    hash_.jobUniverse = kUniverseVanilla;
    // With transfer off the file is not opened, so a name in a directory that does not exist
    // passes and comes back unchanged.
    transfer = false;
    EXPECT_EQ(hash_.checkStreamFile(SFR_STDOUT, "never/opened", SUBMIT_OPEN_WRITE, file, transfer, stream), 0);
    EXPECT_EQ(file, "never/opened");

    // This case stands last because it sets the abort code, which would otherwise still be there
    // for the cases above.
    hash_.jobUniverse = kUniverseVm;
    EXPECT_EQ(hash_.checkStreamFile(SFR_STDOUT, "out", SUBMIT_OPEN_WRITE, file, transfer, stream), 1);
    EXPECT_EQ(hash_.abortCode, 1);
    EXPECT_NE(errors().find("for vm universe"), std::string::npos);
}

TEST_F(SubmitWritersTest, InitialDirectoryForms) {
    TestDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0755), 0);
    // Made before chdir and after the test directory. Destructors run in reverse order, so the
    // process leaves the directory before that object goes, even if an assertion ends the test
    // early.
    const CwdRestore restore;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);

    // A relative directory is joined to the current one, an absolute one stands alone, and runs of
    // slashes shrink to one: "sub//" gives "/sub/", where the last slash stays.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"job_iwd = sub\n", dir.path() + "/sub"},
        {"initial_dir = sub//\n", dir.path() + "/sub/"},
        {"initialdir = " + dir.path() + "//sub\n", dir.path() + "/sub"},
        // An empty key is absent, and its alias is not asked for.
        {"initialdir =\nIwd =\ninitial_dir =\n", dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(parse(c.text), 0);
        EXPECT_EQ(hash_.resolveInitialDir(), 0) << errors();
        // The directory can be read in three places, the member, the accessor and the context used
        // for lookups. They have to agree, or paths would be resolved against different
        // directories.
        EXPECT_EQ(hash_.JobIwd, c.expected.c_str());
        EXPECT_STREQ(hash_.jobIwd(), c.expected.c_str());
        EXPECT_STREQ(hash_.lookupContext().cwd, c.expected.c_str());
    }

    ASSERT_EQ(parse("initialdir = missing\n"), 0);
    EXPECT_EQ(hash_.resolveInitialDir(), 1);
    EXPECT_NE(errors().find("No such directory: " + dir.path() + "/missing\n"), std::string::npos) << errors();
    EXPECT_EQ(hash_.abortCode, 1);
}

// A fake of two network drives: N: connected under the submitting user's
// own name (with a domain), O: under someone else's.
void install_drive_fake(const std::string& universal_root) {
    platform::NetDriveProvider fake;
    fake.is_network_drive = [](const std::string& drive) { return drive == "N:" || drive == "O:"; };
    fake.drive_user = [](const std::string& path, std::string& user, int& error) {
        MallocText me(my_username());
        if (path[0] == 'N') {
            // The domain in front makes sure that the name is compared without it: the submitting
            // user's name alone must match. A null name from my_username() is turned into an empty
            // string, as a null pointer could not be added.
            user = std::string("DOMAIN\\") + (me ? me.get() : "");
            return true;
        }
        if (path[0] == 'O') {
            user = "DOMAIN\\somebody_else";
            return true;
        }
        error = 1201;
        return false;
    };
    // The root is captured by value, because the callback is used long after this function and its
    // argument are gone.
    fake.universal_name = [universal_root](const std::string& path, std::string& universal, int&) {
        // Drops the two characters of the drive, so N:/data/in becomes the root followed by
        // /data/in.
        universal = universal_root + path.substr(2);
        return true;
    };
    platform::set_net_drive_facts(fake);
}

TEST_F(SubmitWritersTest, NetworkDriveOfTheUserTurnsUniversal) {
    TestDir dir;
    install_drive_fake(dir.path());
    ASSERT_EQ(parse("initialdir = N:/\n"), 0);
    EXPECT_EQ(hash_.resolveInitialDir(), 0) << errors();
    EXPECT_EQ(hash_.JobIwd, (dir.path() + "/").c_str());

    MyString path("N:/data/in");
    // The answer is 1 when the path was replaced, 0 when it was left alone and -1 when a query
    // failed. Plain paths and drives that are not on the network, like C:, give 0 and no message.
    EXPECT_EQ(hash_.checkNetworkPath(path), 1);
    EXPECT_EQ(path, (dir.path() + "/data/in").c_str());
    MyString local("/tmp/x");
    EXPECT_EQ(hash_.checkNetworkPath(local), 0);
    MyString local_drive("C:/x");
    EXPECT_EQ(hash_.checkNetworkPath(local_drive), 0);
    EXPECT_EQ(errors(), "");
}

TEST_F(SubmitWritersTest, NetworkDriveOfAnotherUserFails) {
    // The root does not matter here: the path is refused because of its user, before a universal
    // name would be needed.
    install_drive_fake("/unused");
    ASSERT_EQ(parse("initialdir = O:/work\n"), 0);
    EXPECT_EQ(hash_.resolveInitialDir(), 1);
    const std::string text = errors();
    EXPECT_NE(text.find("The path 'O:/work' is associated with\n\tuser 'somebody_else', but you're '"),
              std::string::npos)
        << text;
    // The refused drive path is kept as it was and then fails the directory check too, so both
    // messages must be there.
    EXPECT_NE(text.find("No such directory: O:/work"), std::string::npos) << text;

    bool transfer = true, stream = false;
    MyString file;
    // Clears the code left by the failed directory, so that the 1 below must come from
    // checkStreamFile. The directory is set by hand for the same reason, as none was resolved.
    hash_.abortCode = 0;
    hash_.JobIwd = "/";
    EXPECT_EQ(hash_.checkStreamFile(SFR_STDOUT, "O:/out", SUBMIT_OPEN_WRITE, file, transfer, stream), 1);
    EXPECT_EQ(hash_.abortCode, 1);
}

TEST_F(SubmitWritersTest, NetworkDriveQueriesThatFail) {
    platform::NetDriveProvider fake;
    fake.is_network_drive = [](const std::string&) { return true; };
    platform::set_net_drive_facts(fake);  // user query left to the default: fails
    MyString path("Q:/x");
    EXPECT_EQ(hash_.checkNetworkPath(path), -1);
    EXPECT_NE(
        errors().find("Unable to get name of user associated with \nthe following network path (err=50):\n\tQ:/x"),
        std::string::npos)
        << errors();

    // Now the user query succeeds, with a name that has no domain, so the check gets as far as the
    // universal name. That query is still the default one and fails in its turn.
    fake.drive_user = [](const std::string&, std::string& user, int&) {
        MallocText me(my_username());
        user = me ? me.get() : "";
        return true;
    };
    platform::set_net_drive_facts(fake);
    EXPECT_EQ(hash_.checkNetworkPath(path), -1);
    EXPECT_NE(errors().find("Unable to get universal name for path (err=50):\n\tQ:/x"), std::string::npos) << errors();
    EXPECT_EQ(hash_.abortCode, 0);  // the callers decide
}

TEST_F(SubmitWritersTest, UniverseTextsAndDeferral) {
    EXPECT_EQ(hash_.universeFromText(nullptr), 0);
    EXPECT_EQ(hash_.universeFromText("vanilla"), 5);
    EXPECT_EQ(hash_.universeFromText("VM"), 13);
    EXPECT_EQ(hash_.universeFromText("9"), 9);
    // Docker is a keyword of the description and not a universe with a number, so it gives 0 just
    // like nonsense does.
    EXPECT_EQ(hash_.universeFromText("docker"), 0);
    EXPECT_EQ(hash_.universeFromText("nonsense"), 0);

    parent_.AssignValue("Iwd", "/");
    EXPECT_FALSE(hash_.hasDeferralAttrs());
    // The attribute is set in the cluster record alone, so a true answer after attach() shows that
    // the check follows the chain and does not stop at the job.
    parent_.AssignValue("CronHour", "5");
    ASSERT_NE(attach(), nullptr);
    EXPECT_TRUE(hash_.hasDeferralAttrs());
}

TEST(SubmitWritersDeath, ProgrammingErrorsAreFatal) {
    SubmitHash hash;
    hash.initialize();
    ASSERT_EQ(hash.buildBaseRecord(1, "a"), 0);
    compat_lodax::Lodax parent;
    parent.AssignValue("Iwd", "/");
    hash.setParam("executable", "/bin/true");
    hash.setClusterRecord(&parent);
    ASSERT_NE(hash.buildJobRecord(JobIdPair{1, 0}, 0, 0, false, false, nullptr, nullptr), nullptr);
    // The statement runs in a child process, so this one survives and the same hash can be used
    // again. The second argument is a pattern looked for in what the child prints to stderr.
    EXPECT_DEATH(hash.writeJobString(nullptr, "v"), "attr");
    EXPECT_DEATH(hash.writeJobString("A", nullptr), "val");

    SubmitHash fresh;
    fresh.initialize();
    // Asking for the directory before it is resolved is a mistake in the calling code, so it ends
    // the program instead of returning something empty.
    EXPECT_DEATH(fresh.jobIwd(), "JobIwdInitialized");
    // The pattern is a regular expression, so the parentheses of the printed condition have to be
    // escaped.
    EXPECT_DEATH(fresh.fullPath("x", true), "JobIwd.Length\\(\\)");
}

}  // namespace
}  // namespace submit_test
