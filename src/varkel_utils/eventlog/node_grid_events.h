// The events of workflow nodes (a node executing, its POST script ending),
// of grid submissions and grid resources, of errors reported by a remote
// daemon, and of the connection between the submit side and a running job
// (lost, regained, given up).
//
// Invariants: text fields are owned copies, none when missing; the fixed
// fields of RemoteErrorEvent hold at most 127 characters.  A connection
// event missing a required field is neither written nor converted, so a
// log never holds one that its readers would refuse.  A reader that fails
// leaves what it set so far.
#ifndef VARKEL_UTILS_EVENTLOG_NODE_GRID_EVENTS_H
#define VARKEL_UTILS_EVENTLOG_NODE_GRID_EVENTS_H

#include <cstdint>

#include "varkel_utils/eventlog/event_support.h"
#include "varkel_utils/eventlog/varkel_event.h"

// Holds the data of node, grid, remote error and connection events, and declares for each how it
// turns into log text and into an attribute record and back. The log reader makes an empty event
// from its number, then fills it from the text stream through getEvent or from an XML record
// through initFromLodax. Until that happens, or a caller uses the setters, the fields keep the
// defaults given here. The single-value grid events and GridSubmitEvent leave all four conversions
// to GridValueEvent, which reaches their fields through pointers; the other events override the
// conversions themselves.
class NodeExecuteEvent : public ULogEvent {
public:
    NodeExecuteEvent();
    compat_lodax::Lodax* toLodax(bool utc) override;
    // Returns nothing, so a missing or odd attribute cannot be reported: readEventXML answers
    // ULOG_OK after this call whatever was found. Before it, that method checks only that
    // EventTypeNumber, Cluster, Proc and Subproc fit an int, so a value such as node is not
    // covered by that check.
    void initFromLodax(const compat_lodax::Lodax* record) override;
    // The text reader relies on the end-line flag it gets back from getEvent. If true,
    // endOfEventRead accepts the event without looking further; if false, it calls synchronize to
    // find the closing "..." line. A zero result from getEvent leads to a pause and a second
    // attempt from the event's first byte.
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    // The pointer leads into the event's own text, so it must not be freed or kept beyond the
    // event or the next set.
    const char* getExecuteHost() const { return executeHost_.get(); }
    void setExecuteHost(const char* host) { executeHost_.set(host, "executeHost"); }

    // Stays -1 until a reader or caller fills it in.
    int32_t node = -1;

private:
    eventlog_detail::EventText executeHost_;
};

class PostScriptTerminatedEvent : public ULogEvent {
public:
    PostScriptTerminatedEvent();
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getDagNodeName() const { return dagNodeName_.get(); }
    void setDagNodeName(const char* name) { dagNodeName_.set(name); }

    // A fresh event claims neither a normal end nor a return value nor a signal, with both numbers
    // at -1.
    bool terminatedNormally = false;
    int32_t returnValue = -1;
    int32_t terminatedBySignal = -1;
    // The trailing space belongs to the label. As const members of the object, this and the next
    // pointer rule out the implicit assignment of one such event to another.
    const char* const nodeNameLabel = "DAG Node: ";
    const char* const nodeNameAttribute = "DAGNodeName";

private:
    eventlog_detail::EventText dagNodeName_;
};

// One value line of a grid event: its label and the field it shows.
struct GridValueLine {
    const char* label;
    const char* attribute;
    // Not owned: it points to a text member of the event that holds the line.
    eventlog_detail::EventText* field;
};

// The grid events share one shape: a fixed first line, then one labelled
// line per value ("UNKNOWN" for a missing one), and one string attribute
// per non-empty value.
class GridValueEvent : public ULogEvent {
public:
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

protected:
    // The base is constructed before the members of the derived class, so the field pointers
    // arrive while the texts they point to do not exist yet; here they may be stored but not read
    // through. Leaving out the second line gives three null pointers, so a loop over both lines
    // must check before using the field.
    GridValueEvent(int number, const char* firstLine, GridValueLine first, GridValueLine second = {});

private:
    // Only the pointer is kept, so the text must outlive the event, as a string literal does.
    const char* firstLine_;
    // Two slots are the limit; an event with a third value needs a larger array and another
    // constructor parameter. The pointers fit this object alone, since a memberwise copy would
    // still lead to the source's fields.
    GridValueLine lines_[2];
};

class GlobusSubmitFailedEvent : public GridValueEvent {
public:
    GlobusSubmitFailedEvent();
    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }

private:
    eventlog_detail::EventText reason_;
};

class GlobusResourceUpEvent : public GridValueEvent {
public:
    GlobusResourceUpEvent();
    const char* getRmContact() const { return rmContact_.get(); }
    void setRmContact(const char* contact) { rmContact_.set(contact); }

private:
    eventlog_detail::EventText rmContact_;
};

class GlobusResourceDownEvent : public GridValueEvent {
public:
    GlobusResourceDownEvent();
    const char* getRmContact() const { return rmContact_.get(); }
    void setRmContact(const char* contact) { rmContact_.set(contact); }

private:
    eventlog_detail::EventText rmContact_;
};

