// The process-wide function table: function names, compared ignoring ASCII
// case, mapped to the handlers that function-call nodes run.
//
// Invariants: an entry is never removed or replaced by a registration; only
// the built-in functions, stored by plain assignment when the first call
// node is made, overwrite a name registered before them.  The table is
// reached from several threads (hosts register functions while other
// threads parse and evaluate), so every access holds its lock; lookups
// share it.  The process-wide table is built on first use and never
// destroyed, so call nodes made during static teardown still find it.
#ifndef LODAX_FUNCTION_TABLE_H
#define LODAX_FUNCTION_TABLE_H

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>

#include "lodax/attr_name_set.h"
#include "lodax/function_call.h"

namespace lodax {

// One row of a table of built-in functions; a row whose handler is null is
// skipped.
struct BuiltinFunction {
    const char* name;
    FunctionHandler handler;
};

class FunctionTable {
public:
    static FunctionTable& Global();

    FunctionTable() = default;
    FunctionTable(const FunctionTable&) = delete;
    FunctionTable& operator=(const FunctionTable&) = delete;

    // The handler of the name, or null.
    FunctionHandler Find(const std::string& name) const;
    // Adds the name unless it is there already (in any case); true when added.
    bool Register(const std::string& name, FunctionHandler handler);
    // Stores the rows by plain assignment the first time it is called; later
    // calls do nothing.
    void InstallBuiltinsOnce(const BuiltinFunction* rows, size_t count);
    size_t size() const;
    // How many times names were added: a tree read before a change holds
    // no handler for a call whose function came later.
    uint64_t Registrations() const { return registrations_.load(std::memory_order_acquire); }

    // Empties the table and forgets that the built-ins were installed.
    void ResetForTesting();

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, FunctionHandler, NoCaseLess> handlers_;
    std::atomic<bool> builtins_installed_{false};
    std::atomic<uint64_t> registrations_{0};
};

// The built-in functions of the language, in the order they are installed.
const BuiltinFunction* BuiltinFunctions(size_t& count);

}  // namespace lodax

#endif
