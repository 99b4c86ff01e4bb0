// The security context of a calling thread, and the process-wide settings
// that a context puts in force for the duration of a guarded call (the
// module lock, module_call_lock.h): configuration overrides, a session tag,
// the pool password and the proxy-credential path.
//
// Each thread's slot holds a shared pointer to the context whose `with`
// block it entered last, or nothing; a context the thread leaves without
// clearing its slot is kept alive by the slot, so a later lock never reads
// a destroyed one.  A context is changed only by its own thread's Python
// code (with the interpreter lock held); the module lock copies what it
// needs from it before it lets the interpreter lock go.
//
// The pool password and the effective proxy path are process-wide; only
// the holder of the module lock changes them.  The proxy path is mirrored
// into the process environment (X509_USER_PROXY), where the credential code
// of the library reads it; a child process is given an explicit
// environment, never this one inherited mid-change.
#ifndef VARKEL_UTILS_PYMODULE_THREAD_CONTEXT_H
#define VARKEL_UTILS_PYMODULE_THREAD_CONTEXT_H

#include <memory>
#include <optional>
#include <string>

#include "varkel_utils/pymodule/internal/config_override_map.h"

struct ModuleThreadContext {
    // Each setting applies only when set (has a value).
    std::optional<std::string> tag;
    std::optional<std::string> pool_password;
    std::optional<std::string> credential_path;
    ConfigOverrideMap overrides{true};
};

// The calling thread's slot; a null pointer empties it.
void set_thread_context(std::shared_ptr<ModuleThreadContext> context);
std::shared_ptr<ModuleThreadContext> thread_context();

// The calling thread's context values, each only when the thread has a
// context and that value is set.
std::optional<std::string> thread_context_tag();
std::optional<std::string> thread_context_pool_password();
std::optional<std::string> thread_context_credential_path();
// The context's overrides (null when the thread has no context).
const ConfigOverrideMap* thread_context_overrides();

// The process-wide pool password; empty at start.
const std::string& pool_password();
void set_pool_password(const std::string& password);

// The effective proxy-credential path: the process environment's
// X509_USER_PROXY until it is first set here; nothing when unset.
std::optional<std::string> x509_user_proxy();
void set_x509_user_proxy(const std::optional<std::string>& path);

#endif
