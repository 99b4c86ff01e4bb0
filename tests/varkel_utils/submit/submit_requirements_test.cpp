// The Requirements completion and the Rank, through whole job builds:
// the clause texts are compared whole, as the engine built them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lodax/library_state.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Begins with " && " so that it can be appended straight to the clause before it. It is the tail
// expected when the lines leave should_transfer_files unset: a machine matches by sharing the file
// system domain or by being able to transfer files.
const char kIfNeeded[] = " && ((TARGET.FileSystemDomain == MY.FileSystemDomain) || (TARGET.HasFileTransfer))";

// Compares the requirement text as one string, so clause order, spacing and parentheses all count.
// A change to how the engine joins clauses shows up in nearly all of these tests.
class SubmitRequirementsTest : public SubmitJobFixture {
protected:
    // Fixing ARCH and OPSYS keeps the expected text independent of the machine that runs the
    // tests. platform() spells out the same two values, so change them together.
    SubmitRequirementsTest() { prefix_ += "executable = /bin/true\nARCH = X86_64\nOPSYS = WINDOWS\n"; }

    // The requirement text built for job 1.0 of the lines.
    std::string requirements(const std::string& lines) {
        // Starts afresh so that several calls in one test do not build on one another. Values
        // given to configure() beforehand still apply, which the append tests rely on.
        reset();
        compat_lodax::Lodax* record = job(lines);
        // A failed build comes back as text that matches no expected clause, so the comparison
        // fails and prints the engine's errors.
        if (record == nullptr) return "(failed) " + errors();
        return hash_.lastRequirements.c_str();
    }
    static std::string platform() { return "(TARGET.Arch == \"X86_64\") && (TARGET.OpSys == \"WINDOWS\")"; }
};

TEST_F(SubmitRequirementsTest, VanillaClausesInOrder) {
    const std::string sized = "request_memory = 1024\nrequest_disk = 100\nrequest_cpus = 1\n";
    // Disk comes before memory although the lines give memory first, and request_cpus = 1 adds no
    // clause.
    EXPECT_EQ(requirements(sized),
              platform() + " && (TARGET.Disk >= RequestDisk) && (TARGET.Memory >= RequestMemory)" + kIfNeeded);
    // With no request_disk the disk clause falls back to DiskUsage, while missing memory and cpu
    // requests add nothing.
    EXPECT_EQ(requirements(""), platform() + " && (TARGET.Disk >= DiskUsage)" + kIfNeeded);
    // The user's text goes first, in parentheses. Naming TARGET.Arch there drops the engine's Arch
    // clause but keeps the OpSys one.
    EXPECT_EQ(requirements(sized + "requirements = TARGET.Arch == \"X\"\n"),
              std::string("(TARGET.Arch == \"X\") && (TARGET.OpSys == \"WINDOWS\") && (TARGET.Disk >= RequestDisk)"
                          " && (TARGET.Memory >= RequestMemory)") +
                  kIfNeeded);
    // OpSysAndVer counts as naming the operating system, so the OpSys clause goes. Naming Memory
    // does not remove the memory clause here, because request_memory is given.
    EXPECT_EQ(requirements(sized + "requirements = Memory > 2000 && OpSysAndVer =!= \"old\"\n"),
              std::string("(Memory > 2000 && OpSysAndVer =!= \"old\") && (TARGET.Arch == \"X86_64\")"
                          " && (TARGET.Disk >= RequestDisk) && (TARGET.Memory >= RequestMemory)") +
                  kIfNeeded);
    // A memory request of 1 and a disk request of 0 add no clause, whereas 4 cpus do.
    EXPECT_EQ(requirements("request_memory = 1\nrequest_disk = 0\nrequest_cpus = 4\n"),
              platform() + " && (TARGET.Cpus >= RequestCpus)" + kIfNeeded);
    // A name the job record resolves is not the machine's.
    EXPECT_EQ(requirements("requirements = RequestMemory > 1\n"),
              "(RequestMemory > 1) && " + platform() + " && (TARGET.Disk >= DiskUsage)" + kIfNeeded);
}

