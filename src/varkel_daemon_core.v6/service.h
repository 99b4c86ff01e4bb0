// Service: the base of every object the daemon framework calls back, and the
// handler types of its tables.  A handler is either a plain function, which
// receives the service as its first argument, or a member operation of the
// service; where both are given the member form is called.
//
// The two data-pointer slots point at the caller_data field of a table
// entry or a timer: the registration slot at the one registered last (so a
// caller registers, then attaches its data), the running slot at the one
// whose handler runs now.  Both are process-wide and belong to the thread
// holding the framework's big lock; with a worker pool, the context switch
// keeps each pool thread's own pair while another thread holds the lock.
#ifndef VARKEL_DAEMON_CORE_SERVICE_H
#define VARKEL_DAEMON_CORE_SERVICE_H

class Stream;

class Service {
public:
    virtual ~Service();
};

// A handler result meaning the handler kept the stream: the framework
// neither cancels nor deletes it.
constexpr int STREAM_KEPT = 100;

typedef int (*CommandHandler)(Service*, int, Stream*);
typedef int (Service::*CommandHandlerMethod)(int, Stream*);
typedef int (*SignalHandler)(Service*, int);
typedef int (Service::*SignalHandlerMethod)(int);
typedef int (*SocketHandler)(Service*, Stream*);
typedef int (Service::*SocketHandlerMethod)(Stream*);
typedef int (*PipeHandler)(Service*, int);
typedef int (Service::*PipeHandlerMethod)(int);
typedef int (*ReaperHandler)(Service*, int, int);
typedef int (Service::*ReaperHandlerMethod)(int, int);
typedef void (*TimerHandler)();
typedef void (Service::*TimerHandlerMethod)();
typedef void (*TimerRelease)(void*);
typedef void (Service::*TimerReleaseMethod)(void*);

// The data-pointer slots (null when nothing is registered or running).
extern void** curr_regdataptr;
extern void** curr_dataptr;

#endif
