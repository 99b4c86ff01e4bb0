// The module's process-wide locks and the call lock's apply and restore
// steps; see module_call_lock.h.  The critical sections are made once and
// never destroyed: threads may still hold them while the process exits.
#include "varkel_utils/pymodule/module_call_lock.h"

#include <algorithm>
#include <functional>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/seam.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/pymodule/thread_context.h"

namespace {

std::once_flag g_once;
std::atomic<std::recursive_mutex*> g_call{nullptr};
std::atomic<std::recursive_mutex*> g_turn{nullptr};
std::atomic<std::recursive_mutex*> g_reader{nullptr};

// Acquired lock objects of this thread, and whether one of them holds the
// critical section.
thread_local int t_acquired = 0;
thread_local bool t_in_section = false;
// This thread's acquired lock object, if any.
thread_local ModuleCallLock* t_lock = nullptr;

// ------------------------------------------------------------ services

void* no_interpreter() { return nullptr; }
void no_restore(void*) {}
const char* no_config_change(const char*, const char*) { return nullptr; }

std::string& own_tag() {
    static std::string tag;
    return tag;
}
std::string own_current_tag() { return own_tag(); }
void own_select_tag(const std::string& tag) { own_tag() = tag; }

std::recursive_mutex& own_config_section() {
    static std::recursive_mutex* section = new std::recursive_mutex;
    return *section;
}

// Filled once at module import, before any call takes the lock.
Seam<ModuleLockServices>& services_table() {
    static Seam<ModuleLockServices> table(ModuleLockServices{no_interpreter, no_restore, no_config_change,
                                                             own_current_tag, own_select_tag, own_config_section});
    return table;
}

// The acquired locks whose overrides are in force, oldest first; changed
// only under the configuration's section.
std::vector<ModuleCallLock*>& locks_in_force() {
    static std::vector<ModuleCallLock*>* held = new std::vector<ModuleCallLock*>;
    return *held;
}

}  // namespace

const ModuleLockServices& module_lock_services() { return services_table().get(); }

ModuleLockServices set_module_lock_services(const ModuleLockServices& services) {
    VARKEL_ASSERT(services.release_interpreter && services.restore_interpreter && services.exchange_config_value &&
                  services.current_session_tag && services.select_session_tag && services.config_section);
    return services_table().set(services);
}

void reset_module_lock_services() { services_table().reset(); }

// ------------------------------------------------------------ the sections

namespace {

// The critical section last: initialized() asks for it.
void make_sections() {
    g_turn.store(new std::recursive_mutex);
    g_reader.store(new std::recursive_mutex);
    g_call.store(new std::recursive_mutex);
}

std::recursive_mutex& made(const std::atomic<std::recursive_mutex*>& slot) {
    std::recursive_mutex* m = slot.load();
    VARKEL_ASSERT(m != nullptr);
    return *m;
}

}  // namespace

void ModuleCallLock::initialize() {
    std::call_once(g_once, [] { make_sections(); });
}

bool ModuleCallLock::initialized() { return g_call.load() != nullptr; }

std::recursive_mutex& ModuleCallLock::call_mutex() { return made(g_call); }

std::recursive_mutex& ModuleCallLock::queue_turn_mutex() { return made(g_turn); }

std::recursive_mutex& ModuleCallLock::event_log_reader_mutex() { return made(g_reader); }

bool ModuleCallLock::held_by_this_thread() { return t_in_section; }

// ------------------------------------------------------------ the call lock

ModuleCallLock::ModuleCallLock() : release_interpreter_(initialized()) { acquire(); }

ModuleCallLock::ModuleCallLock(std::vector<std::pair<std::string, std::string>> extra_settings)
    : release_interpreter_(initialized()), extra_settings_(std::move(extra_settings)) {
    acquire();
}

ModuleCallLock::~ModuleCallLock() { release(); }

void ModuleCallLock::acquire() {
    if (acquired_) return;
#ifndef NDEBUG
    // A second lock object on this thread would save the interpreter's
    // thread state while it is already given up.
    VARKEL_ASSERT_AS(t_acquired == 0, "one acquired module lock per thread");
#endif
    copy_context();
    if (release_interpreter_ && !owned_) {
        saved_thread_state_ = module_lock_services().release_interpreter();
        enter_section();
    }
    acquired_ = true;
    ++t_acquired;
    t_lock = this;
    apply_context();
}

void ModuleCallLock::release() {
    if (!acquired_) return;
    restore_context();
    // Only now does the live configuration stop pointing into the copy.
    applied_config_.clear();
    acquired_ = false;
    --t_acquired;
    t_lock = nullptr;
    if (release_interpreter_ && owned_) {
        leave_section();
        module_lock_services().restore_interpreter(saved_thread_state_);
        saved_thread_state_ = nullptr;
    }
}

// What the context asks for is copied while the interpreter lock is still
// held: the context's own thread may change it once it runs.
void ModuleCallLock::copy_context() {
    const ConfigOverrideMap* overrides = thread_context_overrides();
    if (overrides) {
        applied_config_ = *overrides;
    } else {
        applied_config_.clear();
    }
    for (const auto& [key, value] : extra_settings_) applied_config_.set(key, value.c_str());
    tag_ = thread_context_tag();
    pool_password_ = thread_context_pool_password();
    proxy_ = thread_context_credential_path();
}

