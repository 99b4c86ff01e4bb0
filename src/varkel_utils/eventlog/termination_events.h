// The events that report how much a job ran and how it ended: checkpointed,
// evicted, and terminated (a job or a workflow node), with their usage
// lines, byte counters and resource tables.
//
// Invariants: usage times are whole seconds; byte counters are 32-bit
// floats written without decimals; an event owns its resource record, its
// reason and its core-file path.  Readers fail only where a required line
// or number is missing; the optional lines after the usage lines never
// make a reading fail.
#ifndef VARKEL_UTILS_EVENTLOG_TERMINATION_EVENTS_H
#define VARKEL_UTILS_EVENTLOG_TERMINATION_EVENTS_H

#include <cstdint>
#include <string_view>

#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/internal/resource_usage.h"
#include "varkel_utils/eventlog/varkel_event.h"

class CheckpointedEvent : public ULogEvent {
public:
    CheckpointedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    ResourceUsage runLocalUsage;
    ResourceUsage runRemoteUsage;
    float sentBytes = 0;

private:
    eventlog_detail::RecordFields recordFields() override;
};

class JobEvictedEvent : public ULogEvent {
public:
    JobEvictedEvent();
    ~JobEvictedEvent() override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }
    const char* getCoreFile() const { return core_file_.get(); }
    void setCoreFile(const char* path) { core_file_.set(path); }
    // The resource record, made on first use; the event owns it.
    compat_lodax::Lodax& resourceRecord();
    const compat_lodax::Lodax* getResources() const { return resources_; }

    bool checkpointed = false;
    ResourceUsage runLocalUsage;
    ResourceUsage runRemoteUsage;
    float sentBytes = 0;
    float receivedBytes = 0;
    bool terminatedAndRequeued = false;
    bool terminatedNormally = false;
    int32_t returnValue = -1;
    int32_t signalNumber = -1;

private:
    eventlog_detail::RecordFields recordFields() override;

    compat_lodax::Lodax* resources_ = nullptr;
    eventlog_detail::EventText reason_;
    eventlog_detail::EventText core_file_;
};

// The three words of a byte-count line ("Run" or "Total", "Sent" or
// "Received", and whose bytes they were).
struct BytesWords {
    std::string_view first, second, last;
};

// The common part of JobTerminatedEvent and NodeTerminatedEvent.
class TerminatedEvent : public ULogEvent {
public:
    ~TerminatedEvent() override;
    // The record form shared by both: the header, the resource table, then
    // recordFields().
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    // Everything after the event's first body line; whose is "Job" or
    // "Node", the word the byte lines end in.
    virtual bool formatTerminatedBody(std::string& out, const char* whose);
    int readTerminatedBody(FILE* file, bool& gotEndLine, const char* whose);

    const char* getCoreFile() const { return core_file_.get(); }
    void setCoreFile(const char* path) { core_file_.set(path); }
    compat_lodax::Lodax& resourceRecord();
    const compat_lodax::Lodax* getResources() const { return resources_; }

    bool terminatedNormally = false;
    int32_t returnValue = -1;
    int32_t signalNumber = -1;
    ResourceUsage runLocalUsage;
    ResourceUsage runRemoteUsage;
    ResourceUsage totalLocalUsage;
    ResourceUsage totalRemoteUsage;
    float sentBytes = 0;
    float receivedBytes = 0;
    float totalSentBytes = 0;
    float totalReceivedBytes = 0;

protected:
    TerminatedEvent() = default;
    eventlog_detail::RecordFields recordFields() override;

private:
    // A byte-count line's figure, kept when its last word is whose.
    void noteBytes(float bytes, const BytesWords& words, std::string_view whose);

    compat_lodax::Lodax* resources_ = nullptr;
    eventlog_detail::EventText core_file_;
};

class JobTerminatedEvent : public TerminatedEvent {
public:
    JobTerminatedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;
};

class NodeTerminatedEvent : public TerminatedEvent {
public:
    NodeTerminatedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    int32_t node = -1;

private:
    eventlog_detail::RecordFields recordFields() override;
};

#endif