// The request clauses of each proc of one description follow that proc's
// values: equal requests in a row, a change, a change back, and requests
// whose value is not fixed by their text alone.
TEST_F(SubmitRequirementsTest, RequestClausesFollowEachProc) {
    const char* const disk = " && (TARGET.Disk >= RequestDisk)";
    const char* const memory = " && (TARGET.Memory >= RequestMemory)";
    const char* const cpus = " && (TARGET.Cpus >= RequestCpus)";
    // The last column holds the clauses expected between the platform and the transfer clause. For
    // example, int(1.5) gives 1 cpu and so no clause, and (time() < 0) ? 1 : 4096 gives 4096 and
    // so the memory clause. MemoryUsage is a name rather than a number and keeps the clause.
    const struct {
        const char* memory;
        const char* cpus;
        const char* disk;
        std::string clauses;
    } procs[] = {
        {"1", "4", "0", cpus},
        {"1", "4", "0", cpus},
        {"2048", "1", "100", std::string(disk) + memory},
        {"2048", "1", "100", std::string(disk) + memory},
        {"MemoryUsage", "int(1.5)", "0", memory},
        {"real(1)", "2", "0", cpus},
        {"(time() > 0) ? 1 : 4096", "(time() > 0) ? 4 : 1", "0", cpus},
        {"(time() < 0) ? 1 : 4096", "(time() < 0) ? 4 : 1", "0", memory},
        {"1", "4", "0", cpus},
    };
    // Each proc's values come as item variables, as the queue statement's
    // items do.
    const std::string lines = "request_memory = $(Memory)\nrequest_cpus = $(Cpus)\nrequest_disk = $(Disk)\n";
    // Calls job() directly, without the reset() in requirements(), so that a result kept from one
    // proc could wrongly reach the next. The index doubles as the proc number, 0 to 8.
    for (int proc = 0; proc < static_cast<int>(sizeof procs / sizeof procs[0]); ++proc) {
        SCOPED_TRACE("proc " + std::to_string(proc));
        hash_.setLiveVariable("Memory", procs[proc].memory, false);
        hash_.setLiveVariable("Cpus", procs[proc].cpus, false);
        hash_.setLiveVariable("Disk", procs[proc].disk, false);
        ASSERT_NE(job(lines, proc), nullptr) << errors();
        EXPECT_EQ(hash_.lastRequirements.c_str(), platform() + procs[proc].clauses + kIfNeeded);
    }
    // The same text whose value changes from one evaluation to the next is
    // evaluated for every proc: both answers turn up.
    hash_.setLiveVariable("Memory", "random(2) * 4096", false);
    // Cpus and Disk keep the last row's 4 and 0, so the texts can differ in the memory clause
    // alone: a product of 0 leaves it out and 4096 adds it. The set therefore ends with two
    // entries.
    std::set<std::string> seen;
    // Proc numbers continue after the table's. Forty builds make it very unlikely that the random
    // value comes out the same throughout.
    for (int proc = 9; proc < 49; ++proc) {
        ASSERT_NE(job(lines, proc), nullptr) << errors();
        seen.insert(hash_.lastRequirements.c_str());
    }
    EXPECT_EQ(seen.size(), 2u);

    // An evaluation that runs out of steps under a lower limit is an error,
    // not a number: the same text answers again once the limit changes.
    const long long limit = lodax::EvaluationStepLimit();
    hash_.setLiveVariable("Memory", "ifThenElse(MY.Ax =!= undefined || MY.Bx =!= undefined, 4096, 1)", false);
    // Replaces the 4 left by the table, which would otherwise add a cpu clause to all three texts.
    hash_.setLiveVariable("Cpus", "1", false);
    // At the normal limit the expression gives 1 and no clause. At a limit of 1 it cannot be
    // evaluated, and the memory clause is kept. The third row shows that this failure is not
    // remembered.
    const struct {
        long long limit;
        const char* clauses;
    } limits[] = {{limit, ""}, {1, memory}, {limit, ""}};
    int proc = 49;
    for (const auto& l : limits) {
        SCOPED_TRACE("limit " + std::to_string(l.limit));
        lodax::SetEvaluationStepLimit(l.limit);
        const bool built = job(lines, proc++) != nullptr;
        const std::string text = hash_.lastRequirements.c_str();
        // Restored before the assertion, because a failing ASSERT_TRUE leaves the test at once and
        // would let the limit of 1 reach later tests. This is why the outcome and the text are
        // saved first.
        lodax::SetEvaluationStepLimit(limit);
        ASSERT_TRUE(built) << errors();
        EXPECT_EQ(text, platform() + l.clauses + kIfNeeded);
    }
}

