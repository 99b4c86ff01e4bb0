// The keyword step of virtual-machine jobs: the hypervisor type and the
// machine's size, the vmware directory whose files become the job's input,
// the xen kernel and the disks of xen and kvm machines, and the machine
// clauses that complete the job's requirement.
//
// The vmware directory is walked without following symbolic links to
// directories, so a link loop cannot keep the walk going; a link to a file
// is added as a file.  The two vmware texts are printed, not kept on the
// engine's error stack.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/file_tree.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/strings/wrapped_words.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

// Turns the keywords of a virtual-machine job into attributes of the job record.
// SubmitHash::applyVM drives the step: it writes the settings shared by all machine types, hands
// over to the vmware helper or to the xen and kvm helpers, and finally extends the job's
// requirement. The helpers share state through the SubmitHash they are given, and a nonzero
// abortCode, which they also return, stops the work at once. Two flags, hardware_vt and
// needs_shared_fs, carry what the helpers learned back to applyVM, which passes them on when it
// asks for the requirement clauses.
const char kVmwareTransferRequired[] =
    "\nERROR: You must explicitly specify \"vmware_should_transfer_files\" in your submit description file. You "
    "need to define either: \"vmware_should_transfer_files = YES\" or  \"vmware_should_transfer_files = NO\". If "
    "you define \"vmware_should_transfer_files = YES\", vmx and vmdk files in the directory of \"vmware_dir\" will "
    "be transfered to an execute machine. If you define \"vmware_should_transfer_files = NO\", all files in the "
    "directory of \"vmware_dir\" should be accessible with a shared file system\n";

const char kVmwareNoSnapshotOnSharedDisk[] =
    "\nERROR: You should not use both vmware_should_transfer_files = FALSE and vmware_snapshot_disk = FALSE. Not "
    "using snapshot disk in a shared file system may cause problems when multiple jobs share the same disk\n";

const char kVmDiskFormat[] =
    "'vm_disk' has incorrect format.\nThe format shoud be like \"<filename>:<devicename>:<permission>\"\n"
    "e.g.> For single disk: <vm>_disk = filename1:hda1:w\n"
    "      For multiple disks: <vm>_disk = filename1:hda1:w,filename2:hda2:w\n";

// Returns the code it has just set, so a caller can report its error and leave with a single
// return statement. It prints nothing itself, so the message must come first.
int fail_vm(SubmitHash& hash) {
    hash.abortCode = 1;
    return hash.abortCode;
}

bool ends_with_nocase(const std::string& text, const char* suffix) {
    // The length test has to come before the comparison, because a text shorter than the suffix
    // would make the offset wrap around. For "DISK.VMX" and ".vmx" the comparison starts at offset
    // 4.
    const size_t length = std::strlen(suffix);
    return text.size() >= length && ascii_stricmp(text.c_str() + text.size() - length, suffix) == 0;
}

