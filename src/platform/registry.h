// The registry, as far as this system reads it: string values under keys of
// the local machine.  Linux has none, so it is simulated in one file,
// "values" in the registry store directory (`set_registry_store_dir`,
// default $VARKEL_PLATFORM_DIR/registry).  Each line of that file is
// "<key>\t<value name>\t<text>", the key written with backslashes
// ("Software\\Varkel"); keys and value names compare ignoring case, as
// Windows compares them.
//
// Invariants: without a store directory the registry is empty (every read
// finds nothing); a value text never holds a tab or a line end; the file is
// replaced whole, so a reader never sees half a write.
#pragma once

#include <string>

namespace platform {

void set_registry_store_dir(const std::string& dir);
std::string registry_store_dir();  // "" when unconfigured

// A string value of the local machine; false when the key or value is
// absent, the store is unconfigured or unreadable, or the text is empty or
// longer than max_bytes.
bool registry_read_string(const std::string& key, const std::string& name, std::size_t max_bytes, std::string* out);

// Sets (or, with a null text, removes) a string value; false when the store
// is unconfigured, a text holds a tab or line end, or the file cannot be
// written.  The system itself never writes the registry: installers and
// tests do.
bool registry_write_string(const std::string& key, const std::string& name, const char* text);

}  // namespace platform
