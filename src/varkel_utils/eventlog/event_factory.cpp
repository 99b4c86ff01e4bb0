// The factory: the event class of a number, or of a record's
// EventTypeNumber.
//
// Invariants: every number gives an event; a number this build has no
// class for gives a FutureEvent carrying it, so a reader never loses an
// event and a writer writes it back unchanged.  Stage-in and stage-out
// have classes, but their numbers are read that way too so that their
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

// Numbers outside every table of event kinds.
bool is_unknown_number(int number) {
    return number < 0 || number > ULOG_FACTORY_RESUMED || number == ULOG_JOB_STAGE_IN || number == ULOG_JOB_STAGE_OUT;
}

}  // namespace

ULogEvent* createEventByNumber(int number) {
    switch (number) {
        case ULOG_SUBMIT: return new (std::nothrow) SubmitEvent();
        case ULOG_EXECUTE: return new (std::nothrow) ExecuteEvent();
        case ULOG_EXECUTABLE_ERROR: return new (std::nothrow) ExecutableErrorEvent();
        case ULOG_CHECKPOINTED: return new (std::nothrow) CheckpointedEvent();
        case ULOG_JOB_EVICTED: return new (std::nothrow) JobEvictedEvent();
        case ULOG_JOB_TERMINATED: return new (std::nothrow) JobTerminatedEvent();
        case ULOG_IMAGE_SIZE: return new (std::nothrow) JobImageSizeEvent();
        case ULOG_SHADOW_EXCEPTION: return new (std::nothrow) ShadowExceptionEvent();
        case ULOG_GENERIC: return new (std::nothrow) GenericEvent();
        case ULOG_JOB_ABORTED: return new (std::nothrow) JobAbortedEvent();
        case ULOG_JOB_SUSPENDED: return new (std::nothrow) JobSuspendedEvent();
        case ULOG_JOB_UNSUSPENDED: return new (std::nothrow) JobUnsuspendedEvent();
        case ULOG_JOB_HELD: return new (std::nothrow) JobHeldEvent();
        case ULOG_JOB_RELEASED: return new (std::nothrow) JobReleasedEvent();
        case ULOG_NODE_EXECUTE: return new (std::nothrow) NodeExecuteEvent();
        case ULOG_NODE_TERMINATED: return new (std::nothrow) NodeTerminatedEvent();
        case ULOG_POST_SCRIPT_TERMINATED: return new (std::nothrow) PostScriptTerminatedEvent();
        case ULOG_GLOBUS_SUBMIT: return new (std::nothrow) GlobusSubmitEvent();
        case ULOG_GLOBUS_SUBMIT_FAILED: return new (std::nothrow) GlobusSubmitFailedEvent();
        case ULOG_GLOBUS_RESOURCE_UP: return new (std::nothrow) GlobusResourceUpEvent();
        case ULOG_GLOBUS_RESOURCE_DOWN: return new (std::nothrow) GlobusResourceDownEvent();
        case ULOG_REMOTE_ERROR: return new (std::nothrow) RemoteErrorEvent();
        case ULOG_JOB_DISCONNECTED: return new (std::nothrow) JobDisconnectedEvent();
        case ULOG_JOB_RECONNECTED: return new (std::nothrow) JobReconnectedEvent();
        case ULOG_JOB_RECONNECT_FAILED: return new (std::nothrow) JobReconnectFailedEvent();
        case ULOG_GRID_RESOURCE_UP: return new (std::nothrow) GridResourceUpEvent();
        case ULOG_GRID_RESOURCE_DOWN: return new (std::nothrow) GridResourceDownEvent();
        case ULOG_GRID_SUBMIT: return new (std::nothrow) GridSubmitEvent();
        case ULOG_JOB_AD_INFORMATION: return new (std::nothrow) JobAdInformationEvent();
        case ULOG_JOB_STATUS_UNKNOWN: return new (std::nothrow) JobStatusUnknownEvent();
        case ULOG_JOB_STATUS_KNOWN: return new (std::nothrow) JobStatusKnownEvent();
        case ULOG_ATTRIBUTE_UPDATE: return new (std::nothrow) AttributeUpdate();
        case ULOG_PRESKIP: return new (std::nothrow) PreSkipEvent();
        case ULOG_CLUSTER_SUBMIT: return new (std::nothrow) FactorySubmitEvent();
        case ULOG_CLUSTER_REMOVE: return new (std::nothrow) FactoryRemoveEvent();
        case ULOG_FACTORY_PAUSED: return new (std::nothrow) FactoryPausedEvent();
        case ULOG_FACTORY_RESUMED: return new (std::nothrow) FactoryResumedEvent();
        default: break;
    }
    if (is_unknown_number(number)) {
        dprintf(D_ALWAYS, "Unknown ULogEventNumber: %d, reading it as a FutureEvent\n", number);
    }
    return new (std::nothrow) FutureEvent(number);
}

ULogEvent* createEventFromLodax(const compat_lodax::Lodax* record) {
    if (record == nullptr) return nullptr;
    int number;
    if (!record->LookupIntValue("EventTypeNumber", number)) return nullptr;
    ULogEvent* event = createEventByNumber(number);
    if (event != nullptr) event->initFromLodax(record);
    return event;
}
