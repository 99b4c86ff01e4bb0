// The named user maps; see user_maps.h.
#include "varkel_utils/lodax_ext/internal/user_maps.h"

#include <sys/stat.h>

#include <map>
#include <memory>

#include "platform/ascii_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/lodax_ext/map_file.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/string_list.h"

namespace lodax_ext {

namespace {

// One loaded map together with the source facts that let load_user_map skip a reload. The entry
// owns its MapFile, so erasing the entry frees the map.
struct UserMapEntry {
    std::string filename;  // empty for a map from configuration text
    int64_t load_time = 0;
    std::unique_ptr<MapFile> map;
};

using Registry = std::map<std::string, UserMapEntry, AsciiNoCaseLess>;

// Null until the first map is loaded.
std::unique_ptr<Registry> registry;

// The configured text of a key, empty when unset.
std::string config_text(const std::string& key) {
    std::string value;
    param_get_string(value, key.c_str());
    return value;
}

}  // namespace

int64_t file_mtime(const char* path) {
    // A null path and a path that stat cannot reach both give 0, which load_user_map treats as no
    // known time.
    struct stat info {};
    if (!path || stat(path, &info) != 0) return 0;
    return static_cast<int64_t>(info.st_mtime);
}

int user_map_count() { return registry ? static_cast<int>(registry->size()) : 0; }

int load_user_map(const char* name, const char* filename, MapFile* ready) {
    // Takes ownership of ready at once, so the map is freed on each way out that does not store
    // it.
    std::unique_ptr<MapFile> map(ready);
    if (!registry) registry = std::make_unique<Registry>();
    auto found = registry->find(name);
    if (found != registry->end()) {
        const int64_t now = file_mtime(filename);
        // The old map stays only when the same file name comes back with the same non-zero time. A
        // ready map always replaces the entry, and an unreachable file has time 0 and so never
        // counts as unchanged.
        if (filename && !ready && found->second.filename == filename && now != 0 && now == found->second.load_time) {
            return 0;
        }
        // The old entry goes before the new file is parsed, so after a parse error the name has no
        // map.
        registry->erase(found);
    }
    const int64_t load_time = file_mtime(filename);
    dprintf(D_ALWAYS, "Loading lodax userMap '%s' ts=%lld from %s\n", name, static_cast<long long>(load_time),
            filename ? filename : "knob");
    if (!map) {
        VARKEL_ASSERT(filename);
        map = std::make_unique<MapFile>();
        const int rc = map->loadFile(filename, true);
        if (rc < 0) {
            dprintf(D_ALWAYS, "PARSE ERROR %d in lodax userMap '%s' from file %s\n", rc, name, filename);
            return rc;
        }
    }
    UserMapEntry& entry = (*registry)[name];
    entry.filename = filename ? filename : "";
    entry.load_time = load_time;
    entry.map = std::move(map);
    return 0;
}

int load_user_map_text(const char* name, const char* text) {
    auto map = std::make_unique<MapFile>();
    // Parsing comes before the registry is touched, so bad text returns here and leaves a map
    // already held under this name in place.
    const int rc = map->loadText(name, text, true);
    if (rc < 0) {
        dprintf(D_ALWAYS, "PARSE ERROR %d in lodax userMap '%s' from knob\n", rc, name);
        return rc;
    }
    return load_user_map(name, nullptr, map.release());
}

void drop_user_maps(StringList* keep) {
    if (!registry) return;
    // No list, or an empty one, drops everything. Otherwise a map stays if its name is listed in
    // any letter case.
    if (!keep || keep->isEmpty()) {
        registry->clear();
        return;
    }
    for (auto it = registry->begin(); it != registry->end();) {
        if (keep->containsNoCase(it->first.c_str())) {
            ++it;
        } else {
            it = registry->erase(it);
        }
    }
    if (registry->empty()) registry.reset();
}

int drop_user_map(const char* name) {
    if (!registry) return 0;
    return registry->erase(name) > 0 ? 1 : 0;
}

int reload_user_maps() {
    const char* prefix = subsystem_config_name();
    if (!prefix || !*prefix) return user_map_count();
    const std::string names = config_text(std::string(prefix) + "_LODAX_USER_MAP_NAMES");
    if (names.empty()) {
        drop_user_maps();
        return 0;
    }
    StringList listed(names.c_str(), " ,");
    // Unlisted maps go first. Listed ones stay so that load_user_map can compare file names and
    // times and skip unchanged files.
    drop_user_maps(&listed);
    listed.rewind();
    while (const char* name = listed.next()) {
        // A file setting wins over inline text. A listed name with neither setting keeps the map
        // it already had.
        const std::string file = config_text(std::string("LODAX_USER_MAPFILE_") + name);
        if (!file.empty()) {
            load_user_map(name, file.c_str(), nullptr);
            continue;
        }
        const std::string text = config_text(std::string("LODAX_USER_MAPDATA_") + name);
        if (!text.empty()) load_user_map_text(name, text.c_str());
    }
    return user_map_count();
}

bool map_through_user_map(const char* reference, const char* input, std::string& output) {
    if (!registry) return false;
    std::string name = reference;
    std::string method = "*";
    // Only the first dot splits: "staff.a.b" asks map "staff" with method "a.b", and plain "staff"
    // uses method "*".
    const size_t dot = name.find('.');
    if (dot != std::string::npos) {
        method = name.substr(dot + 1);
        name.erase(dot);
    }
    auto found = registry->find(name);
    if (found == registry->end() || !found->second.map || found->second.map->empty()) return false;
    return found->second.map->mapPrincipal(method.c_str(), input, output) == 0;
}

}  // namespace lodax_ext
