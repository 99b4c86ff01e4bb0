// The keyword steps of what a job asks of a machine and how big it is: the
// machine or core count, the image, memory and disk sizes and requests,
// custom requests named by the user, and the core-dump and stack limits.
//
// Sizes are read with parse_size_with_units in the keyword's base unit
// (KiB or MiB); a request that is not a size is kept as an expression, and
// "undefined" (any case) leaves a request out.  A custom request whose
// value expands to nothing is skipped: it never becomes a null value.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

// Null counts as not undefined, so a caller holding a possibly null text tests for null first, as
// write_configured_default does.
bool is_undefined_text(const char* text) { return text != nullptr && ascii_stricmp(text, "undefined") == 0; }

// Writes a configured default (the key's value, unless unset or
// "undefined") as an expression.
int write_configured_default(SubmitHash& hash, const char* attribute, const char* key) {
    MallocText value(hash.configValue(key));
    // A default of "undefined" acts like a missing one: the attribute stays out of the record and
    // nothing is reported.
    if (value && !is_undefined_text(value.get())) hash.writeJobExpr(attribute, value.get());
    return hash.abortCode;
}

// A request given as a size is written as an integer in `unit` bytes, any
// other value but "undefined" as an expression.
void write_size_request(SubmitHash& hash, const char* attribute, const char* value, int64_t unit) {
    int64_t size = 0;
    // The size reading is tried first, so an expression is stored only when the text does not
    // parse as a size. With a unit of 1024 * 1024, a request of 2 GiB is written as 2048.
    if (parse_size_with_units(value, size, unit)) {
        hash.writeJobInt(attribute, size);
    } else if (!is_undefined_text(value)) {
        hash.writeJobExpr(attribute, value);
    }
}

// The prefix test has to come first: it proves that the key holds the eight characters of
// "request_", so key[8] is either the first character of the tag or the terminator. A bare
// "request_" has no tag and is refused.
bool is_custom_request_key(const char* key) {
    return starts_with_nocase(key, std::string("request_")) && key[8] != '\0' && !is_builtin_request(key);
}

}  // namespace

// Filtering with this predicate is what lets applyCustomRequests cut eight characters off a key
// and still have a tag left.
std::vector<std::string> SubmitHash::customRequestKeys() { return submitKeys(is_custom_request_key); }

// Works in two stages: the count keywords set default_cpus, then RequestCpus is taken from
// request_cpus, from default_cpus or from the configuration, in that order. A machine_count of 4
// gives MinHosts and MaxHosts 4 with RequestCpus 1 for a parallel job, but MachineCount 4 and
// RequestCpus 4 for other jobs.
int SubmitHash::applyMachineCount() {
    if (abortCode) return abortCode;
    const bool wants_parallel = boolValue("WantParallelScheduling", nullptr, false);
    // boolValue returns the flag, not a status, so a failed read shows only in abortCode.
    if (abortCode) return abortCode;
    if (wants_parallel) writeJobBool("WantParallelScheduling", true);

    // Zero means that no count was given, which lets the configured default apply at the end.
    int default_cpus = 0;
    if (jobUniverse == kUniverseMpi || jobUniverse == kUniverseParallel || wants_parallel) {
        MallocText count(expandedValue("machine_count", "MachineCount"));
        if (!count) count.reset(expandedValue("node_count", "NodeCount"));
        if (!count) {
            addError(stderr, "No machine_count specified!\n");
            abortCode = 1;
            return abortCode;
        }
        const int hosts = std::atoi(count.get());
        writeJobInt("MinHosts", hosts);
        writeJobInt("MaxHosts", hosts);
        default_cpus = 1;
    } else if (MallocText count{expandedValue("machine_count", "MachineCount")}) {
        // atoi gives 0 for text without a leading number, so such text fails the same test as a
        // zero or negative count.
        const int machines = std::atoi(count.get());
        if (machines < 1) {
            addError(stderr, "machine_count must be >= 1\n");
            abortCode = 1;
            return abortCode;
        }
        writeJobInt("MachineCount", machines);
        default_cpus = machines;
    }

    // Any value of request_cpus ends the step here. Writing "undefined" is therefore a way to have
    // no RequestCpus at all, since neither the machine count nor the configured default is then
    // used.
    if (MallocText cpus{expandedValue("request_cpus", "RequestCpus")}) {
        if (!is_undefined_text(cpus.get())) writeJobExpr("RequestCpus", cpus.get());
        return abortCode;
    }
    // The misspelled keyword only causes a warning; its value is ignored and the defaults below
    // still apply.
    if (MallocText misspelled{expandedValue("request_cpu")}) {
        addWarning(stderr, "request_cpu is not a valid submit keyword, did you mean request_cpus?\n");
    }
    if (default_cpus > 0) {
        writeJobInt("RequestCpus", default_cpus);
        return abortCode;
    }
    return write_configured_default(*this, "RequestCpus", "JOB_DEFAULT_REQUESTCPUS");
}

