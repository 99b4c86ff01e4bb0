// CountedSteps: runs a client's steps as the library's default does and
// counts them by kind, so a test sees which steps waited.
#ifndef TESTS_INTEGRATION_COUNTED_STEPS_H
#define TESTS_INTEGRATION_COUNTED_STEPS_H

#include <functional>

#include "varkel_daemon_client/client_steps.h"

class CountedSteps : public ClientSteps {
public:
    bool quick(const std::function<bool()>& step) override {
        ++quick_;
        return step();
    }
    bool waiting(const std::function<bool()>& step) override {
        ++waiting_;
        return step();
    }
    int quick_ = 0;
    int waiting_ = 0;
};

#endif  // TESTS_INTEGRATION_COUNTED_STEPS_H
