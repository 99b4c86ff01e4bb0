// The virtual-machine keyword step (vmware, xen and kvm machines, the
// vmware directory walk and the machine clauses of the requirement),
// through whole job builds on real directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Has no vm_disk, so that each row can add its own. Used alone it is the missing-disk failure.
const char kKvm[] = "universe = vm\nexecutable = machine\nvm_type = KVM\nvm_memory = 512\n";
// Has a disk but no xen_kernel, which each row that builds must add. Used alone it is the
// missing-kernel failure.
const char kXen[] = "universe = vm\nexecutable = machine\nvm_type = xen\nvm_memory = 256\nvm_disk = a.img:hda1:w\n";

class SubmitVmTest : public SubmitJobFixture {
protected:
    // A vmware description over dir, with the transfer setting.
    static std::string vmware(const std::string& dir, const char* transfer) {
        // The directory is put in double quotes on purpose: the build has to strip them before it
        // walks the directory and records it. The transfer setting is plain text, so that callers
        // can try different spellings such as YES and false.
        return std::string("universe = vm\nexecutable = machine\nvm_type = vmware\nvm_memory = 128\n") +
               "vmware_should_transfer_files = " + transfer + "\nvmware_dir = \"" + dir + "\"\n";
    }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before a build looks at it.
    static void touch(const std::string& path) { std::ofstream(path) << "x\n"; }
};

// Numbers are read leniently where a sensible value remains: vm_vcpus = 0 is raised to 1, and "4
// cores" counts as 4. Memory is kept in megabytes, so 1G becomes 1024, and may also be given under
// the attribute's own name. A networking type is recorded only when networking is switched on, and
// xen_kernel = vmx is what sets JobVMHardwareVT.
TEST_F(SubmitVmTest, MachineKeywords) {
    const std::string kvm = kKvm;
    const struct {
        std::string lines;
        const char* attribute;
        // The text of the attribute's expression, so strings keep their quotes while numbers and
        // booleans have none.
        const char* expected;
    } cases[] = {
        {kvm + "vm_disk = a.img:vda:w\n", "JobVMType", "\"kvm\""},
        {kvm + "vm_disk = a.img:vda:w\n", "JobVMMemory", "512"},
        {kvm + "vm_disk = a.img:vda:w\n", "JobVM_VCPUS", "1"},
        {kvm + "vm_disk = a.img:vda:w\n", "JobVMCheckpoint", "false"},
        {kvm + "vm_disk = a.img:vda:w\n", "JobVMNetworking", "false"},
        {kvm + "vm_disk = a.img:vda:w\n", "JobVMVNCConsole", "false"},
        {kvm + "vm_disk = a.img:vda:w\n", "VMPARAM_No_Output_VM", "(absent)"},
        {kvm + "vm_disk = a.img:vda:w\n", "VMPARAM_vm_Disk", "\"a.img:vda:w\""},
        {kvm + "vm_disk = a.img:vda:w:raw,b.img:vdb:r\n", "VMPARAM_vm_Disk", "\"a.img:vda:w:raw,b.img:vdb:r\""},
        {kvm + "vm_disk = a:b:c\nvm_vcpus = 0\n", "JobVM_VCPUS", "1"},
        {kvm + "vm_disk = a:b:c\nvm_vcpus = 4 cores\n", "JobVM_VCPUS", "4"},
        {kvm + "vm_disk = a:b:c\nvm_macaddr = 00:16:3e:00:00:01\n", "JobVM_MACADDR", "\"00:16:3e:00:00:01\""},
        {kvm + "vm_disk = a:b:c\nvm_no_output_vm = true\n", "VMPARAM_No_Output_VM", "true"},
        {kvm + "vm_disk = a:b:c\nvm_vnc = true\n", "JobVMVNCConsole", "true"},
        {kvm + "vm_disk = a:b:c\nvm_networking = true\nvm_networking_type = nat\n", "JobVMNetworkingType", "\"nat\""},
        {kvm + "vm_disk = a:b:c\nvm_networking_type = nat\n", "JobVMNetworkingType", "(absent)"},
        {"universe = vm\nexecutable = m\nvm_type = kvm\nJobVMMemory = 1G\nvm_disk = a:b:c\n", "JobVMMemory", "1024"},
        {std::string(kXen) + "xen_kernel = included\n", "VMPARAM_Xen_Kernel", "\"included\""},
        {std::string(kXen) + "xen_kernel = included\n", "JobVMHardwareVT", "(absent)"},
        {std::string(kXen) + "xen_kernel = vmx\n", "JobVMHardwareVT", "true"},
        {std::string(kXen) + "xen_kernel = /boot/vmlinuz\nxen_root = /dev/sda1\nxen_initrd = /boot/initrd\n",
         "VMPARAM_Xen_Initrd", "\"/boot/initrd\""},
        {std::string(kXen) + "xen_kernel = /boot/vmlinuz\nxen_root = /dev/sda1\n", "VMPARAM_Xen_Root", "\"/dev/sda1\""},
        {std::string(kXen) + "xen_kernel = included\nxen_kernel_params = \"'console=hvc0 quiet'\"\n",
         "VMPARAM_Xen_Kernel_Params", "\"console=hvc0 quiet\""},
    };
    checkCases(cases);

    const struct {
        std::string lines;
        // A disk entry needs three or four fields separated by colons: a.img:vda has two and
        // a:b:c:d:e has five, so both fail. Each entry of the comma list is checked, so a good
        // first entry does not save "a:b:c,d:e". Memory that is missing gets another message than
        // memory that is zero or not a number.
        const char* error;
    } failures[] = {
        {kvm,
         "'<vm>_disk' cannot be found.\nPlease specify '<vm>_disk' for the virtual machine in your submit "
         "description file.\n"},
        {kvm + "vm_disk = a.img:vda\n", "'vm_disk' has incorrect format.\n"},
        {kvm + "vm_disk = a:b:c,d:e\n", "'vm_disk' has incorrect format.\n"},
        {kvm + "vm_disk = a:b:c:d:e\n", "'vm_disk' has incorrect format.\n"},
        {"universe = vm\nexecutable = m\nvm_type = kvm\nvm_disk = a:b:c\n",
         "vm_memory cannot be found.\nPlease specify vm_memory for vm universe in your submit description file.\n"},
        {"universe = vm\nexecutable = m\nvm_type = kvm\nvm_memory = 0\nvm_disk = a:b:c\n",
         "vm_memory is incorrectly specified\n"},
        {"universe = vm\nexecutable = m\nvm_type = kvm\nvm_memory = lots\nvm_disk = a:b:c\n",
         "vm_memory is incorrectly specified\n"},
        {kXen,
         "'xen_kernel' cannot be found.\nPlease specify 'xen_kernel' for the xen virtual machine in your "
         "submit description file.\nxen_kernel must be one of \"included\", \"vmx\", <file-name>.\n"},
        {std::string(kXen) + "xen_kernel = included\nxen_initrd = /boot/initrd\n",
         "To use xen_initrd, xen_kernel should be a real kernel file.\n"},
        {std::string(kXen) + "xen_kernel = /boot/vmlinuz\n",
         "'xen_root' cannot be found.\nPlease specify 'xen_root' for the xen virtual machine in your submit "
         "description file.\n"},
    };
    for (const auto& c : failures) expectError(c.lines.c_str(), c.error);
}