class GridResourceUpEvent : public GridValueEvent {
public:
    GridResourceUpEvent();
    const char* getGridResource() const { return gridResource_.get(); }
    void setGridResource(const char* resource) { gridResource_.set(resource); }

private:
    eventlog_detail::EventText gridResource_;
};

class GridResourceDownEvent : public GridValueEvent {
public:
    GridResourceDownEvent();
    const char* getGridResource() const { return gridResource_.get(); }
    void setGridResource(const char* resource) { gridResource_.set(resource); }

private:
    eventlog_detail::EventText gridResource_;
};

// Carries two values, which is what the base's optional second line makes room for.
class GridSubmitEvent : public GridValueEvent {
public:
    GridSubmitEvent();
    const char* getGridResource() const { return gridResource_.get(); }
    void setGridResource(const char* resource) { gridResource_.set(resource); }
    const char* getGridJobId() const { return gridJobId_.get(); }
    void setGridJobId(const char* id) { gridJobId_.set(id); }

private:
    eventlog_detail::EventText gridResource_;
    eventlog_detail::EventText gridJobId_;
};

// Derives from ULogEvent directly because restartableJM is a bool, and a GridValueLine can only
// point to a text.
class GlobusSubmitEvent : public ULogEvent {
public:
    GlobusSubmitEvent();
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getRmContact() const { return rmContact_.get(); }
    void setRmContact(const char* contact) { rmContact_.set(contact); }
    const char* getJmContact() const { return jmContact_.get(); }
    void setJmContact(const char* contact) { jmContact_.set(contact); }

    bool restartableJM = false;

private:
    eventlog_detail::EventText rmContact_;
    eventlog_detail::EventText jmContact_;
};

class RemoteErrorEvent : public ULogEvent {
public:
    RemoteErrorEvent();
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    void setExecuteHost(const char* host);
    void setDaemonName(const char* name);
    const char* getErrorMsg() const { return errorMsg_.get(); }
    void setErrorMsg(const char* text) { errorMsg_.set(text); }
    void setCriticalError(bool critical) { criticalError = critical; }
    void setHoldReasonCode(int code) { holdReasonCode = code; }
    void setHoldReasonSubCode(int code) { holdReasonSubCode = code; }

    // Room for 127 characters and the closing NUL, so a 200-character host cannot be held whole.
    // Both arrays start zeroed and thus read as empty strings; code writing to them directly must
    // keep the terminator.
    char executeHost[128] = {};
    char daemonName[128] = {};
    // An error counts as critical unless a caller or reader says otherwise.
    bool criticalError = true;
    int32_t holdReasonCode = 0;
    int32_t holdReasonSubCode = 0;

private:
    eventlog_detail::EventText errorMsg_;
};

class JobDisconnectedEvent : public ULogEvent {
public:
    JobDisconnectedEvent();
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getMalvekAddr() const { return malvekAddr_.get(); }
    void setMalvekAddr(const char* addr) { malvekAddr_.set(addr); }
    const char* getMalvekName() const { return malvekName_.get(); }
    void setMalvekName(const char* name) { malvekName_.set(name); }
    const char* getDisconnectReason() const { return disconnectReason_.get(); }
    void setDisconnectReason(const char* reason) { disconnectReason_.set(reason); }
    const char* getNoReconnectReason() const { return noReconnectReason_.get(); }
    // A reason not to reconnect also means the job will not be reconnected.
    void setNoReconnectReason(const char* reason);

    // Clearing this flag directly records no reason, whereas setNoReconnectReason covers both.
    bool can_reconnect = true;

private:
    // Private, so callers cannot ask in advance whether the event will be accepted and must set
    // its fields first.
    bool complete() const;

    eventlog_detail::EventText malvekAddr_;
    eventlog_detail::EventText malvekName_;
    eventlog_detail::EventText disconnectReason_;
    eventlog_detail::EventText noReconnectReason_;
};

class JobReconnectedEvent : public ULogEvent {
public:
    JobReconnectedEvent();
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getMalvekAddr() const { return malvekAddr_.get(); }
    void setMalvekAddr(const char* addr) { malvekAddr_.set(addr); }
    const char* getMalvekName() const { return malvekName_.get(); }
    void setMalvekName(const char* name) { malvekName_.set(name); }
    const char* getStarterAddr() const { return starterAddr_.get(); }
    void setStarterAddr(const char* addr) { starterAddr_.set(addr); }

private:
    // All three texts are required: with address and name set but no starter address, the result
    // is false.
    bool complete() const { return malvekAddr_.isSet() && malvekName_.isSet() && starterAddr_.isSet(); }

    eventlog_detail::EventText malvekAddr_;
    eventlog_detail::EventText malvekName_;
    eventlog_detail::EventText starterAddr_;
};

class JobReconnectFailedEvent : public ULogEvent {
public:
    JobReconnectFailedEvent();
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getMalvekName() const { return malvekName_.get(); }
    void setMalvekName(const char* name) { malvekName_.set(name); }
    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }

private:
    // Two texts suffice here, as this event has no address field; a reason without a name still
    // gives false.
    bool complete() const { return reason_.isSet() && malvekName_.isSet(); }

    eventlog_detail::EventText malvekName_;
    eventlog_detail::EventText reason_;
};

#endif
