// Fuzz target: identity map text and the names mapped through it.  The
// input is map lines, a NUL, then one name per line.  Both parsers in both
// modes must end on any text, and every mapping must end with 0 or -1.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varkel_utils/lodax_ext/map_file.h"
#include "varkel_utils/strings/mystring_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string lines = input.substr(0, split);
    const std::string names = split == std::string::npos ? std::string() : input.substr(split + 1);
    for (bool assume_hash : {false, true}) {
        MapFile map;
        MyStringCharSource canon(const_cast<char*>(lines.c_str()), false);
        if (map.parseCanonicalization(canon, "fuzz", assume_hash) != 0) abort();
        MyStringCharSource users(const_cast<char*>(lines.c_str()), false);
        if (map.parseUsermap(users, "fuzz", assume_hash) < 0) abort();
        size_t start = 0;
        while (start <= names.size()) {
            size_t end = names.find('\n', start);
            if (end == std::string::npos) end = names.size();
            const std::string name = names.substr(start, end - start);
            std::string out;
            const int a = map.canonicalize("SSL", name.c_str(), out);
            const int b = map.mapToUser(name.c_str(), out);
            if ((a != 0 && a != -1) || (b != 0 && b != -1)) abort();
            start = end + 1;
        }
    }
    return 0;
}
