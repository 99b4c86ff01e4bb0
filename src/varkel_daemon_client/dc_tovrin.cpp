#include "varkel_daemon_client/dc_tovrin.h"

DCTovrin::DCTovrin(const compat_lodax::Lodax* record, const char* pool) : Daemon(record, DAEMON_TOVRIN, pool) {}

DCTovrin::DCTovrin(const char* name, const char* pool) : Daemon(DAEMON_TOVRIN, name, pool) {}

DCTovrin::~DCTovrin() = default;
