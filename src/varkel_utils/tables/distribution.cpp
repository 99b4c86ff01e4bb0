// The distribution name; see distribution.h.  The product attribute names
// are told to read it from here.
#include "varkel_utils/tables/distribution.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "varkel_utils/tables/product_attributes.h"

namespace {

// Keeps the process's one name in three spellings and supplies it to the product attribute names.
// The first process_distribution call creates the instance and installs names_from_process as
// their source. Attribute names are cached once built, so the name should be set before they are
// first asked for.
const char kVarkel[] = "varkel\0VARKEL\0Varkel";
const char kScoutel[] = "scoutel\0SCOUTEL\0Scoutel";

const DistributionNames* names_from_process() {
    static DistributionNames names;
    const Distribution& d = process_distribution();
    names = DistributionNames{d.name, d.name_upper, d.name_capitalized};
    return &names;
}

}  // namespace

Distribution::Distribution() { setName(kVarkel); }

void Distribution::setName(const char* triple) {
    name = triple;
    name_length = static_cast<int32_t>(std::strlen(triple));
    // Works only because the three forms have equal length: with "varkel" (6) the upper form
    // starts at offset 7 and the capitalised one at 14.
    name_upper = name + name_length + 1;
    name_capitalized = name_upper + name_length + 1;
}

bool Distribution::setFromProgramName(const char* program_name) {
    const bool scoutel =
        program_name != nullptr && (std::strstr(program_name, "scoutel") || std::strstr(program_name, "Scoutel") ||
                                    std::strstr(program_name, "SCOUTEL"));
    setName(scoutel ? kScoutel : kVarkel);
    return true;
}

bool Distribution::initFromArgs(int argc, const char* const* argv) {
    return setFromProgramName(argc > 0 && argv ? argv[0] : nullptr);
}

bool Distribution::initFromArgs(const char* const* argv) { return setFromProgramName(argv ? argv[0] : nullptr); }

Distribution& process_distribution() {
    static Distribution* d = [] {
        product_distribution_names = names_from_process;
        return new Distribution;
    }();
    return *d;
}
