// The expansion of a transfer list into transfer items: each listed name,
// and below a listed directory its entries, each with the directory it goes
// to on the other side.
//
// Invariants: a link is described as itself (lstat); a link to a directory
// is entered only when its name ends in a separator, since the lister then
// asked for its contents; domain sockets, named pipes and devices never
// travel (reading one could block the transfer for ever or never end).  Entries of a
// directory are taken in name order, so the item list does not depend on the
// order the file system returns them in.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varkel_utils/files/path_names.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/transfer/file_transfer.h"

namespace {

bool item_ends_in_separator(const std::string& name) { return !name.empty() && is_path_separator(name.back()); }

// What a listed entry is when it is left out of the list, or null.
const char* kind_left_out(mode_t mode) {
    if (S_ISFIFO(mode)) return "named pipe";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    return nullptr;
}

// The names in a directory, "." and ".." left out, in byte order; false
// when it cannot be read.
bool directory_names(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

bool FileTransfer::expandTransferItem(const char* name, const char* dest_dir, const char* iwd, int depth,
                                      TransferList& items) {
    VARKEL_ASSERT_AS(name, "src_path");
    VARKEL_ASSERT_AS(dest_dir, "dest_dir");
    VARKEL_ASSERT_AS(iwd, "iwd");

    items.emplace_back();
    items.back().src_name = name;
    items.back().dest_dir = dest_dir;
    if (url_scheme_end(name)) return true;

    std::string full;
    if (path_is_absolute(name)) {
        full = name;
    } else {
        full = iwd;
        if (*iwd) full += '/';
        full += name;
    }
    struct stat link_info;
    if (::lstat(full.c_str(), &link_info) != 0) return false;
    struct stat info = link_info;
    const bool is_link = S_ISLNK(link_info.st_mode);
    if (is_link && ::stat(full.c_str(), &info) != 0) info = link_info;  // a dangling link is itself

    TransferItem& item = items.back();
    item.is_symlink = is_link;
    item.is_domain_socket = S_ISSOCK(info.st_mode);
    item.is_directory = S_ISDIR(info.st_mode);
    if (item.is_domain_socket) {
        dprintf(D_FULLDEBUG, "FILETRANSFER: File %s is a domain socket, excluding from transfer list\n", full.c_str());
        items.pop_back();
        return true;
    }
    if (const char* kind = kind_left_out(info.st_mode)) {
        dprintf(D_ALWAYS, "FILETRANSFER: File %s is a %s, excluding from transfer list\n", full.c_str(), kind);
        items.pop_back();
        return true;
    }
    if (S_ISREG(info.st_mode)) item.size = static_cast<int64_t>(info.st_size);

    const std::string listed = name;
    const bool trailing = item_ends_in_separator(listed);
    if (!item.is_directory || (is_link && !trailing) || depth == 0) return true;

    std::vector<std::string> names;
    if (!directory_names(full, names)) return false;
    std::string child_dest = dest_dir;
    if (trailing) {
        items.pop_back();
    } else {
        if (!child_dest.empty()) child_dest += '/';
        child_dest += path_basename(name);
    }
    const int child_depth = depth < 0 ? -1 : depth - 1;
    bool ok = true;
    for (const std::string& entry : names) {
        const std::string child = trailing ? listed + entry : listed + "/" + entry;
        if (!expandTransferItem(child.c_str(), child_dest.c_str(), iwd, child_depth, items)) ok = false;
    }
    return ok;
}

bool FileTransfer::expandTransferList(const StringList* list, TransferList& items) const {
    if (!list) return true;
    StringList names(*list);
    bool ok = true;
    if (!proxy_path_.empty() && names.contains(proxy_path_.c_str())) {
        ok = expandTransferItem(proxy_path_.c_str(), "", iwd_.c_str(), -1, items);
    }
    names.rewind();
    while (const char* name = names.next()) {
        if (proxy_path_ == name) continue;
        if (!expandTransferItem(name, "", iwd_.c_str(), -1, items)) ok = false;
    }
    return ok;
}
