// The reaper table and the small framework services that belong to
// children: the default reaper, the running handler's data pointer, the
// alive-message count, the process-family tracker and the descriptor
// safety limit.  A reaper slot is free when its id is 0; ids are never
// reused, slots are.
#include <cstring>
#include <exception>
#include <string>

#include "varkel_daemon_core.v6/internal/child_state.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/internal/handler_registration.h"
#include "varkel_daemon_core.v6/pid_entry.h"
#include "varkel_utils/daemon/proc_family_interface.h"
#include "varkel_daemon_core.v6/internal/table_dump.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// Passing a null pointer to a %s format is undefined, so an absent description is replaced by
// readable text before it is logged.
const char* or_unspecified(const char* text) { return text ? text : "[Not specified]"; }

}  // namespace

int DaemonCore::Register_Reaper(const char* reaper_descrip, ReaperHandler handler, const char* handler_descrip,
                                Service* s) {
    return Register_Reaper(-1, reaper_descrip, handler, nullptr, handler_descrip, s, false);
}

int DaemonCore::Register_Reaper(const char* reaper_descrip, ReaperHandlerMethod handler, const char* handler_descrip,
                                Service* s) {
    return Register_Reaper(-1, reaper_descrip, nullptr, handler, handler_descrip, s, true);
}

int DaemonCore::Reregister_Reaper(int id, const char* reaper_descrip, ReaperHandler handler,
                                  const char* handler_descrip, Service* s) {
    if (id < 1) return 0;  // -1 would register a new reaper
    return Register_Reaper(id, reaper_descrip, handler, nullptr, handler_descrip, s, false);
}

int DaemonCore::Reregister_Reaper(int id, const char* reaper_descrip, ReaperHandlerMethod handler,
                                  const char* handler_descrip, Service* s) {
    if (id < 1) return 0;
    return Register_Reaper(id, reaper_descrip, nullptr, handler, handler_descrip, s, true);
}

// The shared worker behind the four public overloads. An id of -1 asks for a new reaper; any other
// id replaces the registration that already holds it, keeping both slot and id. Of the two handler
// pointers the overloads fill one and pass null for the other, and is_member records which. The
// result is the id, or 0 when the id to replace is not in the table.
int DaemonCore::Register_Reaper(int id, const char* reaper_descrip, ReaperHandler handler,
                                ReaperHandlerMethod member_handler, const char* handler_descrip, Service* s,
                                bool is_member) {
    ChildState& c = *children_;
    int slot = -1;
    if (id == -1) {
        if (c.nReap >= c.maxReap) {
            dprintf(D_ALWAYS, "Unable to register reaper with description: %s\n", or_unspecified(reaper_descrip));
            VARKEL_FATAL("# of reaper handlers exceeded specified maximum");
        }
        // nReap is the end of the used part of the table, not a count of live reapers, because
        // Cancel_Reaper frees a slot without lowering it. The search includes index nReap itself,
        // so a fresh slot is reached when no earlier one is free, and that index may need the
        // storage to grow first. With nReap 3 and slot ids 1, 0, 3, slot 1 is taken and nReap
        // stays 3; with ids 1, 2, 3, slot 3 is taken and nReap becomes 4.
        for (int i = 0; i <= c.nReap; ++i) {
            if (static_cast<size_t>(i) >= c.reapers.size()) c.reapers.resize(c.reapers.size() * 2);
            if (c.reapers[static_cast<size_t>(i)].reaper_id == 0) {
                slot = i;
                break;
            }
        }
        if (slot == c.nReap) ++c.nReap;
        id = c.next_reaper_id++;
    } else {
        if (id < 1) return 0;
        for (int i = 0; i < c.nReap; ++i) {
            if (c.reapers[static_cast<size_t>(i)].reaper_id == id) slot = i;
        }
        if (slot < 0) return 0;
    }
    ReaperEntry& e = c.reapers[static_cast<size_t>(slot)];
    e.reaper_id = id;
    handler_registration::register_entry(e, handler, member_handler, is_member, s, e.reaper_descrip, reaper_descrip,
                                         e.handler_descrip, handler_descrip);
    DumpReapers(D_DAEMONCORE | D_FULLDEBUG);
    return id;
}