TEST_F(SubmitRequirementsTest, ConfiguredAppendsAndDeprecationWarnings) {
    configure("APPEND_REQUIREMENTS", "Site == \"here\"");
    configure("ENABLE_DEPRECATION_WARNINGS", "false");
    // The configured text stands in its own parentheses between the user's text and the platform
    // clauses. Naming Disk does not drop the disk clause, since request_disk is given.
    EXPECT_EQ(requirements("requirements = Disk > 5\nrequest_disk = 10\n"),
              "(Disk > 5) && (Site == \"here\") && " + platform() + " && (TARGET.Disk >= RequestDisk)" + kIfNeeded);
    EXPECT_EQ(errors().find("refers to TARGET.Disk"), std::string::npos) << errors();

    // The vanilla key replaces the general one; each warning is given once
    // per engine.
    configure("APPEND_REQ_VANILLA", "Fast");
    configure("ENABLE_DEPRECATION_WARNINGS", "true");
    // Without request_disk, naming Disk in the user's text is enough to drop the DiskUsage clause;
    // compare the expectation above.
    EXPECT_EQ(requirements("requirements = Disk > 5 && Memory > 5\n"),
              "(Disk > 5 && Memory > 5) && (Fast) && " + platform() + kIfNeeded);
    // A second proc built without reset() gives the engine a chance to repeat its warnings.
    ASSERT_NE(job("", 1), nullptr) << errors();
    for (const char* warning : {"Your Requirements expression refers to TARGET.Disk. This is obsolete.",
                                "your Requirements expression refers to TARGET.Memory. This is obsolete."}) {
        const std::string text = errors();
        const size_t first = text.find(warning);
        EXPECT_NE(first, std::string::npos) << text;
        // If the warning is missing, first is npos and first + 1 wraps to 0, so this search also
        // finds nothing and just the expectation above fails.
        EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
    }
}

// The engine reads ENABLE_DEPRECATION_WARNINGS with the fallback false,
// but the compiled default of the key (true) comes first when it is unset.
TEST_F(SubmitRequirementsTest, DeprecationWarningsFollowTheCompiledDefault) {
    EXPECT_EQ(requirements("requirements = Memory > 5\n"),
              "(Memory > 5) && " + platform() + " && (TARGET.Disk >= DiskUsage)" + kIfNeeded);
    EXPECT_NE(errors().find("your Requirements expression refers to TARGET.Memory."), std::string::npos) << errors();
}

TEST_F(SubmitRequirementsTest, CustomResources) {
    // The resource name keeps the spelling used after request_. A number becomes a >= comparison,
    // a quoted string a regexp match, and 0 or an undefined macro adds no clause.
    EXPECT_EQ(requirements("request_gpus = 2\n"),
              platform() + " && (TARGET.Disk >= DiskUsage) && (TARGET.gpus >= Requestgpus)" + kIfNeeded);
    EXPECT_EQ(requirements("request_gpus = \"tesla.*\"\n"),
              platform() + " && (TARGET.Disk >= DiskUsage) && regexp(Requestgpus, TARGET.gpus)" + kIfNeeded);
    EXPECT_EQ(requirements("request_gpus = 0\n"), platform() + " && (TARGET.Disk >= DiskUsage)" + kIfNeeded);
    EXPECT_EQ(requirements("request_gpus = $(unset)\n"), platform() + " && (TARGET.Disk >= DiskUsage)" + kIfNeeded);
}

TEST_F(SubmitRequirementsTest, FileTransferAndPluginClauses) {
    // YES removes the shared file system alternative, so kIfNeeded is absent. Each URL method is
    // listed once, ftp before http, although http comes first and twice in the input.
    EXPECT_EQ(requirements("should_transfer_files = YES\ntransfer_input_files = http://example.org/a, "
                           "ftp://example.org/b, http://example.org/c\n"),
              platform() +
                  " && (TARGET.Disk >= DiskUsage) && (TARGET.HasFileTransfer"
                  " && stringListIMember(\"ftp\",TARGET.HasFileTransferPluginMethods)"
                  " && stringListIMember(\"http\",TARGET.HasFileTransferPluginMethods))");
    EXPECT_EQ(requirements("should_transfer_files = NO\n"),
              platform() + " && (TARGET.Disk >= DiskUsage) && (TARGET.FileSystemDomain == MY.FileSystemDomain)");
    EXPECT_EQ(requirements("should_transfer_files = YES\nencrypt_input_files = a\n"),
              platform() + " && (TARGET.Disk >= DiskUsage) && (TARGET.HasFileTransfer && TARGET.HasPerFileEncryption)");
    // Once the user's text names HasFileTransfer, the engine adds no transfer clause of its own.
    EXPECT_EQ(requirements("should_transfer_files = YES\nrequirements = HasFileTransfer\n"),
              "(HasFileTransfer) && " + platform() + " && (TARGET.Disk >= DiskUsage)");
    EXPECT_EQ(requirements("encrypt_execute_directory = true\n"),
              platform() + " && (TARGET.Disk >= DiskUsage) && TARGET.HasEncryptExecuteDirectory" + kIfNeeded);
}

