// The header event of a rotated job event log: a generic event (number 8)
// whose one line names the log's identifier, the file's sequence number and
// creation time, and where the file starts in the whole log.  UserLogHeader
// formats that line for the writer and parses it; ReadUserLogHeader reads
// it as the first event of a file.
//
// Invariants: the line is at most 1023 characters and padded with blanks to
// 256 when shorter, so a header with larger numbers can be written over it
// in place; numbers are printed and scanned in the "C" locale.
#ifndef VARKEL_UTILS_EVENTLOG_USER_LOG_HEADER_H
#define VARKEL_UTILS_EVENTLOG_USER_LOG_HEADER_H

#include <cstdint>
#include <string>

class GenericEvent;
class ReadUserLog;
class ULogEvent;
class WriteUserLog;

class UserLogHeader {
public:
    UserLogHeader() = default;

    // 0 when the event was a header and parsed; 1 when it is not a header
    // or its line does not parse; 4 when event 8 is not a GenericEvent.
    int ExtractEvent(const ULogEvent* event);
    // Fills the event's info with the header line.
    bool formatHeaderEvent(GenericEvent& event) const;

    // "invalid", or the fields as one line.
    void sprint(std::string& out) const;
    // Logs "<label> header: <description>" when the level is enabled.
    void dprint(int level, const char* label) const;

    bool IsValid() const { return valid_; }
    const std::string& getId() const { return id_; }
    void setId(const std::string& id) { id_ = id; }
    int getSequence() const { return sequence_; }
    void setSequence(int seq) { sequence_ = seq; }
    int64_t getCtime() const { return ctime_; }
    void setCtime(int64_t ctime) { ctime_ = ctime; }
    int64_t getSize() const { return size_; }
    void setSize(int64_t size) { size_ = size; }
    int64_t getNumEvents() const { return num_events_; }
    void setNumEvents(int64_t num) { num_events_ = num; }
    int64_t getFileOffset() const { return file_offset_; }
    void setFileOffset(int64_t offset) { file_offset_ = offset; }
    int64_t getEventOffset() const { return event_offset_; }
    void setEventOffset(int64_t offset) { event_offset_ = offset; }
    int getMaxRotation() const { return max_rotation_; }
    void setMaxRotation(int max) { max_rotation_ = max; }
    const std::string& getCreatorName() const { return creator_name_; }
    void setCreatorName(const std::string& name) { creator_name_ = name; }

private:
    std::string id_;
    int sequence_ = 0;
    int64_t ctime_ = 0;
    int64_t size_ = 0;
    int64_t num_events_ = 0;
    int64_t file_offset_ = 0;
    int64_t event_offset_ = 0;
    int max_rotation_ = -1;
    std::string creator_name_;
    bool valid_ = false;
};

class ReadUserLogHeader : public UserLogHeader {
public:
    // Reads the next event with the reader and parses it as the header: a
    // ULogReadOutcome (1 when the event is not a header).
    int Read(ReadUserLog& reader);
    // Reads the header at the start of the file open on fd, whatever name
    // the file has by now; the descriptor's offset is left where it was.
    int Read(int fd);
};

// Writes the header as the first event of a global log file.
class UserLogHeaderWriter : public UserLogHeader {
public:
    UserLogHeaderWriter() = default;
    explicit UserLogHeaderWriter(const UserLogHeader& header) : UserLogHeader(header) {}
    // At offset 0 of the descriptor (the writer's global log when it is
    // negative), in the writer's global format.  A creation time of 0
    // becomes now.
    bool write(WriteUserLog& writer, int fd = -1);
};

#endif
