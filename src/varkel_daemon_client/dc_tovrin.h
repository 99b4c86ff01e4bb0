// DCTovrin: the handle of one job-queue daemon.  Today it is a daemon handle
// of the job-queue kind and nothing more; the job queries start their query
// command through it.  The daemon's one-shot commands join it later.
#ifndef VARKEL_DAEMON_CLIENT_DC_TOVRIN_H
#define VARKEL_DAEMON_CLIENT_DC_TOVRIN_H

#include "varkel_daemon_client/daemon.h"

class DCTovrin : public Daemon {
public:
    // Located from the daemon's record (kept as a copy); no record leaves the
    // handle unlocated with error 8.
    explicit DCTovrin(const compat_lodax::Lodax* record, const char* pool = nullptr);
    // A contact string is the address; any other non-empty name is the
    // daemon's name; none means the local job-queue daemon.
    explicit DCTovrin(const char* name = nullptr, const char* pool = nullptr);
    ~DCTovrin() override;
};

#endif
