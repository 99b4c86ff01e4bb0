// The factory: the event class of a number, or of a record's
// EventTypeNumber, each number's class as its row in event_kinds.h has it.
//
// Invariants: every number gives an event; a number this build has no
// class for gives a FutureEvent carrying it, so a reader never loses an
// event and a writer writes it back unchanged.  Stage-in and stage-out
// have classes, but their rows read them that way too so that their
// bodies pass through a reader untouched.
#include <new>

#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/internal/node_grid_events.h"
#include "varkel_utils/eventlog/internal/status_factory_events.h"
#include "varkel_utils/eventlog/termination_events.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

using EventMaker = ULogEvent* (*)(int number);

template <class Event>
ULogEvent* make_event(int /*number*/) {
    return new (std::nothrow) Event();
}

template <>
ULogEvent* make_event<FutureEvent>(int number) {
    return new (std::nothrow) FutureEvent(number);
}

// The maker of each number, in the rows of event_kinds.h.
#define VARKEL_EVENT_MAKER(name, number, my_type, event_class) &make_event<event_class>,
constexpr EventMaker kEventMakers[] = {VARKEL_EVENT_KINDS(VARKEL_EVENT_MAKER)};
#undef VARKEL_EVENT_MAKER
constexpr int kEventMakerCount = static_cast<int>(sizeof kEventMakers / sizeof kEventMakers[0]);
static_assert(kEventMakerCount == ULOG_NONE + 1, "one maker per event number");

}  // namespace

ULogEvent* createEventByNumber(int number) {
    bool known = number >= 0 && number < kEventMakerCount && kEventMakers[number] != &make_event<FutureEvent>;
    if (known) return kEventMakers[number](number);
    dprintf(D_ALWAYS, "Unknown ULogEventNumber: %d, reading it as a FutureEvent\n", number);
    return make_event<FutureEvent>(number);
}

ULogEvent* createEventFromLodax(const compat_lodax::Lodax* record) {
    if (record == nullptr) return nullptr;
    int number;
    if (!record->LookupIntValue("EventTypeNumber", number)) return nullptr;
    ULogEvent* event = createEventByNumber(number);
    if (event != nullptr) event->initFromLodax(record);
    return event;
}
