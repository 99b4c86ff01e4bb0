// The part every handler registration shares (commands, signals, sockets,
// pipes, reapers): the handler, the service and the descriptions go into
// the table entry, its caller_data starts null, and the registration slot
// points at it from then on, so setRegistrationData reaches the entry
// registered last.
#ifndef VARKEL_DAEMON_CORE_HANDLER_REGISTRATION_H
#define VARKEL_DAEMON_CORE_HANDLER_REGISTRATION_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "varkel_daemon_core.v6/service.h"

namespace handler_registration {

// A description kept as a malloc'ed text ("<NULL>" for none).
inline void set_description(char*& slot, const char* text) {
    std::free(slot);
    slot = strdup(text ? text : "<NULL>");
}

// A description kept as a string ("" for none).
inline void set_description(std::string& slot, const char* text) { slot = text ? text : ""; }

template <typename Entry, typename Handler, typename Method, typename Description>
void register_entry(Entry& e, Handler handler, Method member_handler, bool is_member, Service* s,
                    Description& entry_descrip, const char* descrip, Description& handler_descrip_slot,
                    const char* handler_descrip) {
    e.handler = handler;
    e.member_handler = member_handler;
    e.handler_is_member = is_member;
    e.service = s;
    e.caller_data = nullptr;
    set_description(entry_descrip, descrip);
    set_description(handler_descrip_slot, handler_descrip);
    curr_regdataptr = &e.caller_data;
}

}  // namespace handler_registration

#endif
