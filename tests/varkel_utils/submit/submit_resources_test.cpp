// The machine-count, size, request and limit keyword steps, through whole
// job builds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Checks how size, request, machine-count and limit keywords of a job description turn into
// attributes of the built job record. Most tests hand checkCases a table of description lines, an
// attribute name and the expression text expected for it, where "(absent)" stands for an attribute
// the record lacks. expectError covers descriptions that must be refused, with the message they
// give. The constructor adds an executable to prefix_, so a row holds just the lines under test;
// the file-size test replaces that prefix with its own.
class SubmitResourcesTest : public SubmitJobFixture {
protected:
    SubmitResourcesTest() { prefix_ += "executable = /bin/true\n"; }
};

TEST_F(SubmitResourcesTest, MemoryAndDiskRequestsAreSizesOrExpressions) {
    const Case cases[] = {
        {"request_memory = 2G\n", "RequestMemory", "2048"},
        {"request_memory = 1.5G\n", "RequestMemory", "1536"},
        {"request_memory = 100\n", "RequestMemory", "100"},
        {"request_memory = 1.5\n", "RequestMemory", "2"},
        {"request_memory = ImageSize / 1024\n", "RequestMemory", "ImageSize / 1024"},
        {"request_memory = undefined\n", "RequestMemory", "(absent)"},
        {"request_disk = 1M\n", "RequestDisk", "1024"},
        {"request_disk = 10KB\n", "RequestDisk", "10"},
        {"request_disk = UNDEFINED\n", "RequestDisk", "(absent)"},
        {"RequestDisk = 7\n", "RequestDisk", "7"},
        {"", "RequestDisk", "(absent)"},
        {"vm_memory = 512\n", "RequestMemory", "MY.JobVMMemory"},
    };
    checkCases(cases);
}

// A default goes through the expression parser and printer, which is why the spaces after its
// commas are gone in the expected text. An explicit undefined switches the default off:
// RequestCpus is then absent, not 1.
TEST_F(SubmitResourcesTest, ConfiguredDefaultRequests) {
    configure("JOB_DEFAULT_REQUESTMEMORY", "ifThenElse(MemoryUsage =!= undefined, MemoryUsage, 128)");
    configure("JOB_DEFAULT_REQUESTDISK", "undefined");
    configure("JOB_DEFAULT_REQUESTCPUS", "1");
    const Case cases[] = {
        {"", "RequestMemory", "ifThenElse(MemoryUsage =!= undefined,MemoryUsage,128)"},
        {"", "RequestDisk", "(absent)"},
        {"", "RequestCpus", "1"},
        {"request_cpus = 4\n", "RequestCpus", "4"},
        {"request_cpus = undefined\n", "RequestCpus", "(absent)"},
    };
    checkCases(cases);
}

// A parallel job turns one count into equal MinHosts and MaxHosts and asks for one cpu. Other jobs
// store it as MachineCount and also use it as the cpu request, so 2 gives RequestCpus 2 unless
// request_cpus = 8 overrides it. WantParallelScheduling brings MinHosts to a job outside the
// parallel universe.
TEST_F(SubmitResourcesTest, MachineCounts) {
    const Case cases[] = {
        {"universe = parallel\nmachine_count = 4\n", "MinHosts", "4"},
        {"universe = parallel\nmachine_count = 4\n", "MaxHosts", "4"},
        {"universe = parallel\nmachine_count = 4\n", "RequestCpus", "1"},
        {"universe = parallel\nnode_count = 3\n", "MaxHosts", "3"},
        {"machine_count = 2\n", "MachineCount", "2"},
        {"machine_count = 2\n", "RequestCpus", "2"},
        {"machine_count = 2\nrequest_cpus = 8\n", "RequestCpus", "8"},
        {"WantParallelScheduling = true\nmachine_count = 2\n", "WantParallelScheduling", "true"},
        {"WantParallelScheduling = true\nmachine_count = 2\n", "MinHosts", "2"},
        {"", "RequestCpus", "(absent)"},
        {"", "MachineCount", "(absent)"},
    };
    checkCases(cases);
    // The parallel universe has no default count, whereas the lower bound of 1 also holds outside
    // it.
    expectError("universe = parallel\n", "No machine_count specified!\n");
    expectError("machine_count = 0\n", "machine_count must be >= 1\n");
}

