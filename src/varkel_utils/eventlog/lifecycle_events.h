// The events of the ordinary steps of a job's life: submitted, executing,
// not executable, image size, shadow exception, free text, aborted,
// suspended and unsuspended, held and released.
//
// Invariants: each reader starts on the first body line (the rest of the
// header line) and passes the caller's gotEndLine on, so it stops at the
// closing "..." line; a reader fails only where its first line or a
// required number is missing, and what it set before stays set.
#ifndef VARKEL_UTILS_EVENTLOG_LIFECYCLE_EVENTS_H
#define VARKEL_UTILS_EVENTLOG_LIFECYCLE_EVENTS_H

#include <cstdint>

#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/varkel_event.h"

class SubmitEvent : public ULogEvent {
public:
    SubmitEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getSubmitHost() const { return submit_host_.get(); }
    void setSubmitHost(const char* host) { submit_host_.set(host, "submitHost"); }
    const char* getLogNotes() const { return log_notes_.get(); }
    void setLogNotes(const char* notes) { log_notes_.set(notes); }
    const char* getUserNotes() const { return user_notes_.get(); }
    void setUserNotes(const char* notes) { user_notes_.set(notes); }
    const char* getWarnings() const { return warnings_.get(); }
    void setWarnings(const char* warnings) { warnings_.set(warnings); }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText log_notes_;
    eventlog_detail::EventText user_notes_;
    eventlog_detail::EventText warnings_;
    eventlog_detail::EventText submit_host_;
};

class ExecuteEvent : public ULogEvent {
public:
    ExecuteEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    // Never null: a host that is none becomes the empty text first.
    const char* getExecuteHost();
    void setExecuteHost(const char* host) { execute_host_.set(host, "executeHost"); }
    // Kept with the event but never written in any form.
    const char* getRemoteName() const { return remote_name_.get(); }
    void setRemoteName(const char* name) { remote_name_.set(name, "remoteName"); }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText execute_host_;
    eventlog_detail::EventText remote_name_;
};

class ExecutableErrorEvent : public ULogEvent {
public:
    ExecutableErrorEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    // 0: the job's file is not executable; 1: not properly linked.
    int32_t errorType = -1;

private:
    eventlog_detail::RecordFields recordFields() override;
};

class JobImageSizeEvent : public ULogEvent {
public:
    JobImageSizeEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    int64_t size = -1;
    int64_t residentSetSize = 0;       // KB
    int64_t proportionalSetSize = -1;  // KB
    int64_t memoryUsage = -1;          // MB

private:
    eventlog_detail::RecordFields recordFields() override;
};

class ShadowExceptionEvent : public ULogEvent {
public:
    ShadowExceptionEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    // At most 511 characters.
    void setMessage(const char* text);

    char message[512] = {};
    float sentBytes = 0;
    float receivedBytes = 0;

private:
    eventlog_detail::RecordFields recordFields() override;
};

class GenericEvent : public ULogEvent {
public:
    GenericEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    // At most 1023 characters.
    void setInfo(const char* text);

    char info[1024] = {};

private:
    eventlog_detail::RecordFields recordFields() override;
};

class JobAbortedEvent : public ULogEvent {
public:
    JobAbortedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText reason_;
};

class JobSuspendedEvent : public ULogEvent {
public:
    JobSuspendedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    int32_t numberOfPids = -1;

private:
    eventlog_detail::RecordFields recordFields() override;
};

class JobUnsuspendedEvent : public ULogEvent {
public:
    JobUnsuspendedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;
};

class JobHeldEvent : public ULogEvent {
public:
    JobHeldEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }
    int getReasonCode() const { return hold_reason_code_; }
    void setReasonCode(int code) { hold_reason_code_ = code; }
    int getReasonSubCode() const { return hold_reason_sub_code_; }
    void setReasonSubCode(int code) { hold_reason_sub_code_ = code; }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText reason_;
    int32_t hold_reason_code_ = 0;
    int32_t hold_reason_sub_code_ = 0;
};

class JobReleasedEvent : public ULogEvent {
public:
    JobReleasedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText reason_;
};

#endif
