// The batch-system module's call lock: one process-wide critical section
// that every blocking call into the library holds, so the library below is
// used by one thread at a time; the turn on the process's one job-queue
// connection, taken before it; and the job-event-log reader's own lock.
//
// The three are created once, when the module is loaded (initialize); a
// second initialize changes nothing.  They are recursive, as the critical
// sections they stand for are.
//
// A ModuleCallLock object guards one blocking step of a bound function.
// Acquiring it lets go of the interpreter lock (so other Python threads
// run), enters the critical section and puts the calling thread's security
// context in force (thread_context.h): configuration overrides first, then
// the session tag, the pool password and the proxy path.  Releasing puts
// everything back in the reverse order, leaves the critical section and
// only then takes the interpreter lock again, so a thread waiting for the
// critical section never holds the interpreter lock that the holder needs.
// Every lock object and guard waits this way whatever the library's
// switches say (the expression cache among them), so a switch flipped
// while other threads are inside or queued for the section cannot leave
// two threads each holding what the other waits for.  The one order:
// the turn, the section, the configuration's section, the reader's lock.
//
// Rules: a thread holds at most one acquired lock object; no Python call is
// made while it is held (a callback releases it first and acquires it
// again after).  Debug builds check both.
//
// The interpreter, the configuration and the security layer sit above this
// library: the module fills in ModuleLockServices before any lock is taken.
#ifndef VARKEL_UTILS_PYMODULE_MODULE_CALL_LOCK_H
#define VARKEL_UTILS_PYMODULE_MODULE_CALL_LOCK_H

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varkel_utils/pymodule/internal/config_override_map.h"

struct ModuleLockServices {
    // Lets go of the interpreter lock; the saved thread state.
    void* (*release_interpreter)();
    void (*restore_interpreter)(void* saved_state);
    // Replaces the live raw value of a configuration key (the text itself
    // is kept, not copied) and answers the previous one.
    const char* (*exchange_config_value)(const char* key, const char* value);
    // The security layer's current session tag, and selecting another.
    std::string (*current_session_tag)();
    void (*select_session_tag)(const std::string& tag);
    // The configuration's own critical section (recursive), held for each
    // step that reads or changes the live configuration.
    std::recursive_mutex& (*config_section)();
};

// Until a module fills them in: no interpreter, no configuration value
// changes, and a session tag kept here.
const ModuleLockServices& module_lock_services();
// Replaces the whole table (every entry must be set) and answers the one it
// replaces; the reset puts back the module's own stand-ins.
ModuleLockServices set_module_lock_services(const ModuleLockServices& services);
void reset_module_lock_services();

class ModuleCallLock {
public:
    static void initialize();
    static bool initialized();
    // The process-wide locks; initialize must have run.
    static std::recursive_mutex& call_mutex();
    static std::recursive_mutex& queue_turn_mutex();
    static std::recursive_mutex& event_log_reader_mutex();
    // True while the calling thread holds an acquired lock object that
    // entered the critical section.
    static bool held_by_this_thread();

    // Acquires.
    ModuleCallLock();
    // Acquires, with these settings joining the context's overrides for
    // the lock's hold (they win over the context's own).
    explicit ModuleCallLock(std::vector<std::pair<std::string, std::string>> extra_settings);
    ModuleCallLock(const ModuleCallLock&) = delete;
    ModuleCallLock& operator=(const ModuleCallLock&) = delete;
    // Releases.
    ~ModuleCallLock();

    void acquire();
    // A released lock may be released again without effect.
    void release();
    bool releases_interpreter() const { return release_interpreter_; }

    // Runs `wait` with the calling thread's acquired lock stepped out of
    // for its length: the context put back and the critical section left
    // (the interpreter lock stays let go), then the section entered again
    // and the same context put in force.  For a wait on a peer that may be
    // serving another thread of this process, which needs the section for
    // its next step.  Other threads may change the library's state
    // meanwhile: the caller looks up again what it found there before.
    // Without an acquired lock the wait simply runs.
    static void outside_section(const std::function<void()>& wait);

    // The live configuration without, and again with, the overrides that
    // acquired locks put in force; both under the configuration's section.
    // Putting them back takes the values found then as the ones to restore.
    static void set_aside_overrides();
    static void put_back_overrides();

    // In a child just forked, whose only thread is the forking one: the
    // threads that held or waited for the sections are gone, so the
    // sections and the turn are made afresh (the parent's copies, which may be locked
    // for good, are left unused) and the overrides those threads' locks
    // had put in force are put back.  The forking thread held no lock
    // (fork is a Python call).  Only async-signal-safe in spirit: it
    // allocates, as the child's first steps may.
    static void reset_after_fork();

private:
    void copy_context();
    void apply_context();
    void restore_context();
    void enter_section();
    void leave_section();

    const bool release_interpreter_;
    const std::vector<std::pair<std::string, std::string>> extra_settings_;
    bool owned_ = false;
    bool acquired_ = false;
    bool proxy_applied_ = false;
    bool tag_applied_ = false;
    bool pool_password_applied_ = false;
    void* saved_thread_state_ = nullptr;
    // The context's overrides, copied: the live configuration points into
    // this copy while the lock is held.
    ConfigOverrideMap applied_config_{true};
    // The live configuration's previous raw values.
    ConfigOverrideMap saved_config_{false};
    // The context's session tag, pool password and proxy path, copied.
    std::optional<std::string> tag_;
    std::optional<std::string> pool_password_;
    std::optional<std::string> proxy_;
    std::string saved_tag_;
    std::string saved_pool_password_;
    std::optional<std::string> saved_proxy_;
};

// Takes the critical section or the job-queue turn for a step that keeps
// the interpreter lock: a section found free is taken at once; one that
// another thread holds (maybe across a network call) is waited for with the
// interpreter lock let go, when this thread holds it, and the interpreter
// lock is taken back once the section is held.  No thread waits for either
// while holding the interpreter lock, so that last wait cannot deadlock.
void lock_section_keeping_interpreter(std::recursive_mutex& section, bool holds_interpreter);

// The critical section for short steps that touch the library's state (the
// configuration) while other threads may be inside a guarded call; the
// step itself runs with the interpreter lock held, and under the process's
// own configuration, not the thread's context.  It is taken with
// lock_section_keeping_interpreter.  Never taken while the same thread
// holds a ModuleCallLock.
class LibraryGuard {
public:
    LibraryGuard();
    ~LibraryGuard();
    LibraryGuard(const LibraryGuard&) = delete;
    LibraryGuard& operator=(const LibraryGuard&) = delete;
};

// The configuration's critical section for a step of Python code that reads
// or changes the configuration (param, reload_config, enable_debug): it
// waits only for other configuration steps, never for another thread's
// guarded call, which holds the section only while the library reads the
// configuration.  The step sees the configuration itself: the overrides of
// a context in force in another thread's guarded call are set aside while
// it runs, and put back over what it left.  The interpreter lock is held
// during the step and never waited for while the section is held: waiting
// for the section lets go of it.
class ConfigGuard {
public:
    ConfigGuard();
    ~ConfigGuard();
    ConfigGuard(const ConfigGuard&) = delete;
    ConfigGuard& operator=(const ConfigGuard&) = delete;
};

#endif