TEST_F(SubmitVmTest, MemorySetsTheExecutableSizeOfLaterJobs) {
    reset();
    ASSERT_NE(job(std::string(kKvm) + "vm_disk = a.img:vda:w\n"), nullptr) << errors();
    // The 512 megabytes of kKvm in kilobytes: 512 * 1024 = 524288.
    EXPECT_EQ(hash_.executableSizeKb, 524288);
    // The size step runs before the vm step: the second job's disk need
    // starts from the machine's memory.
    compat_lodax::Lodax* second = job("", 1);
    // There is no reset() before this second job, because the size carried over from the first one
    // is what is tested.
    ASSERT_NE(second, nullptr) << errors();
    EXPECT_EQ(hash_.executableSizeKb, 524288);
    long long disk = 0;
    ASSERT_TRUE(second->LookupIntValue("DiskUsage", disk));
    // A lower bound is enough: the disk need starts from the machine's memory, and other sizes may
    // be added to it.
    EXPECT_GE(disk, 524288);
}

TEST_F(SubmitVmTest, MachineClausesFollowTheRequirement) {
    reset();
    compat_lodax::Lodax* record =
        job(std::string(kXen) + "xen_kernel = vmx\nvm_networking = true\nvm_networking_type = bridge\n");
    ASSERT_NE(record, nullptr) << errors();
    const std::string requirements = expr(*record, "Requirements");
    // rfind with position 0 asks whether the text starts with this. The default requirement must
    // stay whole, in parentheses of its own, with the machine clauses joined on after it.
    EXPECT_EQ(requirements.rfind("((TARGET.Arch", 0), 0u) << requirements;
    // The order is fixed: memory, then hardware support because of xen_kernel = vmx, then
    // networking, then the networking type. The search text starts with the closing parentheses of
    // the default part, so a clause slipped in between would fail the test.
    EXPECT_NE(requirements.find(")) && (TARGET.VM_Memory >= MY.JobVMMemory) && (TARGET.VM_HardwareVT) && "
                                "(TARGET.VM_Networking) && (stringListIMember(\"bridge\""),
              std::string::npos)
        << requirements;
    // The vm clauses follow the total memory clause except for xen.
    EXPECT_EQ(requirements.find("TotalMemory"), std::string::npos);
    // The copy that the engine keeps must hold the machine clauses too, and not just the default
    // part.
    const std::string last = hash_.lastRequirements.c_str();
    EXPECT_EQ(last.rfind("((TARGET.Arch", 0), 0u) << last;
    EXPECT_NE(last.find("&& (TARGET.VM_HardwareVT)"), std::string::npos) << last;
}