// Sizes are kept in KiB until they are written. With a 3000 KiB executable, 5000 KiB of input and
// no size keywords, a job outside the VM universe gets ImageSize and ExecutableSize 3000,
// DiskUsage 8000 and TransferInputSizeMB 7.
int SubmitHash::applyImageSize() {
    if (abortCode) return abortCode;
    int64_t executable_kb = 0;
    int64_t usage_base_kb = 0;
    // For this universe executable_kb stays 0, so ExecutableSize and the default ImageSize are 0,
    // while executableSizeKb still counts towards disk usage.
    if (jobUniverse == kUniverseVm) {
        usage_base_kb = executableSizeKb;
    } else {
        // The executable is measured for proc 0, or while no positive size is known; later procs
        // reuse executableSizeKb. Cmd must already be in the job record when this runs.
        if (job_id_.proc < 1 || executableSizeKb < 1) {
            noteOutsideRead();  // the job record
            std::string cmd;
            proc_record_->LookupString("Cmd", cmd);
            executableSizeKb = diskUsageKb(cmd.c_str());
        }
        executable_kb = executableSizeKb;
        usage_base_kb = executable_kb;
    }

    if (MallocText image{expandedValue("image_size", "ImageSize")}) {
        int64_t size = 0;
        // Unparsable text is reported twice: the size is reset to 0 so that the next test adds its
        // own message and sets abortCode.
        if (!parse_size_with_units(image.get(), size, 1024)) {
            addError(stderr, "'%s' is not valid for Image Size\n", image.get());
            size = 0;
        }
        if (size < 1) {
            addError(stderr, "Image Size must be positive\n");
            abortCode = 1;
            return abortCode;
        }
        writeJobInt("ImageSize", size);
    } else {
        writeJobInt("ImageSize", executable_kb);
    }
    writeJobInt("ExecutableSize", executable_kb);

    if (MallocText memory{expandedValue("memory_usage", "MemoryUsage")}) {
        int64_t size = 0;
        // Zero is accepted here, whereas image_size and disk_usage must be at least 1.
        if (!parse_size_with_units(memory.get(), size, 1024 * 1024) || size < 0) {
            addError(stderr, "'%s' is not valid for Memory Usage\n", memory.get());
            abortCode = 1;
            return abortCode;
        }
        writeJobInt("MemoryUsage", size);
    }

    // This sum is only the default; a disk_usage keyword overwrites disk_kb, and the lower bound
    // of 1 is checked for that keyword alone.
    int64_t disk_kb = usage_base_kb + transferInputSizeKb;
    if (MallocText disk{expandedValue("disk_usage", "DiskUsage")}) {
        if (!parse_size_with_units(disk.get(), disk_kb, 1024) || disk_kb < 1) {
            addError(stderr, "'%s' is not valid for disk_usage. It must be >= 1\n", disk.get());
            abortCode = 1;
            return abortCode;
        }
    }
    writeJobInt("DiskUsage", disk_kb);
    // The division rounds down, so a total below 1024 KiB is written as 0. A disk_usage keyword
    // has no effect on this figure.
    writeJobInt("TransferInputSizeMB", (executable_kb + transferInputSizeKb) / 1024);

    if (MallocText memory{expandedValue("request_memory", "RequestMemory")}) {
        write_size_request(*this, "RequestMemory", memory.get(), 1024 * 1024);
    } else {
        MallocText vm_memory(expandedValue("vm_memory"));
        if (!vm_memory) vm_memory.reset(expandedValue("JobVMMemory"));
        if (vm_memory) {
            addWarning(stderr, "'%s' was NOT specified.  Using %s = %s. \n", "request_memory", "JobVMMemory",
                       vm_memory.get());
            // The request refers to the job's JobVMMemory attribute instead of copying the text
            // found above.
            writeJobExpr("RequestMemory", "MY.JobVMMemory");
        } else {
            write_configured_default(*this, "RequestMemory", "JOB_DEFAULT_REQUESTMEMORY");
        }
    }
    // The results of the memory helpers are dropped, so this check is what keeps a failed memory
    // request from going on to the disk request.
    if (abortCode) return abortCode;

    if (MallocText disk{expandedValue("request_disk", "RequestDisk")}) {
        write_size_request(*this, "RequestDisk", disk.get(), 1024);
    } else {
        write_configured_default(*this, "RequestDisk", "JOB_DEFAULT_REQUESTDISK");
    }
    return abortCode;
}

int SubmitHash::applyCustomRequests() {
    if (abortCode) return abortCode;
    for (const std::string& key : customRequestKeys()) {
        MallocText value(expandedValue(key.c_str()));
        if (!value) continue;
        // Skips the eight characters of "request_". A key request_widgets gives the tag "widgets"
        // and the attribute "Requestwidgets"; the tag keeps the key's own spelling.
        const char* tag = key.c_str() + 8;
        // Only the first character is examined: an opening quote marks the request as a string,
        // and its tag is remembered in stringRequestNames.
        if (value.get()[0] == '"') stringRequestNames.insert(tag);
        if (writeJobExpr(("Request" + std::string(tag)).c_str(), value.get())) return abortCode;
    }
    return abortCode;
}

int SubmitHash::applyCoreSize() {
    if (abortCode) return abortCode;
    MallocText value(expandedValue("CoreSize", "core_size"));
    // CoreSize is written even without a keyword, as 0. StackSize below differs: it is left out
    // when absent and stored as an expression, not converted to a number.
    writeJobInt("CoreSize", value ? std::atoll(value.get()) : 0);
    return abortCode;
}

int SubmitHash::applyStackSize() {
    if (abortCode) return abortCode;
    MallocText value(expandedValue("stack_size", "StackSize"));
    if (value) writeJobExpr("StackSize", value.get());
    return abortCode;
}
