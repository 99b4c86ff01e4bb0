// Thread contexts and the process-wide settings they override; see
// thread_context.h.
#include "varkel_utils/pymodule/thread_context.h"

#include <cstdlib>

namespace {

// Keeps one context pointer for each thread, and one pool password and one proxy path for the
// whole process. The readers for tag, password and credential path return copies, or nothing when
// the thread has no context. The overrides come back as a pointer into the context, so it is good
// only while something still owns that context. The process-wide values have no lock here; callers
// must keep them from being used by two threads at once.
thread_local std::shared_ptr<ModuleThreadContext> t_context;

const char kProxyVariable[] = "X509_USER_PROXY";

struct ProcessSettings {
    std::string pool_password;
    bool proxy_known = false;
    std::optional<std::string> proxy;
};

ProcessSettings& settings() {
    static ProcessSettings instance;
    return instance;
}

}  // namespace

void set_thread_context(std::shared_ptr<ModuleThreadContext> context) { t_context = std::move(context); }

std::shared_ptr<ModuleThreadContext> thread_context() { return t_context; }

std::optional<std::string> thread_context_tag() { return t_context ? t_context->tag : std::nullopt; }

std::optional<std::string> thread_context_pool_password() {
    return t_context ? t_context->pool_password : std::nullopt;
}

std::optional<std::string> thread_context_credential_path() {
    return t_context ? t_context->credential_path : std::nullopt;
}

const ConfigOverrideMap* thread_context_overrides() { return t_context ? &t_context->overrides : nullptr; }

const std::string& pool_password() { return settings().pool_password; }

void set_pool_password(const std::string& password) { settings().pool_password = password; }

std::optional<std::string> x509_user_proxy() {
    ProcessSettings& s = settings();
    // The environment is read once, and not at all if a path was set first. An unset variable is
    // remembered too, so a later outside change to it goes unnoticed.
    if (!s.proxy_known) {
        const char* value = getenv(kProxyVariable);
        if (value) s.proxy = value;
        s.proxy_known = true;
    }
    return s.proxy;
}

void set_x509_user_proxy(const std::optional<std::string>& path) {
    ProcessSettings& s = settings();
    s.proxy = path;
    s.proxy_known = true;
    if (path) {
        setenv(kProxyVariable, path->c_str(), 1);
    } else {
        unsetenv(kProxyVariable);
    }
}
