// The transfer input list expansion: see input_list_expansion.h.
#include "varkel_utils/transfer/input_list_expansion.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "varkel_utils/access/directory.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// Rewrites a job's comma-separated input list so that a directory entry ending in a separator is
// replaced by the names inside it. The record-level function reads the list and base directory
// from the record and passes them to the list-level function, which sends each directory entry to
// the listing helper and joins the results. The record is written only after every entry has
// expanded, so a failure leaves it as it was.
bool ends_in_separator(const std::string& entry) {
    return !entry.empty() && (entry.back() == '\\' || entry.back() == '/');
}

// The names inside the directory the entry names, each prefixed with the
// entry as written (which ends in its separator); false when the entry is
// not a directory that can be listed.
bool list_directory_entry(const std::string& entry, const char* iwd, std::vector<std::string>& names) {
    // Reading the first character relies on the caller having passed only entries that end in a
    // separator, hence never empty ones.
    const bool absolute = entry[0] == '/' || entry[0] == '\\';
    std::string path = absolute || iwd == nullptr || iwd[0] == '\0' ? entry : std::string(iwd) + "/" + entry;
    // A job's names may use either separator; local paths use '/'.
    std::replace(path.begin(), path.end(), '\\', '/');
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    Directory directory(path.c_str());
    std::vector<std::string> found;
    while (const char* name = directory.NextEntry()) {
        struct stat entry_info;
        const std::string full = path + "/" + name;
        // lstat does not follow links, so a symbolic link to a socket stays in the list, as does a
        // name whose lstat fails.
        if (::lstat(full.c_str(), &entry_info) == 0 && S_ISSOCK(entry_info.st_mode)) {
            dprintf(D_FULLDEBUG, "FILETRANSFER: File %s is a domain socket, excluding from transfer list\n",
                    full.c_str());
            continue;
        }
        found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    // The prefix is the entry as written, not the resolved path: "in/" holding b and a adds "in/a"
    // and "in/b". A subdirectory comes out as "in/sub", without a trailing separator.
    for (const std::string& name : found) names.push_back(entry + name);
    return true;
}

}  // namespace

bool expandInputFileList(const char* input, const char* iwd, std::string& out, std::string& error) {
    out.clear();
    bool ok = true;
    StringList entries(input != nullptr ? input : "", ",");
    entries.rewind();
    auto append = [&out](const std::string& name) { out += (out.empty() ? "" : ",") + name; };
    while (const char* item = entries.next()) {
        const std::string entry = item;
        if (!ends_in_separator(entry) || url_scheme_end(item) != nullptr) {
            append(entry);
            continue;
        }
        std::vector<std::string> names;
        if (!list_directory_entry(entry, iwd, names)) {
            error += "Failed to expand '" + entry + "' in transfer input file list. ";
            ok = false;
            // Going on after a failure lets one call report every bad entry; out then holds only
            // the entries that worked.
            continue;
        }
        // An empty directory adds nothing, so its entry disappears from the list.
        for (const std::string& name : names) append(name);
    }
    return ok;
}

bool expandInputFileListInAd(compat_lodax::Lodax& record, std::string& error) {
    std::string input;
    if (!record.LookupString("TransferInput", input)) return true;
    std::string iwd;
    if (!record.LookupString("Iwd", iwd)) {
        error = "Failed to expand transfer input list because no IWD found in job ad.";
        return false;
    }
    std::string expanded;
    if (!expandInputFileList(input.c_str(), iwd.c_str(), expanded, error)) return false;
    if (expanded != input) {
        dprintf(D_FULLDEBUG, "Expanded input file list: %s\n", expanded.c_str());
        record.AssignValue("TransferInput", expanded.c_str());
    }
    return true;
}
