// The daemon framework's per-thread state, as the worker-thread pool sees
// it: an object the framework makes and the pool destroys with its record.
#ifndef VARKEL_UTILS_DAEMON_DC_THREAD_STATE_H
#define VARKEL_UTILS_DAEMON_DC_THREAD_STATE_H

class DCThreadState {
public:
    virtual ~DCThreadState() = default;
};

#endif