void DaemonCore::DumpReapers(int flag, const char* indent) {
    indent = begin_table_dump(flag, indent, "Reapers Registered", "~~~~~~~~~~~~~~~~~~~");
    if (!indent) return;
    const ChildState& c = *children_;
    for (int i = 0; i < c.nReap; ++i) {
        const ReaperEntry& e = c.reapers[static_cast<size_t>(i)];
        // Cancel_Reaper clears both handler pointers, so freed slots are left out of the listing.
        if (e.handler || e.member_handler) {
            // The table keeps descriptions as strings; an absent one reads "NULL".
            dprintf(flag, "%s%d: %s %s\n", indent, e.reaper_id,
                    e.reaper_descrip.empty() ? "NULL" : e.reaper_descrip.c_str(),
                    e.handler_descrip.empty() ? "NULL" : e.handler_descrip.c_str());
        }
    }
    dprintf(flag, "\n");
}

bool DaemonCore::reaperRegistered(int id) const {
    const ChildState& c = *children_;
    // Id 0 has to be refused before the search, because free slots carry it and would match. Ids
    // from next_reaper_id upwards have not been handed out yet.
    if (id < 1 || id >= c.next_reaper_id) return false;
    for (int i = 0; i < c.nReap; ++i) {
        if (c.reapers[static_cast<size_t>(i)].reaper_id == id) return true;
    }
    return false;
}

int DaemonCore::Cancel_Reaper(int id) {
    if (!daemon_core_instance) return 1;
    ChildState& c = *children_;
    ReaperEntry* found = nullptr;
    // The id != 0 condition keeps a call with 0 from matching a free slot and reporting success.
    for (int i = 0; i < c.nReap && id != 0; ++i) {
        if (c.reapers[static_cast<size_t>(i)].reaper_id == id) found = &c.reapers[static_cast<size_t>(i)];
    }
    if (!found) {
        dprintf(D_ALWAYS, "Cancel_Reaper(%d) called on unregistered reaper.\n", id);
        return 0;
    }
    found->reaper_id = 0;
    found->handler = nullptr;
    found->member_handler = nullptr;
    found->service = nullptr;
    found->caller_data = nullptr;
    clear_slots_into(found, found + 1);
    // Children still naming this reaper are set to 0, which Invoke_Reaper treats as no reaper.
    // They stay in the table, so their exits can still be handled.
    for (auto& [pid, entry] : c.pid_table) {
        if (entry->reaper_id != id) continue;
        entry->reaper_id = 0;
        dprintf(D_FULLDEBUG, "Cancel_Reaper(%d) found PID %d using the canceled reaper\n", id, pid);
    }
    return 1;
}

int DaemonCore::Register_Default_Reaper(int id) {
    children_->default_reaper = id;
    return 1;
}

// Looks the reaper up by id at the time of the exit, so a replacement made by Reregister_Reaper
// while the child ran is the one that gets called. An id of 0 or below, or one no longer in the
// table, is only logged.
void DaemonCore::Invoke_Reaper(int id, const char* kind, int pid, int status) {
    ChildState& c = *children_;
    ReaperEntry* e = nullptr;
    for (int i = 0; i < c.nReap && id > 0; ++i) {
        ReaperEntry& r = c.reapers[static_cast<size_t>(i)];
        if (r.reaper_id == id && (r.handler || r.member_handler)) e = &r;
    }
    if (!e) {
        dprintf(D_DAEMONCORE, "DaemonCore: %s %lu exited with status %d; no registered reaper\n", kind,
                static_cast<unsigned long>(pid), status);
        return;
    }
    // While the reaper runs, setCurrentData writes into this entry's caller_data. The pointer is
    // cleared again after the call; since callReaper lets no exception out, a throwing reaper does
    // not skip that step.
    curr_dataptr = &e->caller_data;
    dprintf(D_COMMAND, "DaemonCore: %s %lu exited with status %d, invoking reaper %d <%s>\n", kind,
            static_cast<unsigned long>(pid), status, id, e->handler_descrip.c_str());
    callReaper(*e, pid, status);
    dprintf(D_COMMAND, "DaemonCore: return from reaper for pid %lu\n", static_cast<unsigned long>(pid));
    curr_dataptr = nullptr;
}

// A reaper that throws has still had the child's exit: the exception is
// logged and goes no further, so the rest of that exit's handling (and of
// the exits queued behind it) runs as after a return.
void DaemonCore::callReaper(const ReaperEntry& e, int pid, int status) {
    // The name is copied before the call because the handler may cancel or replace its own
    // registration, and the catch blocks still need the name it was called under.
    const std::string name = e.handler_descrip;
    try {
        if (e.handler_is_member && e.member_handler) {
            (e.service->*(e.member_handler))(pid, status);
        } else if (e.handler) {
            e.handler(e.service, pid, status);
        }
    } catch (const std::exception& failure) {
        dprintf(D_ALWAYS, "DaemonCore: reaper <%s> for pid %lu threw: %s\n", name.c_str(),
                static_cast<unsigned long>(pid), failure.what());
    } catch (...) {
        dprintf(D_ALWAYS, "DaemonCore: reaper <%s> for pid %lu threw an exception of an unknown type\n", name.c_str(),
                static_cast<unsigned long>(pid));
    }
}

