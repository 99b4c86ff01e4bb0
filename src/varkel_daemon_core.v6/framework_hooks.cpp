// The framework's side of the security library's start-command hooks: a
// non-blocking start registers its stream as a socket of the loop, counts
// its pending sockets against the descriptor limit, and learns this
// process's own contact string and cookie.  Installed while a DaemonCore
// exists.
#include "varkel_daemon_core.v6/internal/framework_hooks.h"

#include <map>
#include <memory>

#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/security/start_command_hooks.h"

namespace {

// A socket entry calls a member of a Service; this one carries the
// security library's callable.
class HookedSocket : public Service {
public:
    explicit HookedSocket(StartCommandHooks::SocketHandler handler) : handler_(std::move(handler)) {}
    // The handler usually cancels its own registration, which destroys this
    // object: run a copy so nothing it holds goes away under it.
    int call(Stream* stream) {
        StartCommandHooks::SocketHandler handler = handler_;
        return handler(stream);
    }

private:
    StartCommandHooks::SocketHandler handler_;
};

class FrameworkHooks : public StartCommandHooks {
public:
    explicit FrameworkHooks(DaemonCore& dc) : dc_(dc) {}

    int registerSocket(Stream* stream, const char* description, SocketHandler handler,
                       const char* handler_description) override {
        auto adapter = std::make_unique<HookedSocket>(std::move(handler));
        int slot = dc_.Register_Socket(stream, description, static_cast<SocketHandlerMethod>(&HookedSocket::call),
                                       handler_description, adapter.get());
        if (slot < 0) return slot;
        adapters_[stream] = std::move(adapter);
        return slot;
    }
    void cancelSocket(Stream* stream) override {
        dc_.Cancel_Socket(stream);
        adapters_.erase(stream);
    }
    void incrementPendingSockets() override { dc_.incrementPendingSockets(); }
    void decrementPendingSockets() override { dc_.decrementPendingSockets(); }
    const char* ownContact() override { return dc_.CommandSinfulForPid(-1); }
    const char* cookie() override { return dc_.cookieText(); }

private:
    DaemonCore& dc_;
    std::map<Stream*, std::unique_ptr<HookedSocket>> adapters_;
};

}  // namespace

FrameworkHooksInstall::FrameworkHooksInstall(DaemonCore& dc) : hooks_(new FrameworkHooks(dc)) {
    previous_ = set_start_command_hooks(hooks_);
}

FrameworkHooksInstall::~FrameworkHooksInstall() {
    set_start_command_hooks(previous_);
    delete hooks_;
}