// The upper-case VMX extension must be recognised, and notes.txt shows that files of other kinds
// in the directory are transferred as well.
TEST_F(SubmitVmTest, VmwareDirectoryWalk) {
    const std::string dir = make_temp_dir("vmware");
    ASSERT_EQ(::mkdir((dir + "/disks").c_str(), 0755), 0);
    touch(dir + "/machine.VMX");
    touch(dir + "/notes.txt");
    touch(dir + "/disks/one.vmdk");
    touch(dir + "/outside.vmdk");
    // A link back to the top directory. If the walk followed it, it would list the same files
    // again under longer paths, or not end. The link to a file made next must be taken, so links
    // cannot simply all be skipped.
    ASSERT_EQ(::symlink(dir.c_str(), (dir + "/disks/loop").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/outside.vmdk").c_str(), (dir + "/disks/linked.vmdk").c_str()), 0);

    reset();
    compat_lodax::Lodax* record = job(vmware(dir, "YES"));
    ASSERT_NE(record, nullptr) << errors();
    // The list is sorted by full path, so the contents of disks come before machine.VMX.
    // outside.vmdk appears twice, once under its own name and once through the link.
    EXPECT_EQ(str(*record, "TransferInput"), dir + "/disks/linked.vmdk," + dir + "/disks/one.vmdk," + dir +
                                                 "/machine.VMX," + dir + "/notes.txt," + dir + "/outside.vmdk");
    EXPECT_EQ(str(*record, "VMPARAM_VMware_Dir"), dir);
    EXPECT_EQ(str(*record, "VMPARAM_VMware_VMX_File"), "machine.VMX");
    // Names without their directories, although two of the disks lie in a subdirectory.
    EXPECT_EQ(str(*record, "VMPARAM_VMware_VMDK_Files"), "linked.vmdk,one.vmdk,outside.vmdk");
    EXPECT_EQ(expr(*record, "VMPARAM_VMware_Transfer"), "true");
    EXPECT_EQ(expr(*record, "VMPARAM_VMware_SnapshotDisk"), "false");

    // Without transfer only the machine's own file travels, the disks stay
    // on the shared file system.
    reset();
    // Disks that stay on the shared file system add a FileSystemDomain clause to the requirement,
    // so the domain is configured for this build.
    configure("FILESYSTEM_DOMAIN", "example.org");
    // The snapshot setting is needed here: with transfer off and no snapshot disk the build is
    // refused, as the end of the next test shows.
    record = job(vmware(dir, "false") + "vmware_snapshot_disk = true\n");
    ASSERT_NE(record, nullptr) << errors();
    EXPECT_EQ(str(*record, "TransferInput"), dir + "/machine.VMX");
    EXPECT_EQ(str(*record, "VMPARAM_VMware_VMDK_Files"), "(absent)");
    EXPECT_NE(expr(*record, "Requirements").find("FileSystemDomain"), std::string::npos);

    // The second file lies in a subdirectory and differs from the first in the case of its
    // extension. It must still count, since the limit of one vmx file holds for the whole tree.
    touch(dir + "/disks/second.vmx");
    expectError(vmware(dir, "YES").c_str(), "multiple vmx files exist. Only one vmx file should be present.\n");
    const std::string empty = make_temp_dir("vmware_empty");
    expectError(vmware(empty, "YES").c_str(), "no vmx file for vmware can be found.\n");
}

TEST_F(SubmitVmTest, VmwareTransferSettingIsRequired) {
    const std::string dir = make_temp_dir("vmware_settings");
    touch(dir + "/m.vmx");
    // Leaves out the transfer setting, which has no default for vmware. The directory is unquoted
    // here, unlike in vmware().
    const std::string base =
        "universe = vm\nexecutable = m\nvm_type = vmware\nvm_memory = 64\nvmware_dir = " + dir + "\n";
    reset();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(job(base), nullptr);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("You must explicitly specify \"vmware_should_transfer_files\""), std::string::npos)
        << printed;
    // Wrapped for a terminal.
    size_t line_start = 0;
    // The step expression runs after the body has moved line_start past the newline, so each
    // search begins at the next line. Text after the last newline is not measured.
    for (size_t end = printed.find('\n'); end != std::string::npos; end = printed.find('\n', line_start)) {
        EXPECT_LE(end - line_start, 78u);
        line_start = end + 1;
    }

    reset();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(job(base + "vmware_should_transfer_files = false\n"), nullptr);
    printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("You should not use both vmware_should_transfer_files = FALSE and"), std::string::npos)
        << printed;
}

// Blanks and both kinds of quotes are taken off the ends, layer after layer, so '"/vm/dir"' loses
// both pairs. What lies between stays: the space in "a b" and the apostrophe in it's.
TEST_F(SubmitVmTest, QuoteStripping) {
    const struct {
        const char* given;
        const char* expected;
    } cases[] = {
        {"\"/vm/dir\"", "/vm/dir"},
        {"'\"/vm/dir\"'", "/vm/dir"},
        {" ' a b ' ", "a b"},
        {"/vm/it's", "/vm/it's"},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.given;
        strip_quote_runs(text);
        EXPECT_EQ(text, c.expected) << c.given;
    }
}

}  // namespace
}  // namespace submit_test
