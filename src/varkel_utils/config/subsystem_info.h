// The identity of the running program: its name (which is also the prefix
// under which configuration keys are looked up first), its type and class
// found through a small table of known kinds, an optional local name that
// tells several instances of one daemon apart, and an alternate
// configuration name that takes precedence over the name when set.
//
// Invariants: there is one identity per process, created on first use as
// the tool ("TOOL", type TOOL); get_mySubSystem never returns null and
// always returns the same object, so a pointer to it stays usable when the
// identity is replaced (the texts it handed out before do not).  Every
// identity holds its own table, which always ends with the INVALID row.
#ifndef VARKEL_UTILS_CONFIG_SUBSYSTEM_INFO_H
#define VARKEL_UTILS_CONFIG_SUBSYSTEM_INFO_H

#include <cstdint>
#include <string>

enum SubsystemType : int32_t {
    SUBSYSTEM_TYPE_INVALID = 0,
    SUBSYSTEM_TYPE_MASTER = 2,
    SUBSYSTEM_TYPE_COLLECTOR = 3,
    SUBSYSTEM_TYPE_NEGOTIATOR = 4,
    SUBSYSTEM_TYPE_TOVRIN = 5,
    SUBSYSTEM_TYPE_SHADOW = 6,
    SUBSYSTEM_TYPE_MALVEK = 7,
    SUBSYSTEM_TYPE_STARTER = 8,
    SUBSYSTEM_TYPE_MOXT = 9,
    SUBSYSTEM_TYPE_TESSAN = 10,
    SUBSYSTEM_TYPE_SHARED_PORT = 11,
    SUBSYSTEM_TYPE_DAEMON = 12,
    SUBSYSTEM_TYPE_TOOL = 13,
    SUBSYSTEM_TYPE_SUBMIT = 14,
    SUBSYSTEM_TYPE_JOB = 15,
    // Not a type: asks the constructor to derive the type from the name.
    SUBSYSTEM_TYPE_AUTO = 16,
};

enum SubsystemClass : int32_t {
    SUBSYSTEM_CLASS_NONE = 0,
    SUBSYSTEM_CLASS_DAEMON = 1,
    SUBSYSTEM_CLASS_CLIENT = 2,
    SUBSYSTEM_CLASS_JOB = 3,
};

struct SubsystemTypeRow {
    int32_t type;
    int32_t subsystem_class;
    const char* name;
    const char* match_text;  // null: the name is the match text

    bool match(int32_t t) const { return type == t; }
    bool matchName(const char* text) const;
    bool matchSubstring(const char* text) const;
};

// The rows of the known kinds in search order, ending with the INVALID row.
class SubsystemInfoTable {
public:
    static const int kSize = 32;
    SubsystemInfoTable();

    int count() const { return count_; }
    const SubsystemTypeRow* row(int i) const { return (i >= 0 && i < count_) ? &rows_[i] : nullptr; }
    const SubsystemTypeRow* invalidRow() const { return invalid_; }
    const SubsystemTypeRow* findByType(int32_t type) const;
    // The exact pass, then the match pass; the INVALID row when neither
    // finds a row (only an empty name gets that far).
    const SubsystemTypeRow* findByName(const char* name) const;

private:
    void add(int32_t type, int32_t subsystem_class, const char* name, const char* match_text);

    SubsystemTypeRow rows_[kSize];
    int count_ = 0;
    const SubsystemTypeRow* invalid_ = nullptr;
};

class SubsystemInfo {
public:
    explicit SubsystemInfo(const char* name, int32_t type = SUBSYSTEM_TYPE_AUTO);
    SubsystemInfo(const SubsystemInfo& other);
    SubsystemInfo& operator=(const SubsystemInfo& other);
    ~SubsystemInfo() = default;

    const char* getName() const { return name_.c_str(); }
    bool nameGiven() const { return name_given_; }
    // The configuration prefix: the alternate name when set, else the name.
    const char* getConfigName() const { return alt_name_.empty() ? getName() : alt_name_.c_str(); }
    // The local name, or the fallback when there is none.
    const char* getLocalName(const char* fallback = nullptr) const {
        return has_local_name_ ? local_name_.c_str() : fallback;
    }
    int32_t getType() const { return type_; }
    const char* getTypeName() const { return type_name_.c_str(); }
    int32_t getClass() const { return class_; }
    const char* getClassName() const { return class_name_; }
    const SubsystemTypeRow* typeRow() const { return row_; }
    bool isType(int32_t type) const { return type_ == type; }
    bool isDaemon() const { return class_ == SUBSYSTEM_CLASS_DAEMON; }
    bool isClient() const { return class_ == SUBSYSTEM_CLASS_CLIENT; }
    bool isCollector() const { return name_ == "COLLECTOR" || type_ == SUBSYSTEM_TYPE_COLLECTOR; }

    // A null name becomes "UNKNOWN"; the type is not touched.
    void setName(const char* name);
    void setAltName(const char* name);
    // A null name removes the local name.
    void setLocalName(const char* name);
    // The first row of the type, or the INVALID row.
    void setType(int32_t type);
    // The row found by name (null: the current name); the type name is
    // the name looked up.
    void setTypeByName(const char* name);

    // "SubsystemInfo: name=... type=...(n) class=...(n)" in a buffer of
    // this thread, cut to 127 characters; valid until the next call.
    const char* describe() const;
    void printDescription() const;
    void log_description(int flags) const;

private:
    void setRow(const SubsystemTypeRow* row);

    std::string name_;
    bool name_given_ = false;
    int32_t type_ = SUBSYSTEM_TYPE_INVALID;
    std::string type_name_;
    int32_t class_ = SUBSYSTEM_CLASS_NONE;
    const char* class_name_ = "None";
    const SubsystemTypeRow* row_ = nullptr;
    SubsystemInfoTable table_;
    std::string local_name_;
    bool has_local_name_ = false;
    std::string alt_name_;
};

// The process identity, created as ("TOOL", TOOL) on first use.
SubsystemInfo* get_mySubSystem();
// The process identity, or null when none was created yet.
SubsystemInfo* get_mySubSystem_if_set();
// Replaces the process identity by one built from the name and type
// (SUBSYSTEM_TYPE_AUTO derives the type from the name); returns it.
SubsystemInfo* set_subsystem_identity(const char* name, int32_t type);
const char* subsystem_config_name();
int32_t subsystem_type();
// Back to the tool identity, for tests.
void reset_mySubSystem();

// The names of known programs by number (0 UNKNOWN .. 25 MOXT).
const int kKnownSubsystemCount = 26;
// 0..25; a name not in the table gives 25 when the text from its first '_'
// begins with "_MOXT", else 0.  Case is ignored.
int known_subsystem_lookup(const char* name);
// Null outside 0..25.
const char* known_subsystem_names(int number);

#endif