// Cuts at the last slash or backslash, whichever comes later, so both "d/a.vmx" and "d\a.vmx" give
// "a.vmx". A path that ends in a separator gives an empty name.
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entries under dir (names sorted, so the input list does not depend
// on the file system's order), "." and ".." left out; directories are
// entered, never added, and a link is never entered.
void collect_tree_files(const std::string& dir, std::vector<std::string>& files, int depth) {
    // The starting directory has depth 0. A directory that reaches the limit is passed over
    // without an error, as is one that cannot be opened.
    if (depth >= platform::kMaxTreeDepth) return;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(handle);
    // All names are read and the handle is closed before any subdirectory is entered, so the
    // recursion holds no more than one directory open at a time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat own;
        // lstat describes the entry itself, so a link to a directory does not pass the S_ISDIR
        // test below and is not entered. An entry that cannot be examined is skipped.
        if (::lstat(path.c_str(), &own) != 0) continue;
        if (S_ISDIR(own.st_mode)) {
            collect_tree_files(path, files, depth + 1);
            continue;
        }
        struct stat target;
        // Drops only links that resolve to a directory. A link whose target cannot be read fails
        // the stat call and is therefore still added to the list.
        if (S_ISLNK(own.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
        files.push_back(path);
    }
}

// The transfer setting: YES and NO, as the texts below tell users to
// write it, or any boolean.
bool vmware_transfer_setting(SubmitHash& hash, bool& given) {
    MallocText text(hash.expandedValue("vmware_should_transfer_files"));
    // An unset keyword and an explicit NO both return false; given is what lets the caller tell
    // them apart and insist on an explicit choice.
    given = text != nullptr;
    if (!text) return false;
    if (ascii_stricmp(text.get(), "YES") == 0) return true;
    if (ascii_stricmp(text.get(), "NO") == 0) return false;
    return hash.boolValue("vmware_should_transfer_files", nullptr, false);
}

int apply_vmware(SubmitHash& hash, bool& needs_shared_fs) {
    bool transfer_given = false;
    const bool transfer = vmware_transfer_setting(hash, transfer_given);
    // Reading the setting as a boolean can abort the job, so this is tested before the
    // missing-keyword case.
    if (hash.abortCode) return hash.abortCode;
    if (!transfer_given) {
        print_wrapped_words(kVmwareTransferRequired, stderr, 78);
        return fail_vm(hash);
    }
    hash.writeJobBool("VMPARAM_VMware_Transfer", transfer);
    const bool snapshot = hash.boolValue("vmware_snapshot_disk", nullptr, false);
    if (hash.abortCode) return hash.abortCode;
    // With transfer off, the snapshot setting must be true. With transfer on, either value is
    // accepted.
    if (!transfer && !snapshot) {
        print_wrapped_words(kVmwareNoSnapshotOnSharedDisk, stderr, 78);
        return fail_vm(hash);
    }
    hash.writeJobBool("VMPARAM_VMware_SnapshotDisk", snapshot);

    MallocText dir_text(hash.expandedValue("vmware_dir"));
    if (dir_text) {
        std::string dir = dir_text.get();
        strip_quote_runs(dir);
        MyString path = hash.fullPath(dir.c_str(), false);
        hash.checkNetworkPath(path);
        hash.writeJobString("VMPARAM_VMware_Dir", path.c_str());
        std::vector<std::string> files;
        collect_tree_files(path.c_str(), files, 0);
        for (const std::string& file : files) {
            // Without transfer only the vmx file joins the input; the disk files are expected to
            // be reached through the shared file system. With transfer every file found is added,
            // whatever its suffix.
            if (!transfer && !ends_with_nocase(file, ".vmx")) continue;
            hash.addInputTransferFile(file.c_str(), hash.transferInputSizeKb);
            if (hash.abortCode) return hash.abortCode;
        }
    }

    // The vmx and vmdk names come from the record's TransferInput, not from the files collected
    // above, so a vmx listed there counts even when vmware_dir is not given. If there is no
    // record, the text stays empty and the step ends in the missing-vmx error.
    std::string input;
    if (hash.procRecord() != nullptr) hash.procRecord()->LookupString("TransferInput", input);
    StringList entries(input.c_str(), ",");
    std::vector<std::string> vmx;
    std::vector<std::string> vmdk;
    entries.rewind();
    while (const char* entry = entries.next()) {
        const std::string name = base_name(entry);
        if (ends_with_nocase(name, ".vmx")) vmx.push_back(name);
        if (ends_with_nocase(name, ".vmdk")) vmdk.push_back(name);
    }
    if (vmx.empty()) {
        hash.addError(stderr, "no vmx file for vmware can be found.\n");
        return fail_vm(hash);
    }
    // Entries are counted, not distinct names: "a/m.vmx" and "b/m.vmx" both reduce to "m.vmx" and
    // are still refused as two.
    if (vmx.size() > 1) {
        hash.addError(stderr, "multiple vmx files exist. Only one vmx file should be present.\n");
        return fail_vm(hash);
    }
    hash.writeJobString("VMPARAM_VMware_VMX_File", vmx.front().c_str());
    if (!vmdk.empty()) {
        std::string joined;
        // The comma goes in front of every name but the first, so two disks give "a.vmdk,b.vmdk".
        for (const std::string& name : vmdk) joined += (joined.empty() ? "" : ",") + name;
        hash.writeJobString("VMPARAM_VMware_VMDK_Files", joined.c_str());
    }
    needs_shared_fs = !transfer;
    return hash.abortCode;
}

// Sorts xen_kernel into three cases: "included", "vmx", or a file name. Only a file name counts as
// a real kernel, which then requires xen_root and permits xen_initrd. hardware_vt is set for "vmx"
// and otherwise left alone, so the caller must initialise it.
int apply_xen_kernel(SubmitHash& hash, bool& hardware_vt) {
    MallocText kernel(hash.expandedValue("xen_kernel"));
    if (!kernel) {
        hash.addError(stderr,
                      "'xen_kernel' cannot be found.\nPlease specify 'xen_kernel' for the xen virtual machine in your "
                      "submit description file.\nxen_kernel must be one of \"%s\", \"%s\", <file-name>.\n",
                      "included", "vmx");
        return fail_vm(hash);
    }
    bool real_kernel = true;
    if (ascii_stricmp(kernel.get(), "included") == 0) {
        real_kernel = false;
    } else if (ascii_stricmp(kernel.get(), "vmx") == 0) {
        real_kernel = false;
        hardware_vt = true;
        hash.writeJobBool("JobVMHardwareVT", true);
    }
    hash.writeJobString("VMPARAM_Xen_Kernel", kernel.get());

    MallocText initrd(hash.expandedValue("xen_initrd"));
    if (initrd) {
        if (!real_kernel) {
            hash.addError(stderr, "To use xen_initrd, xen_kernel should be a real kernel file.\n");
            return fail_vm(hash);
        }
        hash.writeJobString("VMPARAM_Xen_Initrd", initrd.get());
    }
    if (real_kernel) {
        MallocText root(hash.expandedValue("xen_root"));
        if (!root) {
            hash.addError(stderr,
                          "'%s' cannot be found.\nPlease specify '%s' for the xen virtual machine in your submit "
                          "description file.\n",
                          "xen_root", "xen_root");
            return fail_vm(hash);
        }
        hash.writeJobString("VMPARAM_Xen_Root", root.get());
    }
    return hash.abortCode;
}

// Shared by xen and kvm machines. The disk text is checked before it is written, so a malformed
// one never reaches the record; kernel parameters are read for xen only.
int apply_vm_disk(SubmitHash& hash, bool xen) {
    MallocText disk(hash.expandedValue("vm_disk"));
    if (!disk) {
        hash.addError(stderr,
                      "'%s' cannot be found.\nPlease specify '%s' for the virtual machine in your submit description "
                      "file.\n",
                      "<vm>_disk", "<vm>_disk");
        return fail_vm(hash);
    }
    if (!check_colon_fields(disk.get(), 3, 4)) {
        hash.addError(stderr, "%s", kVmDiskFormat);
        return fail_vm(hash);
    }
    hash.writeJobString("VMPARAM_vm_Disk", disk.get());
    if (xen) {
        MallocText params(hash.expandedValue("xen_kernel_params"));
        if (params) {
            std::string cleaned = params.get();
            strip_quote_runs(cleaned);
            hash.writeJobString("VMPARAM_Xen_Kernel_Params", cleaned.c_str());
        }
    }
    return hash.abortCode;
}

}  // namespace

// Trims white space, blanks the unbroken run of quotes at each end, then trims again. Both kinds
// of quote count, so "'a b'" in double quotes becomes a b, while quotes inside the text stay. A
// run ends at the first other character, even a space, and a text made only of quotes becomes
// empty.
void strip_quote_runs(std::string& text) {
    const auto trim = [&text]() {
        size_t begin = 0;
        while (begin < text.size() && ascii_isspace(static_cast<unsigned char>(text[begin]))) ++begin;
        size_t end = text.size();
        while (end > begin && ascii_isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        text = text.substr(begin, end - begin);
    };
    const auto is_quote = [](char c) { return c == '"' || c == '\''; };
    trim();
    for (size_t i = 0; i < text.size() && is_quote(text[i]); ++i) text[i] = ' ';
    for (size_t i = text.size(); i > 0 && is_quote(text[i - 1]); --i) text[i - 1] = ' ';
    trim();
}

int SubmitHash::applyVM() {
    if (abortCode || jobUniverse != kUniverseVm) return abortCode;
    vmType = expandedValueAsMyString("vm_type", "JobVMType");
    // Lower case is needed because the type is compared exactly further down; "VMware" would
    // otherwise match no branch.
    vmType.toLower();
    writeJobString("JobVMType", vmType.c_str());

    const bool checkpoint = boolValue("vm_checkpoint", "JobVMCheckpoint", false);
    const bool networking = boolValue("vm_networking", "JobVMNetworking", false);
    const bool vnc = boolValue("vm_vnc", "JobVMVNCConsole", false);
    if (abortCode) return abortCode;
    writeJobBool("JobVMCheckpoint", checkpoint);
    writeJobBool("JobVMNetworking", networking);
    writeJobBool("JobVMVNCConsole", vnc);
    // Stays empty when networking is off, and is passed to the requirement clauses in that state.
    MyString networking_type;
    if (networking) {
        networking_type = expandedValueAsMyString("vm_networking_type", "JobVMNetworkingType");
        if (!networking_type.empty()) writeJobString("JobVMNetworkingType", networking_type.c_str());
    }

    MallocText memory_text(expandedValue("vm_memory"));
    if (!memory_text) memory_text.reset(expandedValue("JobVMMemory"));
    if (!memory_text) {
        addError(stderr,
                 "vm_memory cannot be found.\nPlease specify vm_memory for vm universe in your submit description "
                 "file.\n");
        return fail_vm(*this);
    }
    int64_t memory = 0;
    // The unit argument makes a plain number count as megabytes, as the error text tells users.
    // Zero and negative sizes are refused along with unreadable text.
    if (!parse_size_with_units(memory_text.get(), memory, 1024 * 1024) || memory < 1) {
        addError(stderr,
                 "vm_memory is incorrectly specified\nFor example, for vm memroy of 128 Megabytes,\nyou need to use "
                 "128 in your submit description file.\n");
        return fail_vm(*this);
    }
    writeJobInt("JobVMMemory", memory);
    // Converts megabytes to kilobytes: a machine of 128 gives 131072.
    executableSizeKb = memory * 1024;

    long long vcpus = 1;
    MallocText vcpus_text(expandedValue("vm_vcpus", "JobVM_VCPUS"));
    if (vcpus_text) {
        dprintf(D_FULLDEBUG, "VCPUS = %s", vcpus_text.get());
        // Text without a leading number reads as 0 and is raised to 1, the same count used when
        // the keyword is absent; "4x" reads as 4.
        vcpus = std::strtoll(vcpus_text.get(), nullptr, 10);
        if (vcpus < 1) vcpus = 1;
    }
    writeJobInt("JobVM_VCPUS", vcpus);
    MallocText macaddr(expandedValue("vm_macaddr", "JobVM_MACADDR"));
    if (macaddr) writeJobString("JobVM_MACADDR", macaddr.get());
    // Written only when true, so this step adds no attribute for a false setting.
    if (boolValue("vm_no_output_vm", nullptr, false)) writeJobBool("VMPARAM_No_Output_VM", true);
    if (abortCode) return abortCode;

    // Both flags must start false, since the helpers set them only in the cases that need them; a
    // kvm machine leaves both untouched.
    bool hardware_vt = false;
    bool needs_shared_fs = false;
    const bool xen = vmType == "xen";
    if (vmType == "vmware") {
        if (apply_vmware(*this, needs_shared_fs)) return abortCode;
    } else if (xen || vmType == "kvm") {
        if (xen && apply_xen_kernel(*this, hardware_vt)) return abortCode;
        if (apply_vm_disk(*this, xen)) return abortCode;
    }

    std::string clauses;
    if (addVmRequirementClauses(clauses, checkpoint, networking, networking_type.c_str(), hardware_vt,
                                needs_shared_fs)) {
        return abortCode;
    }
    if (!clauses.empty()) {
        // The parentheses keep the appended clauses applying to the whole earlier expression: A ||
        // B followed by && C must become (A || B) && C. lastRequirements therefore has to hold an
        // expression before this point, and is updated together with the record.
        lastRequirements = (std::string("(") + lastRequirements.c_str() + ")" + clauses).c_str();
        writeJobExpr("Requirements", lastRequirements.c_str());
    }
    return abortCode;
}