// Java and docker jobs name the machine by its feature, not by the
// submitting machine's platform; a docker job's own text may still name
// the platform.
TEST_F(SubmitRequirementsTest, PlatformClauseOfJavaAndDockerJobs) {
    const struct {
        const char* lines;
        std::string expected;
    } cases[] = {
        {"universe = java\narguments = Main\n", "TARGET.HasJava && (TARGET.Disk >= DiskUsage)"},
        {"universe = docker\ndocker_image = img\n", "TARGET.HasDocker && (TARGET.Disk >= DiskUsage)"},
        {"universe = docker\ndocker_image = img\nrequirements = Arch == \"X\"\n",
         "(Arch == \"X\") && TARGET.HasDocker && (TARGET.Disk >= DiskUsage)"},
    };
    for (const auto& c : cases) {
        const std::string text = requirements(c.lines);
        // Just the start of the text is compared, leaving the transfer clauses to other tests.
        // substr() accepts a text shorter than the expected one, which then simply fails to match.
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.lines << "\n" << text;
        EXPECT_EQ(text.find("TARGET.OpSys"), std::string::npos) << text;
    }
}

TEST_F(SubmitRequirementsTest, DeferralClause) {
    // The deferral clause comes last, after the transfer clause. It accepts a machine from
    // DeferralPrepTime before the deferral time, widened by TovrinInterval, until DeferralWindow
    // after it.
    EXPECT_EQ(requirements("deferral_time = 10\n"),
              platform() + " && (TARGET.Disk >= DiskUsage)" + kIfNeeded +
                  " && TARGET.HasJobDeferral && (( ( time() + TovrinInterval ) >= ( DeferralTime - DeferralPrepTime ) "
                  ") && ( time() < ( DeferralTime + DeferralWindow ) ))");
}

TEST_F(SubmitRequirementsTest, GridJobsKeepTheUsersText) {
    // No platform, disk or transfer clause is added for a grid job, even though the fixture sets
    // ARCH and OPSYS. Without user text the result is the literal TRUE.
    EXPECT_EQ(requirements("universe = grid\ngrid_resource = batch pbs\nrequirements = Memory > 1\n"), "(Memory > 1)");
    EXPECT_EQ(requirements("universe = grid\ngrid_resource = batch pbs\n"), "TRUE");
}

TEST_F(SubmitRequirementsTest, Rank) {
    const Case plain[] = {
        {"", "Rank", "0.0"},
        {"rank = Memory\n", "Rank", "Memory"},
        {"preferences = KFlops\n", "Rank", "KFlops"},
    };
    checkCases(plain);
    expectError("rank = Memory\npreferences = KFlops\n", "preferences and rank may not both be specified for a job\n");

    configure("APPEND_RANK", "Mips");
    // The appended rank is added as a sum. With no rank in the job it stands alone, not added to
    // 0.0.
    const Case appended[] = {
        {"rank = Memory\n", "Rank", "(Memory) + (Mips)"},
        {"", "Rank", "(Mips)"},
    };
    checkCases(appended);

    configure("DEFAULT_RANK", "KFlops");
    // An empty vanilla key does not replace the general one: APPEND_RANK, still set from above,
    // supplies Mips. DEFAULT_RANK takes the place of the missing rank.
    configure("APPEND_RANK_VANILLA", "");
    const Case defaults[] = {
        {"", "Rank", "(KFlops) + (Mips)"},
    };
    checkCases(defaults);
}

TEST_F(SubmitRequirementsTest, VmClauses) {
    std::string clauses;
    // With the second argument true the call succeeds and leaves the string untouched, even before
    // a job is built.
    EXPECT_EQ(hash_.addVmRequirementClauses(clauses, true, true, "nat", true, true), 0);
    EXPECT_EQ(clauses, "");
    reset();
    ASSERT_NE(job(""), nullptr) << errors();
    // The job was built as an ordinary one, so the universe and VM type are set by hand before
    // calling the clause builder directly.
    hash_.jobUniverse = kUniverseVm;
    hash_.vmType = "xen";
    configure("FILESYSTEM_DOMAIN", "example.org");
    EXPECT_EQ(hash_.addVmRequirementClauses(clauses, false, true, "nat", true, true), 0);
    EXPECT_EQ(clauses,
              " && (TARGET.FileSystemDomain == MY.FileSystemDomain) && (TARGET.VM_Memory >= MY.JobVMMemory)"
              " && (TARGET.VM_HardwareVT) && (TARGET.VM_Networking)"
              " && ( stringListIMember(\"nat\",TARGET.VM_Networking_Types,\",\")) ");
    // The clause refers to MY.FileSystemDomain, so the job record must hold that attribute; its
    // value is not checked.
    std::string domain;
    EXPECT_TRUE(hash_.procRecord()->LookupString("FileSystemDomain", domain));
}

}  // namespace
}  // namespace submit_test