// The misspelt keyword does not stop the build, and its 4 is not used: the configured default of 1
// shows that request_cpus counted as not given.
TEST_F(SubmitResourcesTest, RequestCpuWithoutTheSIsAWarning) {
    configure("JOB_DEFAULT_REQUESTCPUS", "1");
    compat_lodax::Lodax* record = job("request_cpu = 4\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(expr(*record, "RequestCpus"), "1");
    EXPECT_NE(errors().find("request_cpu is not a valid submit keyword, did you mean request_cpus?\n"),
              std::string::npos)
        << errors();
}

TEST_F(SubmitResourcesTest, ImageAndDiskUsage) {
    const std::string dir = make_temp_dir("resources_sizes");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so its full size is on disk before a job is built.
    std::ofstream(dir + "/prog") << std::string(3000, 'x');  // 3 KiB
    std::ofstream(dir + "/data") << std::string(2049, 'y');  // 3 KiB
    // The executable is found from the submitting directory, the input
    // files from the initial directory.
    prefix_ = "initialdir = " + dir + "\nexecutable = " + dir + "/prog\n";
    // Each file is rounded up to whole KiB before adding: 3000 and 2049 bytes give 3 + 3 = 6,
    // while their sum of 5049 bytes would round to 5. TransferInputSizeMB is not rounded up, so
    // the small input counts as 0.
    const Case cases[] = {
        {"", "ExecutableSize", "3"},
        {"", "ImageSize", "3"},
        {"", "DiskUsage", "3"},
        {"transfer_input_files = data\n", "DiskUsage", "6"},
        {"transfer_input_files = data\n", "TransferInputSizeMB", "0"},
        {"image_size = 2M\n", "ImageSize", "2048"},
        {"disk_usage = 5\n", "DiskUsage", "5"},
        {"memory_usage = 1G\n", "MemoryUsage", "1024"},
    };
    checkCases(cases);
    // Zero parses as a size and fails the later check for a positive value, while text that is no
    // size gets the other message.
    expectError("image_size = 0\n", "Image Size must be positive\n");
    expectError("image_size = lots\n", "'lots' is not valid for Image Size\n");
    expectError("memory_usage = -1\n", "'-1' is not valid for Memory Usage\n");
    expectError("disk_usage = 0\n", "'0' is not valid for disk_usage. It must be >= 1\n");
}

// The part after request_ keeps its case in the attribute name, hence Requestgpus but
// RequestLicenses. A macro with no value expands to nothing, and the request is then dropped.
TEST_F(SubmitResourcesTest, CustomRequestsAndLimits) {
    const Case cases[] = {
        {"request_gpus = 1\n", "Requestgpus", "1"},
        {"Request_Licenses = \"a.*\"\n", "RequestLicenses", "\"a.*\""},
        {"request_gpus = $(nothing)\n", "Requestgpus", "(absent)"},
        {"", "CoreSize", "0"},
        {"core_size = 100k\n", "CoreSize", "100"},
        {"CoreSize = none\n", "CoreSize", "0"},
        {"stack_size = 1024 * 1024\n", "StackSize", "1024 * 1024"},
        {"", "StackSize", "(absent)"},
    };
    checkCases(cases);
    // Starts from a fresh engine, so that the names looked up below come from the next build and
    // not from the table's rows.
    reset();
    ASSERT_NE(job("request_licenses = \"x\"\nrequest_gpus = 2\n"), nullptr) << errors();
    // Only a request whose value is a string literal is recorded, under its name without request_;
    // the number 2 keeps gpus out.
    EXPECT_EQ(hash_.stringRequestNames.count("licenses"), 1u);
    EXPECT_EQ(hash_.stringRequestNames.count("gpus"), 0u);
}

}  // namespace
}  // namespace submit_test
