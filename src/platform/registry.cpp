// The simulated registry of the local machine; see registry.h.
#include "platform/registry.h"

#include <vector>

#include "platform/ascii_text.h"
#include "platform/internal/store_files.h"

namespace platform {
namespace {

// Keeps string values in one text file, a line per value, and reads that file afresh on each read
// or write, so no value is cached in memory. Reading and writing split lines with the same helper
// and match key and name ignoring ASCII case. A read takes no lock and relies on the file being
// replaced by a rename. A write holds the store's lock from reading the old content until the new
// file is in place, so two writers cannot lose each other's change.
StoreDirectory& store() {
    static StoreDirectory dir("registry");
    return dir;
}

// The whole file is read at once; a registry of a few values never comes
// near this.
constexpr std::size_t kMaxRegistryBytes = 1 << 20;

struct RegistryLine {
    std::string key, name, text;
};

// The text is all that follows the second tab. A line with fewer than two tabs gives false and
// leaves *out as it was.
bool split_line(const std::string& line, RegistryLine* out) {
    std::size_t a = line.find('\t');
    if (a == std::string::npos) return false;
    std::size_t b = line.find('\t', a + 1);
    if (b == std::string::npos) return false;
    out->key = line.substr(0, a);
    out->name = line.substr(a + 1, b - a - 1);
    out->text = line.substr(b + 1);
    return true;
}

bool same_name(const std::string& a, const std::string& b) { return ascii_stricmp(a.c_str(), b.c_str()) == 0; }

bool usable_text(const std::string& text) { return text.find_first_of("\t\r\n") == std::string::npos; }

}  // namespace

void set_registry_store_dir(const std::string& dir) { store().set(dir); }

std::string registry_store_dir() { return store().get(); }

bool registry_read_string(const std::string& key, const std::string& name, std::size_t max_bytes, std::string* out) {
    std::string dir = store().get();
    if (dir.empty()) return false;
    std::string text;
    if (read_store_file(dir + "/values", kMaxRegistryBytes, &text) != StoreRead::kRead) return false;
    for (const std::string& line : store_lines(text)) {
        RegistryLine row;
        if (!split_line(line, &row) || !same_name(row.key, key) || !same_name(row.name, name)) continue;
        // The first matching line decides: an empty or overlong text ends the search instead of
        // trying a later duplicate, and *out stays unchanged.
        if (row.text.empty() || row.text.size() > max_bytes) return false;
        *out = row.text;
        return true;
    }
    return false;
}

bool registry_write_string(const std::string& key, const std::string& name, const char* text) {
    std::string dir = store().get();
    if (dir.empty() || !usable_text(key) || !usable_text(name)) return false;
    if (text != nullptr && !usable_text(text)) return false;
    if (!make_store_dirs(dir, {})) return false;
    StoreLock lock(store().mutex(), dir);
    if (!lock.ok()) return false;
    std::string old;
    StoreRead r = read_store_file(dir + "/values", kMaxRegistryBytes, &old);
    // A missing file counts as an empty registry, so the first write creates it. Any other read
    // failure must stop here, or the rewrite would replace the existing values with just this one.
    if (r != StoreRead::kRead && r != StoreRead::kMissing) return false;
    std::string next;
    for (const std::string& line : store_lines(old)) {
        RegistryLine row;
        // Drops each line of this key and name, duplicates included; lines that do not split are
        // carried over as they stand.
        if (split_line(line, &row) && same_name(row.key, key) && same_name(row.name, name)) continue;
        next += line + "\n";
    }
    if (text != nullptr) next += key + "\t" + name + "\t" + text + "\n";
    return write_store_file(dir + "/values", next);
}

}  // namespace platform
