// The function table and its locking; see function_table.h.
#include "lodax/function_table.h"

#include <mutex>

namespace lodax {

FunctionTable& FunctionTable::Global() {
    // Initialization of a local static runs once even when several threads arrive together, so
    // they all get the same table.
    static FunctionTable* const table = new FunctionTable();
    return *table;
}

FunctionHandler FunctionTable::Find(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : it->second;
}

bool FunctionTable::Register(const std::string& name, FunctionHandler handler) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // A name already present, in any case, leaves the count alone, so lookups that threads have
    // kept stay good.
    if (!handlers_.emplace(name, handler).second) return false;
    registrations_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void FunctionTable::InstallBuiltinsOnce(const BuiltinFunction* rows, size_t count) {
    if (builtins_installed_.load(std::memory_order_acquire)) return;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Threads that passed the first check together queue on the lock; those after the first must
    // leave here. The mutex already orders this load, so relaxed is enough.
    if (builtins_installed_.load(std::memory_order_relaxed)) return;
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].handler) handlers_[rows[i].name] = rows[i].handler;
    }
    // Raised before the flag is set, so a thread that sees the flag also sees the new count and
    // drops an answer kept from before.
    registrations_.fetch_add(1, std::memory_order_acq_rel);
    builtins_installed_.store(true, std::memory_order_release);
}

size_t FunctionTable::size() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return handlers_.size();
}

void FunctionTable::ResetForTesting() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    handlers_.clear();
    // The count moves on rather than back to zero: a handler kept at count 3 must not match again
    // once the table is emptied.
    registrations_.fetch_add(1, std::memory_order_acq_rel);
    builtins_installed_.store(false, std::memory_order_release);
}

}  // namespace lodax
