// The events of a job's remote status and file staging, of a job's
// attributes (a set of them, or one that changed), of a workflow node
// skipped by its PRE script, and of the job factory that materializes a
// cluster's jobs from a submit description (submitted, removed, paused,
// resumed).
//
// Invariants: text fields are owned copies, none when missing; the job ad
// of JobAdInformationEvent is owned by the event.  The factory events are
// read tolerantly: a missing line leaves a default and only a missing
// stream fails.  Words of an attribute update are at most 4095 characters;
// a longer one fails the read rather than being cut.
#ifndef VARKEL_UTILS_EVENTLOG_STATUS_FACTORY_EVENTS_H
#define VARKEL_UTILS_EVENTLOG_STATUS_FACTORY_EVENTS_H

#include <cstdint>

#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/varkel_event.h"

class JobAdInformationEvent : public ULogEvent {
public:
    JobAdInformationEvent();
    ~JobAdInformationEvent() override;
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    // Single attributes of the job ad, made empty on first assignment.  A
    // null string assigns the undefined value.
    void AssignValue(const char* name, const char* value);
    void AssignValue(const char* name, int value);
    void AssignValue(const char* name, long long value);
    void AssignValue(const char* name, double value);
    void AssignValue(const char* name, bool value);
    // Each fails when there is no job ad.
    bool LookupBoolValue(const char* name, bool& value) const;
    bool LookupRealValue(const char* name, float& value) const;
    bool LookupRealValue(const char* name, double& value) const;
    bool LookupIntValue(const char* name, int& value) const;
    bool LookupIntValue(const char* name, long long& value) const;
    // A new malloc'd copy the caller frees.
    bool LookupString(const char* name, char** value) const;

    const compat_lodax::Lodax* getJobAd() const { return job_ad_; }

private:
    compat_lodax::Lodax& jobAd();

    compat_lodax::Lodax* job_ad_ = nullptr;
};

// The status events: one fixed line and the common record.
class OneLineStatusEvent : public ULogEvent {
public:
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

protected:
    OneLineStatusEvent(int number, const char* line);

private:
    const char* line_;
};

class JobStatusUnknownEvent : public OneLineStatusEvent {
public:
    JobStatusUnknownEvent();
};

class JobStatusKnownEvent : public OneLineStatusEvent {
public:
    JobStatusKnownEvent();
};

class JobStageInEvent : public OneLineStatusEvent {
public:
    JobStageInEvent();
};

class JobStageOutEvent : public OneLineStatusEvent {
public:
    JobStageOutEvent();
};

class AttributeUpdate : public ULogEvent {
public:
    AttributeUpdate();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    // Each ignores a null argument.
    virtual void setName(const char* name);
    virtual void setValue(const char* value);
    virtual void setOldValue(const char* value);

    const char* getName() const { return name_.get(); }
    const char* getValue() const { return value_.get(); }
    const char* getOldValue() const { return old_value_.get(); }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText name_;
    eventlog_detail::EventText value_;
    eventlog_detail::EventText old_value_;
};

class PreSkipEvent : public ULogEvent {
public:
    PreSkipEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getSkipEventLogNotes() const { return skip_event_log_notes_.get(); }
    void setSkipEventLogNotes(const char* notes) { skip_event_log_notes_.set(notes, "skipEventLogNotes"); }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText skip_event_log_notes_;
};

class FactorySubmitEvent : public ULogEvent {
public:
    FactorySubmitEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getSubmitHost() const { return submit_host_.get(); }
    void setSubmitHost(const char* host) { submit_host_.set(host, "submitHost"); }
    const char* getLogNotes() const { return log_notes_.get(); }
    void setLogNotes(const char* notes) { log_notes_.set(notes); }
    const char* getUserNotes() const { return user_notes_.get(); }
    void setUserNotes(const char* notes) { user_notes_.set(notes); }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText log_notes_;
    eventlog_detail::EventText user_notes_;
    eventlog_detail::EventText submit_host_;
};

class FactoryRemoveEvent : public ULogEvent {
public:
    FactoryRemoveEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getNotes() const { return notes_.get(); }
    void setNotes(const char* notes) { notes_.set(notes); }

    int32_t nextProcId = 0;
    int32_t nextRow = 0;
    // Negative: an error code; 0 incomplete; 1 complete; 2 and up paused.
    int32_t completion = 0;

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText notes_;
};

class FactoryPausedEvent : public ULogEvent {
public:
    FactoryPausedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }

    int32_t pauseCode = 0;
    int32_t holdCode = 0;

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText reason_;
};

class FactoryResumedEvent : public ULogEvent {
public:
    FactoryResumedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText reason_;
};

#endif
