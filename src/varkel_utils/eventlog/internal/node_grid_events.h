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

#include <array>
#include <cstdint>

#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/varkel_event.h"

class NodeExecuteEvent : public ULogEvent {
public:
    NodeExecuteEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getExecuteHost() const { return execute_host_.get(); }
    void setExecuteHost(const char* host) { execute_host_.set(host, "executeHost"); }

    int32_t node = -1;

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText execute_host_;
};

class PostScriptTerminatedEvent : public ULogEvent {
public:
    PostScriptTerminatedEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getDagNodeName() const { return dag_node_name_.get(); }
    void setDagNodeName(const char* name) { dag_node_name_.set(name); }

    bool terminatedNormally = false;
    int32_t returnValue = -1;
    int32_t terminatedBySignal = -1;
    const char* const nodeNameLabel = "DAG Node: ";
    const char* const nodeNameAttribute = "DAGNodeName";

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText dag_node_name_;
};

// One value line of a grid event: its label and the field it shows.
struct GridValueLine {
    const char* label;
    const char* attribute;
    eventlog_detail::EventText* field;
};

// The grid events share one shape: a fixed first line, then one labelled
// line per value ("UNKNOWN" for a missing one), and one string attribute
// per non-empty value.
class GridValueEvent : public ULogEvent {
public:
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

protected:
    GridValueEvent(int number, const char* first_line, GridValueLine first, GridValueLine second = {});

private:
    eventlog_detail::RecordFields recordFields() override;

    const char* first_line_;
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
    const char* getRmContact() const { return rm_contact_.get(); }
    void setRmContact(const char* contact) { rm_contact_.set(contact); }

private:
    eventlog_detail::EventText rm_contact_;
};

class GlobusResourceDownEvent : public GridValueEvent {
public:
    GlobusResourceDownEvent();
    const char* getRmContact() const { return rm_contact_.get(); }
    void setRmContact(const char* contact) { rm_contact_.set(contact); }

private:
    eventlog_detail::EventText rm_contact_;
};

class GridResourceUpEvent : public GridValueEvent {
public:
    GridResourceUpEvent();
    const char* getGridResource() const { return grid_resource_.get(); }
    void setGridResource(const char* resource) { grid_resource_.set(resource); }

private:
    eventlog_detail::EventText grid_resource_;
};

class GridResourceDownEvent : public GridValueEvent {
public:
    GridResourceDownEvent();
    const char* getGridResource() const { return grid_resource_.get(); }
    void setGridResource(const char* resource) { grid_resource_.set(resource); }

private:
    eventlog_detail::EventText grid_resource_;
};

class GridSubmitEvent : public GridValueEvent {
public:
    GridSubmitEvent();
    const char* getGridResource() const { return grid_resource_.get(); }
    void setGridResource(const char* resource) { grid_resource_.set(resource); }
    const char* getGridJobId() const { return grid_job_id_.get(); }
    void setGridJobId(const char* id) { grid_job_id_.set(id); }

private:
    eventlog_detail::EventText grid_resource_;
    eventlog_detail::EventText grid_job_id_;
};

class GlobusSubmitEvent : public ULogEvent {
public:
    GlobusSubmitEvent();
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getRmContact() const { return rm_contact_.get(); }
    void setRmContact(const char* contact) { rm_contact_.set(contact); }
    const char* getJmContact() const { return jm_contact_.get(); }
    void setJmContact(const char* contact) { jm_contact_.set(contact); }

    bool restartableJM = false;

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText rm_contact_;
    eventlog_detail::EventText jm_contact_;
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
    const char* getErrorMsg() const { return error_msg_.get(); }
    void setErrorMsg(const char* text) { error_msg_.set(text); }
    void setCriticalError(bool critical) { criticalError = critical; }
    void setHoldReasonCode(int code) { holdReasonCode = code; }
    void setHoldReasonSubCode(int code) { holdReasonSubCode = code; }

    char executeHost[128] = {};
    char daemonName[128] = {};
    bool criticalError = true;
    int32_t holdReasonCode = 0;
    int32_t holdReasonSubCode = 0;

private:
    eventlog_detail::RecordFields recordFields() override;

    eventlog_detail::EventText error_msg_;
};

class JobDisconnectedEvent : public ULogEvent {
public:
    JobDisconnectedEvent();
    // None while a required field is missing.
    compat_lodax::Lodax* toLodax(bool utc) override;
    void initFromLodax(const compat_lodax::Lodax* record) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getMalvekAddr() const { return malvek_addr_.get(); }
    void setMalvekAddr(const char* addr) { malvek_addr_.set(addr); }
    const char* getMalvekName() const { return malvek_name_.get(); }
    void setMalvekName(const char* name) { malvek_name_.set(name); }
    const char* getDisconnectReason() const { return disconnect_reason_.get(); }
    void setDisconnectReason(const char* reason) { disconnect_reason_.set(reason); }
    const char* getNoReconnectReason() const { return no_reconnect_reason_.get(); }
    // A reason not to reconnect also means the job will not be reconnected.
    void setNoReconnectReason(const char* reason);

    bool can_reconnect = true;

private:
    eventlog_detail::RecordFields recordFields() override;

    bool complete() const;

    eventlog_detail::EventText malvek_addr_;
    eventlog_detail::EventText malvek_name_;
    eventlog_detail::EventText disconnect_reason_;
    eventlog_detail::EventText no_reconnect_reason_;
};

class JobReconnectedEvent : public ULogEvent {
public:
    JobReconnectedEvent();
    // None while a required field is missing.
    compat_lodax::Lodax* toLodax(bool utc) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getMalvekAddr() const { return malvek_addr_.get(); }
    void setMalvekAddr(const char* addr) { malvek_addr_.set(addr); }
    const char* getMalvekName() const { return malvek_name_.get(); }
    void setMalvekName(const char* name) { malvek_name_.set(name); }
    const char* getStarterAddr() const { return starter_addr_.get(); }
    void setStarterAddr(const char* addr) { starter_addr_.set(addr); }

private:
    eventlog_detail::RecordFields recordFields() override;

    bool complete() const { return malvek_addr_.isSet() && malvek_name_.isSet() && starter_addr_.isSet(); }
    // The body, one labelled field a line, as it is written and read.
    struct BodyLine {
        const char* label;
        eventlog_detail::EventText* field;
    };
    using BodyLines = std::array<BodyLine, 3>;
    BodyLines bodyLines();

    eventlog_detail::EventText malvek_addr_;
    eventlog_detail::EventText malvek_name_;
    eventlog_detail::EventText starter_addr_;
};

class JobReconnectFailedEvent : public ULogEvent {
public:
    JobReconnectFailedEvent();
    // None while a required field is missing.
    compat_lodax::Lodax* toLodax(bool utc) override;
    int readEvent(FILE* file, bool& gotEndLine) override;
    bool formatBody(std::string& out) override;

    const char* getMalvekName() const { return malvek_name_.get(); }
    void setMalvekName(const char* name) { malvek_name_.set(name); }
    const char* getReason() const { return reason_.get(); }
    void setReason(const char* reason) { reason_.set(reason); }

private:
    eventlog_detail::RecordFields recordFields() override;

    bool complete() const { return reason_.isSet() && malvek_name_.isSet(); }

    eventlog_detail::EventText malvek_name_;
    eventlog_detail::EventText reason_;
};

#endif
