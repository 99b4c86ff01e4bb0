// The named user maps: a process-wide registry from map name (compared
// ignoring case) to a MapFile loaded from a file or from configuration
// text, which expressions reach through userMap().
//
// Invariants: a name has at most one map; a map whose load failed leaves
// no entry for its name (an earlier version was removed before the load);
// a map from a file is reloaded only when the file name or the file's
// modification time (whole seconds) changed, a map from configuration
// text on every reload.  The registry is changed only by reconfiguration,
// which runs on one thread.
#ifndef VARKEL_UTILS_LODAX_EXT_USER_MAPS_H
#define VARKEL_UTILS_LODAX_EXT_USER_MAPS_H

#include <cstdint>
#include <string>

class MapFile;
class StringList;

namespace lodax_ext {

// Applies the configuration's map names and their files or texts; the
// number of maps afterwards.
int reload_user_maps();
// Loads (or keeps, when current) the map of a file, or installs a ready
// map (taking it); 0, or -1 when the file cannot be opened.  Bad lines are
// logged and skipped by the map's reader, never failing the load.
int load_user_map(const char* name, const char* filename, MapFile* ready);
// 0 (bad lines of the text are logged and skipped).
int load_user_map_text(const char* name, const char* text);
// Without a list, or with an empty one, every map; otherwise those whose
// names are not in it.
void drop_user_maps(StringList* keep = nullptr);
// 1 when a map of that name was removed.
int drop_user_map(const char* name);
// Maps input through "name" or "name.method" (method "*" by default).
bool map_through_user_map(const char* reference, const char* input, std::string& output);
// The modification time, 0 for null or when the file cannot be examined.
int64_t file_mtime(const char* path);
// The number of maps now (0 without a registry).
int user_map_count();

}  // namespace lodax_ext

#endif
