// Fuzz target: ancestor markers as an inherited environment holds them.
// The input is split at newlines into environment entries; absorbing,
// parsing, matching and reordering must never crash or overrun a slot.
#include <cstdint>
#include <string>
#include <vector>

#include "varkel_utils/daemon/pid_env_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> entries;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        entries.push_back(text.substr(start, end - start));
    entries.push_back(text.substr(start));
    std::vector<char*> environment;
    for (std::string& e : entries) environment.push_back(&e[0]);
    environment.push_back(nullptr);

    PidEnvID set;
    set.init();
    set.absorbEnvironment(environment.data());
    PidEnvID copy;
    copy.copyFrom(set);
    set.matches(copy);
    for (char* e : environment) {
        if (!e) break;
        int parent = 0, child = 0;
        int64_t when = 0;
        unsigned counter = 0;
        if (parse_ancestor_marker(e, &parent, &child, &when, &counter) == PIDENVID_SUCCESS) {
            char buffer[PIDENVID_ENVID_SIZE];
            format_ancestor_marker(buffer, sizeof buffer, parent, child, when, counter);
            copy.add(buffer);
        }
    }
    move_ancestor_markers_first(environment.data());
    return 0;
}
