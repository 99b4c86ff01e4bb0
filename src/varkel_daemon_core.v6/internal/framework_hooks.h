// Installs the framework's implementation of the security library's
// start-command hooks for the life of this object (one per DaemonCore).
#ifndef VARKEL_DAEMON_CORE_FRAMEWORK_HOOKS_H
#define VARKEL_DAEMON_CORE_FRAMEWORK_HOOKS_H

class DaemonCore;
class StartCommandHooks;

class FrameworkHooksInstall {
public:
    explicit FrameworkHooksInstall(DaemonCore& dc);
    ~FrameworkHooksInstall();
    FrameworkHooksInstall(const FrameworkHooksInstall&) = delete;
    FrameworkHooksInstall& operator=(const FrameworkHooksInstall&) = delete;

private:
    StartCommandHooks* hooks_;
    StartCommandHooks* previous_;
};

#endif
