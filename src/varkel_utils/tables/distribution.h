// The process-wide distribution name ("varkel" or "scoutel") from which
// the well-known environment variable names and several attribute names
// are formed.
//
// Invariant: the three forms are consecutive NUL-terminated texts in
// static storage (lower, upper, capitalised); setName derives the upper
// and capitalised pointers from the lower one, so they always agree.
#ifndef VARKEL_UTILS_TABLES_DISTRIBUTION_H
#define VARKEL_UTILS_TABLES_DISTRIBUTION_H

#include <cstdint>

class Distribution {
public:
    Distribution();

    // "scoutel" when the program name holds "scoutel", "Scoutel" or
    // "SCOUTEL", else "varkel"; always true.
    bool setFromProgramName(const char* program_name);
    bool initFromArgs(int argc, const char* const* argv);
    bool initFromArgs(const char* const* argv);

    // Takes one of the static triples (lower NUL upper NUL capitalised).
    void setName(const char* triple);

    const char* Get() const { return name; }
    const char* GetUc() const { return name_upper; }
    const char* GetCap() const { return name_capitalized; }
    int GetLen() const { return name_length; }

    const char* name;
    const char* name_upper;
    const char* name_capitalized;
    int32_t name_length;
};

// The process's instance, made on first use (it holds "varkel" until a
// daemon names itself from its argument vector).
Distribution& process_distribution();

#endif
