// A completion callback's target for message tests: counts how often the
// callback fired and keeps the message's status at the last firing.
#ifndef TESTS_VARKEL_DAEMON_CLIENT_MSG_COUNTER_H
#define TESTS_VARKEL_DAEMON_CLIENT_MSG_COUNTER_H

#include "varkel_daemon_client/dc_message.h"

class MsgCounter : public Service {
public:
    int fired = 0;
    int last_status = -1;
    void done(DCMsgCallback* cb) {
        ++fired;
        last_status = cb->getMessage() ? cb->getMessage()->deliveryStatus() : -1;
    }
    classy_counted_ptr<DCMsgCallback> callback() {
        return new DCMsgCallback(static_cast<DCMsgCallback::CppFunction>(&MsgCounter::done), this);
    }
};

#endif