void ModuleCallLock::enter_section() {
    call_mutex().lock();
    owned_ = true;
    t_in_section = true;
}

void ModuleCallLock::leave_section() {
    t_in_section = false;
    call_mutex().unlock();
    owned_ = false;
}

void ModuleCallLock::apply_context() {
    const ModuleLockServices& services = module_lock_services();
    {
        std::lock_guard<std::recursive_mutex> section(services.config_section());
        saved_config_.clear();
        applied_config_.apply(&saved_config_);
        locks_in_force().push_back(this);
    }
    tag_applied_ = tag_.has_value();
    if (tag_applied_) {
        saved_tag_ = services.current_session_tag();
        services.select_session_tag(*tag_);
    }
    pool_password_applied_ = pool_password_.has_value();
    if (pool_password_applied_) {
        saved_pool_password_ = pool_password();
        set_pool_password(*pool_password_);
    }
    proxy_applied_ = proxy_.has_value();
    if (proxy_applied_) {
        saved_proxy_ = x509_user_proxy();
        set_x509_user_proxy(proxy_);
    }
}

void ModuleCallLock::restore_context() {
    const ModuleLockServices& services = module_lock_services();
    if (proxy_applied_) {
        set_x509_user_proxy(saved_proxy_);
        saved_proxy_.reset();
        proxy_applied_ = false;
    }
    if (pool_password_applied_) {
        set_pool_password(saved_pool_password_);
        pool_password_applied_ = false;
    }
    saved_pool_password_.clear();
    if (tag_applied_) {
        services.select_session_tag(saved_tag_);
        tag_applied_ = false;
    }
    saved_tag_.clear();
    std::lock_guard<std::recursive_mutex> section(services.config_section());
    saved_config_.apply();
    saved_config_.clear();
    auto& in_force = locks_in_force();
    in_force.erase(std::remove(in_force.begin(), in_force.end(), this), in_force.end());
}

void ModuleCallLock::outside_section(const std::function<void()>& wait) {
    ModuleCallLock* lock = t_lock;
    if (!lock || !lock->acquired_) {
        wait();
        return;
    }
    // A lock made before the sections existed holds none.
    const bool owned = lock->owned_;
    lock->restore_context();
    if (owned) lock->leave_section();
    wait();
    if (owned) lock->enter_section();
    lock->apply_context();
}

void lock_section_keeping_interpreter(std::recursive_mutex& section, bool holds_interpreter) {
    if (section.try_lock()) return;
    if (!holds_interpreter) {
        section.lock();
        return;
    }
    // The holder may be inside a network round trip: the other Python
    // threads run meanwhile.  No switch decides this, so every thread waits
    // the same way.
    const ModuleLockServices& services = module_lock_services();
    void* saved_state = services.release_interpreter();
    section.lock();
    services.restore_interpreter(saved_state);
}

LibraryGuard::LibraryGuard() {
#ifndef NDEBUG
    VARKEL_ASSERT_AS(t_acquired == 0, "no library guard inside a module lock");
#endif
    lock_section_keeping_interpreter(ModuleCallLock::call_mutex(), true);
}

LibraryGuard::~LibraryGuard() { ModuleCallLock::call_mutex().unlock(); }

void ModuleCallLock::set_aside_overrides() {
    auto& in_force = locks_in_force();
    for (auto it = in_force.rbegin(); it != in_force.rend(); ++it) (*it)->saved_config_.apply();
}

void ModuleCallLock::put_back_overrides() {
    for (ModuleCallLock* lock : locks_in_force()) lock->applied_config_.apply(&lock->saved_config_);
}

void ModuleCallLock::reset_after_fork() {
    if (initialized()) make_sections();
    // The threads whose contexts are in force are gone: put back what each
    // replaced, newest first, as each of them would have on its release.
    const std::vector<ModuleCallLock*> in_force = locks_in_force();
    for (auto it = in_force.rbegin(); it != in_force.rend(); ++it) (*it)->restore_context();
    locks_in_force().clear();
    t_acquired = 0;
    t_in_section = false;
    t_lock = nullptr;
}

ConfigGuard::ConfigGuard() {
    const ModuleLockServices& services = module_lock_services();
    std::recursive_mutex& section = services.config_section();
    // A holder of the section may be a library thread that reads the
    // configuration without the interpreter lock: wait for it with neither
    // held, so that no thread holds the section while waiting for the
    // interpreter lock that another thread holds while waiting for the
    // section.
    while (!section.try_lock()) {
        void* saved_state = services.release_interpreter();
        section.lock();
        section.unlock();
        services.restore_interpreter(saved_state);
    }
    ModuleCallLock::set_aside_overrides();
}

ConfigGuard::~ConfigGuard() {
    ModuleCallLock::put_back_overrides();
    module_lock_services().config_section().unlock();
}