int DaemonCore::setCurrentData(void* data) {
    // Without a current data slot there is nowhere to store the value, and 0 tells the caller that
    // nothing was kept.
    if (!curr_dataptr) return 0;
    *curr_dataptr = data;
    return 1;
}

// For an unknown pid the result is 0 and not_responding is left untouched, so the caller should
// initialise it. A known child whose count is 0 gives the same return value.
int DaemonCore::Get_Alive_Message_Count(int pid, bool& not_responding) {
    PidEntry* entry = childEntry(pid);
    if (!entry) return 0;
    not_responding = entry->not_responding;
    return entry->alive_count;
}

// Entries with a thread handle and the parent's own entry are passed over. The visitor runs inside
// the loop over pid_table, so it must not add or remove entries there.
void DaemonCore::forEachChildProcess(const std::function<void(PidEntry&)>& visit) {
    for (auto& [pid, entry] : children_->pid_table) {
        if (entry && !entry->thread_handle && pid != parent_pid_) visit(*entry);
    }
}

void DaemonCore::setMaxReapsPerCycle(int n) { children_->max_reaps_per_cycle = n; }

void DaemonCore::setFakeCreateThread(bool fake) { children_->fake_create_thread = fake; }

// ---------------------------------------------------------------- tracker

namespace {

// A non-empty local name takes precedence; a null or empty one falls back to the subsystem's
// general name.
const char* tracker_subsystem() {
    SubsystemInfo* info = get_mySubSystem();
    const char* local = info->getLocalName();
    return local && *local ? local : info->getName();
}

}  // namespace

void DaemonCore::Create_Family_Tracker() {
    ChildState& c = *children_;
    // Repeated calls keep the existing tracker, so this can be called wherever one is needed.
    if (c.proc_family) return;
    c.proc_family.reset(ProcFamilyInterface::create(tracker_subsystem()));
    VARKEL_ASSERT_AS(c.proc_family, "m_proc_family");
}

void DaemonCore::Delete_Family_Tracker() { children_->proc_family.reset(); }

bool DaemonCore::Quit_Family_Tracker(ProcFamilyExitNotify notify, void* data) {
    ChildState& c = *children_;
    return c.proc_family ? c.proc_family->quit(notify, data) : false;
}

// Asks for the usage of the daemon's own process and discards the figures: only whether the
// tracker answered matters. Create_Family_Tracker must have run first, as a missing tracker trips
// the assertion.
bool DaemonCore::Check_Family_Tracker() {
    ChildState& c = *children_;
    VARKEL_ASSERT_AS(c.proc_family, "m_proc_family != 0");
    dprintf(D_FULLDEBUG, "DaemonCore: Checking health of the proc interface\n");
    FamilyUsage usage;
    return c.proc_family->get_usage(own_pid_, usage, false);
}

// Tells whether taking `wanted` more descriptors would pass the limit, judged by the number of
// registered sockets and not by the value of fd, which appears only in the texts. Reaching the
// limit exactly is allowed: with limit 100 and 98 sockets, wanted 2 gives false and wanted 3 gives
// true. A negative limit disables the check. A null message makes it a silent query, and the
// string is written only when the result is true.
bool DaemonCore::ExceedsDescriptorLimit(int fd, std::string* message, int wanted) {
    const int total = RegisteredSocketCount();
    const int limit = SafeDescriptorLimit();
    if (limit < 0 || total + wanted <= limit) return false;
    // With fewer than 15 registered sockets the limit is not enforced, however low it is: limit 10
    // with 12 sockets still gives false.
    if (total < 15) {
        if (message) {
            dprintf(D_NETWORK | D_FULLDEBUG,
                    "Ignoring file descriptor safety limit (%d), because only %d sockets are registered (fd is %d)\n",
                    limit, total, fd);
        }
        return false;
    }
    if (message) {
        char text[160];
        snprintf(text, sizeof text,
                 "file descriptor safety level exceeded:  limit %d,  registered socket count %d,  fd %d", limit, total,
                 fd);
        *message = text;
    }
    return true;
}
