// The file catalog of a FileTransfer and the choice of files an upload
// sends back without an explicit output list: the working directory's state
// after the last download, against which new and changed files are found.
//
// Invariants: the catalog holds plain entries only (directories are never
// sent as changed files); names are compared as the directory holds them,
// except the fixed skips, which ignore case; a file listed as an output is
// always sent.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varkel_utils/files/path_names.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/transfer/internal/desired_priv.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

// Remembers what a working directory holds after a download and later picks the files that are new
// or differ from that record. buildFileCatalog maps names to times and sizes, in the object's own
// catalog or in one the caller passes. computeFilesToSend lists the directory again and asks
// lookupInFileCatalog about the names that get past its skips. The chosen names collect in
// intermediate_files_, which files_to_send_ then points at. Build the catalog before the job
// changes its files, because a later one would already hold the changes and hide them.
struct DirectoryEntry {
    std::string name;
    bool is_directory = false;
    int64_t modification_time = 0;
    int64_t size = 0;
};

// The entries of a directory in name order, links described as themselves.
std::vector<DirectoryEntry> read_entries(const std::string& path) {
    std::vector<DirectoryEntry> entries;
    DIR* dir = ::opendir(path.c_str());
    // A directory that cannot be opened gives the same empty result as an empty one, so callers
    // cannot tell the two apart.
    if (!dir) return entries;
    while (const dirent* found = ::readdir(dir)) {
        DirectoryEntry entry;
        entry.name = found->d_name;
        if (entry.name == "." || entry.name == "..") continue;
        struct stat info;
        // lstat does not follow links, so a link to a directory counts as a plain entry here. An
        // entry that vanishes between readdir and lstat is left out.
        if (::lstat((path + "/" + entry.name).c_str(), &info) != 0) continue;
        entry.is_directory = S_ISDIR(info.st_mode);
        entry.modification_time = static_cast<int64_t>(info.st_mtime);
        entry.size = static_cast<int64_t>(info.st_size);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the list of chosen files repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

bool FileTransfer::buildFileCatalog(int64_t spool_time, const char* directory, FileCatalog* catalog) {
    FileCatalog fresh;
    // With the catalog switched off, fresh stays empty, and a later comparison takes the files it
    // looks up as new.
    if (use_file_catalog_) {
        DesiredPrivScope priv(desired_priv_state_);
        for (const DirectoryEntry& entry : read_entries(directory ? directory : iwd_)) {
            if (entry.is_directory) continue;
            // Size -1 marks an entry known by time alone. With spool_time 1000, a file is stored
            // as {1000, -1}, and computeFilesToSend later skips it at time 1000 and sends it at
            // 1001.
            fresh[entry.name] =
                spool_time ? CatalogEntry{spool_time, -1} : CatalogEntry{entry.modification_time, entry.size};
        }
    }
    // A caller's catalog is filled instead of the object's, so file_catalog_ stays as it was.
    if (catalog) {
        *catalog = std::move(fresh);
    } else {
        file_catalog_ = std::make_unique<FileCatalog>(std::move(fresh));
    }
    return true;
}

bool FileTransfer::lookupInFileCatalog(const char* name, int64_t* modification_time, int64_t* size) const {
    // Without a catalog the answer is false, which computeFilesToSend reads as a new file. The
    // output arguments are untouched on false.
    if (!file_catalog_ || !name) return false;
    const auto found = file_catalog_->find(name);
    if (found == file_catalog_->end()) return false;
    if (modification_time) *modification_time = found->second.modification_time;
    if (size) *size = found->second.size;
    return true;
}

void FileTransfer::computeFilesToSend() {
    // This may destroy the list files_to_send_ points at, so the three borrowed pointers are
    // cleared before the early return below.
    intermediate_files_.reset();
    files_to_send_ = nullptr;
    encrypt_files_ = nullptr;
    dont_encrypt_files_ = nullptr;
    if (!upload_changed_files_ || last_download_time_ <= 0) return;

    StringList earlier(nullptr, ",");
    // Names sent in an earlier round count in the final transfer even if they have not changed
    // since the catalog was built.
    if (final_transfer_ && !intermediate_files_text_.empty()) {
        earlier.initializeFromString(intermediate_files_text_.c_str());
    }
    std::string proxy_name;
    // Directory entries are bare names, so the proxy's path is cut to its last part before
    // comparing.
    if (job_ && job_->LookupString("x509userproxy", proxy_name)) proxy_name = path_basename(proxy_name.c_str());

    std::vector<DirectoryEntry> entries;
    {
        DesiredPrivScope priv(desired_priv_state_);
        entries = read_entries(iwd_);
    }
    for (const DirectoryEntry& entry : entries) {
        const char* name = entry.name.c_str();
        const bool is_proxy = !proxy_name.empty() && strcasecmp(name, proxy_name.c_str()) == 0;
        // 12 is the length of "varkel_exec.", so whatever follows the dot matches, including the
        // varkel_exec.exe that chooseExecutable sets.
        if (strncasecmp(name, "varkel_exec.", 12) == 0 || is_proxy) {
            dprintf(D_FULLDEBUG, "Skipping %s\n", name);
            continue;
        }
        if (entry.is_directory) {
            dprintf(D_FULLDEBUG, "Skipping dir %s\n", name);
            continue;
        }
        // This test precedes the catalog and output-list tests, so an excepted name is skipped
        // even when it is new.
        if (exception_files_ && exception_files_->contains(name)) {
            dprintf(D_FULLDEBUG, "Skipping file in exception list: %s\n", name);
            continue;
        }
        const long long mtime = entry.modification_time;
        const long long size = entry.size;
        int64_t cat_time = 0, cat_size = 0;
        bool send = true;
        if (!lookupInFileCatalog(name, &cat_time, &cat_size)) {
            dprintf(D_FULLDEBUG, "Sending new file %s, time==%lld, size==%lld\n", name, mtime, size);
        } else if (earlier.contains(name)) {
            dprintf(D_FULLDEBUG, "Sending previously changed file %s\n", name);
        } else if (output_files_ && output_files_->contains(name)) {
            dprintf(D_FULLDEBUG, "Sending dynamically added output file %s\n", name);
        } else if (cat_size == -1) {
            send = mtime > cat_time;
            if (send) {
                dprintf(D_FULLDEBUG, "Sending changed file %s, t: %lld, %lld, s: %lld, N/A\n", name, mtime,
                        static_cast<long long>(cat_time), size);
            } else {
                dprintf(D_FULLDEBUG, "Skipping file %s, t: %lld<=%lld, s: N/A\n", name, mtime,
                        static_cast<long long>(cat_time));
            }
        } else {
            // A difference in either direction counts: an entry stored as time 500, size 20 and
            // now found at time 400, size 20 is sent.
            send = mtime != cat_time || size != cat_size;
            dprintf(D_FULLDEBUG,
                    send ? "Sending changed file %s, t: %lld, %lld, s: %lld, %lld\n"
                         : "Skipping file %s, t: %lld==%lld, s: %lld==%lld\n",
                    name, mtime, static_cast<long long>(cat_time), size, static_cast<long long>(cat_size));
        }
        if (!send) continue;
        // The list is made at the first chosen file. If nothing qualifies, files_to_send_ stays
        // null and chooseFilesToSend falls back to the fixed lists.
        if (!intermediate_files_) {
            intermediate_files_ = std::make_unique<StringList>(nullptr, ",");
            files_to_send_ = intermediate_files_.get();
            encrypt_files_ = encrypt_output_files_.get();
            dont_encrypt_files_ = dont_encrypt_output_files_.get();
        }
        if (!intermediate_files_->contains(name)) intermediate_files_->append(name);
    }
}
