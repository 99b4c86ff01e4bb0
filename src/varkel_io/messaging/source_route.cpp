// SourceRouteRecord's socket address (contact_text.h).  The text form sits
// with the grammar of the version-1 list in contact_text.cpp.
#include "varkel_io/messaging/contact_text.h"

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/net/sockaddr.h"

varkel_sockaddr SourceRouteRecord::getSockAddr() const {
    varkel_sockaddr result;
    result.from_ip_string(address);
    result.assign_port(port);
    int actual = result.protocol_kind();
    if (actual != static_cast<int>(protocol)) {
        dprintf(D_NETWORK, "Warning -- protocol of source route doesn't match its address in getSockAddr().\n");
    }
    return result;
}
