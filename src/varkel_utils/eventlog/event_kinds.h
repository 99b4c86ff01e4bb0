// The job event kinds, one row each: the number on the wire of both log
// forms, the name (ULOG_ and the row's name; the Python enumeration's
// member without the prefix), the MyType of the record form, and the class
// the factory reads the number into.  JOB_RELEASED's MyType keeps the
// spelling readers have always matched.  The number enumeration
// (ULogEventNumber), the name table, the factory and the Python
// enumeration are all built from this list; a new kind is a row.
//
// Invariants: rows are in number order from 0 without gaps (checked where
// the name table is built); a row whose class is FutureEvent is a number
// this build reads as an unknown event, passed through unchanged.
#ifndef VARKEL_UTILS_EVENTLOG_EVENT_KINDS_H
#define VARKEL_UTILS_EVENTLOG_EVENT_KINDS_H

// X(NAME, number, record MyType, class)
#define VARKEL_EVENT_KINDS(X)                                                             \
    X(SUBMIT, 0, "SubmitEvent", SubmitEvent)                                              \
    X(EXECUTE, 1, "ExecuteEvent", ExecuteEvent)                                           \
    X(EXECUTABLE_ERROR, 2, "ExecutableErrorEvent", ExecutableErrorEvent)                  \
    X(CHECKPOINTED, 3, "CheckpointedEvent", CheckpointedEvent)                            \
    X(JOB_EVICTED, 4, "JobEvictedEvent", JobEvictedEvent)                                 \
    X(JOB_TERMINATED, 5, "JobTerminatedEvent", JobTerminatedEvent)                        \
    X(IMAGE_SIZE, 6, "JobImageSizeEvent", JobImageSizeEvent)                              \
    X(SHADOW_EXCEPTION, 7, "ShadowExceptionEvent", ShadowExceptionEvent)                  \
    X(GENERIC, 8, "GenericEvent", GenericEvent)                                           \
    X(JOB_ABORTED, 9, "JobAbortedEvent", JobAbortedEvent)                                 \
    X(JOB_SUSPENDED, 10, "JobSuspendedEvent", JobSuspendedEvent)                          \
    X(JOB_UNSUSPENDED, 11, "JobUnsuspendedEvent", JobUnsuspendedEvent)                    \
    X(JOB_HELD, 12, "JobHeldEvent", JobHeldEvent)                                         \
    X(JOB_RELEASED, 13, "JobReleaseEvent", JobReleasedEvent)                              \
    X(NODE_EXECUTE, 14, "NodeExecuteEvent", NodeExecuteEvent)                             \
    X(NODE_TERMINATED, 15, "NodeTerminatedEvent", NodeTerminatedEvent)                    \
    X(POST_SCRIPT_TERMINATED, 16, "PostScriptTerminatedEvent", PostScriptTerminatedEvent) \
    X(GLOBUS_SUBMIT, 17, "GlobusSubmitEvent", GlobusSubmitEvent)                          \
    X(GLOBUS_SUBMIT_FAILED, 18, "GlobusSubmitFailedEvent", GlobusSubmitFailedEvent)       \
    X(GLOBUS_RESOURCE_UP, 19, "GlobusResourceUpEvent", GlobusResourceUpEvent)             \
    X(GLOBUS_RESOURCE_DOWN, 20, "GlobusResourceDownEvent", GlobusResourceDownEvent)       \
    X(REMOTE_ERROR, 21, "RemoteErrorEvent", RemoteErrorEvent)                             \
    X(JOB_DISCONNECTED, 22, "JobDisconnectedEvent", JobDisconnectedEvent)                 \
    X(JOB_RECONNECTED, 23, "JobReconnectedEvent", JobReconnectedEvent)                    \
    X(JOB_RECONNECT_FAILED, 24, "JobReconnectFailedEvent", JobReconnectFailedEvent)       \
    X(GRID_RESOURCE_UP, 25, "GridResourceUpEvent", GridResourceUpEvent)                   \
    X(GRID_RESOURCE_DOWN, 26, "GridResourceDownEvent", GridResourceDownEvent)             \
    X(GRID_SUBMIT, 27, "GridSubmitEvent", GridSubmitEvent)                                \
    X(JOB_AD_INFORMATION, 28, "JobAdInformationEvent", JobAdInformationEvent)             \
    X(JOB_STATUS_UNKNOWN, 29, "FutureEvent", JobStatusUnknownEvent)                       \
    X(JOB_STATUS_KNOWN, 30, "FutureEvent", JobStatusKnownEvent)                           \
    X(JOB_STAGE_IN, 31, "FutureEvent", FutureEvent)                                       \
    X(JOB_STAGE_OUT, 32, "FutureEvent", FutureEvent)                                      \
    X(ATTRIBUTE_UPDATE, 33, "AttributeUpdateEvent", AttributeUpdate)                      \
    X(PRESKIP, 34, "FutureEvent", PreSkipEvent)                                           \
    X(CLUSTER_SUBMIT, 35, "FactorySubmitEvent", FactorySubmitEvent)                       \
    X(CLUSTER_REMOVE, 36, "FactoryRemoveEvent", FactoryRemoveEvent)                       \
    X(FACTORY_PAUSED, 37, "FactoryPausedEvent", FactoryPausedEvent)                       \
    X(FACTORY_RESUMED, 38, "FactoryResumedEvent", FactoryResumedEvent)                    \
    X(NONE, 39, "FutureEvent", FutureEvent)

#endif
