// The process-wide program identity (see subsystem_info.h).
//
// The identity object lives at one address for the life of the process:
// replacing it assigns a new value in place under a lock, so the pointer
// callers keep stays valid.  Its first creation also hands the identity to
// the debug log through the configuration's settings table.
#include "varkel_utils/config/subsystem_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// Indexed by SubsystemClass, so the order must follow the enum values 0 to 3.
const char* const kClassNames[] = {"None", "DAEMON", "CLIENT", "JOB"};
const int kClassCount = 4;

// Whether `needle` occurs in `haystack`, ignoring ASCII case.  The empty
// needle occurs in every text.
bool contains_nocase(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    // The comparison comes before the end test, so the empty needle matches even an empty
    // haystack.
    for (const char* p = haystack;; ++p) {
        if (ascii_strnicmp(p, needle, n) == 0) return true;
        if (*p == '\0') return false;
    }
}

}  // namespace

bool SubsystemTypeRow::matchName(const char* text) const { return text && ascii_stricmp(name, text) == 0; }

// The row's text is sought inside the given name, not the other way round: the COLLECTOR row
// matches "collector_2".
bool SubsystemTypeRow::matchSubstring(const char* text) const {
    if (!text) return false;
    const char* needle = match_text ? match_text : name;
    // A row is found only for a non-empty name, so the empty match text of
    // the catch-all row does not turn an empty name into a daemon.
    if (*text == '\0') return false;
    return contains_nocase(text, needle);
}

// The order of the rows decides the match pass, which takes the first hit: "TOOL_SUBMIT" becomes
// TOOL. DAEMON, with its empty match text, accepts each non-empty name and so must follow the
// specific kinds. INVALID comes last because the searches stop there.
SubsystemInfoTable::SubsystemInfoTable() {
    add(SUBSYSTEM_TYPE_MASTER, SUBSYSTEM_CLASS_DAEMON, "MASTER", nullptr);
    add(SUBSYSTEM_TYPE_COLLECTOR, SUBSYSTEM_CLASS_DAEMON, "COLLECTOR", nullptr);
    add(SUBSYSTEM_TYPE_NEGOTIATOR, SUBSYSTEM_CLASS_DAEMON, "NEGOTIATOR", nullptr);
    add(SUBSYSTEM_TYPE_TOVRIN, SUBSYSTEM_CLASS_DAEMON, "TOVRIN", nullptr);
    add(SUBSYSTEM_TYPE_SHADOW, SUBSYSTEM_CLASS_DAEMON, "SHADOW", nullptr);
    add(SUBSYSTEM_TYPE_MALVEK, SUBSYSTEM_CLASS_DAEMON, "MALVEK", nullptr);
    add(SUBSYSTEM_TYPE_STARTER, SUBSYSTEM_CLASS_DAEMON, "STARTER", nullptr);
    add(SUBSYSTEM_TYPE_MOXT, SUBSYSTEM_CLASS_DAEMON, "MOXT", nullptr);
    add(SUBSYSTEM_TYPE_TESSAN, SUBSYSTEM_CLASS_DAEMON, "TESSAN", nullptr);
    add(SUBSYSTEM_TYPE_SHARED_PORT, SUBSYSTEM_CLASS_DAEMON, "SHARED_PORT", nullptr);
    add(SUBSYSTEM_TYPE_TOOL, SUBSYSTEM_CLASS_CLIENT, "TOOL", nullptr);
    add(SUBSYSTEM_TYPE_SUBMIT, SUBSYSTEM_CLASS_CLIENT, "SUBMIT", nullptr);
    add(SUBSYSTEM_TYPE_JOB, SUBSYSTEM_CLASS_JOB, "JOB", nullptr);
    add(SUBSYSTEM_TYPE_DAEMON, SUBSYSTEM_CLASS_DAEMON, "DAEMON", "");
    add(SUBSYSTEM_TYPE_INVALID, SUBSYSTEM_CLASS_NONE, "INVALID", nullptr);
    VARKEL_ASSERT_AS(invalid_ != nullptr, "m_Invalid != 0");
    VARKEL_ASSERT_AS(invalid_->match(SUBSYSTEM_TYPE_INVALID), "m_Invalid->match(SUBSYSTEM_TYPE_INVALID)");
}

void SubsystemInfoTable::add(int32_t type, int32_t subsystem_class, const char* name, const char* match_text) {
    VARKEL_ASSERT_AS(count_ < kSize - 1, "m_Count < m_Size");
    rows_[count_] = SubsystemTypeRow{type, subsystem_class, name, match_text};
    if (type == SUBSYSTEM_TYPE_INVALID) invalid_ = &rows_[count_];
    ++count_;
}

// A type without a row, such as 1 or SUBSYSTEM_TYPE_AUTO, gives the INVALID row.
const SubsystemTypeRow* SubsystemInfoTable::findByType(int32_t type) const {
    for (int i = 0; i < count_; ++i) {
        if (rows_[i].match(type)) return &rows_[i];
        if (rows_[i].type == SUBSYSTEM_TYPE_INVALID) break;
    }
    return invalid_;
}

// An exact name wins over a contained one, wherever its row stands. "my_starter" is found in the
// second pass as STARTER, "JOB_ROUTER" as JOB, and "GRIDMANAGER" falls through to DAEMON. Both
// passes stop before the INVALID row, so even the text "INVALID" yields DAEMON; null and empty
// names yield INVALID.
const SubsystemTypeRow* SubsystemInfoTable::findByName(const char* name) const {
    for (int i = 0; i < count_ && rows_[i].type != SUBSYSTEM_TYPE_INVALID; ++i) {
        if (rows_[i].matchName(name)) return &rows_[i];
    }
    for (int i = 0; i < count_ && rows_[i].type != SUBSYSTEM_TYPE_INVALID; ++i) {
        if (rows_[i].matchSubstring(name)) return &rows_[i];
    }
    return invalid_;
}

SubsystemInfo::SubsystemInfo(const char* name, int32_t type) {
    setName(name);
    // setName() marks the name as given even for null, so the flag is corrected here, before
    // setTypeByName() reads it. A null name with SUBSYSTEM_TYPE_AUTO therefore ends as name
    // "UNKNOWN" and type DAEMON.
    name_given_ = name != nullptr;
    if (type == SUBSYSTEM_TYPE_AUTO) {
        setTypeByName(name);
    } else {
        setType(type);
    }
}

// The row pointer points into the object's own table, so a copy re-points
// it into the copy's table.
SubsystemInfo::SubsystemInfo(const SubsystemInfo& other) { *this = other; }

SubsystemInfo& SubsystemInfo::operator=(const SubsystemInfo& other) {
    if (this == &other) return *this;
    name_ = other.name_;
    name_given_ = other.name_given_;
    type_ = other.type_;
    type_name_ = other.type_name_;
    class_ = other.class_;
    class_name_ = other.class_name_;
    table_ = other.table_;
    row_ = nullptr;
    for (int i = 0; i < table_.count(); ++i) {
        // The pointer's position in the other table selects the same position in this one.
        if (other.row_ == other.table_.row(i)) row_ = table_.row(i);
    }
    local_name_ = other.local_name_;
    has_local_name_ = other.has_local_name_;
    alt_name_ = other.alt_name_;
    note_config_change();  // the names choose the prefixed entries lookups see
    return *this;
}

void SubsystemInfo::setName(const char* name) {
    name_ = name ? name : "UNKNOWN";
    name_given_ = true;
    note_config_change();
}

// The flag keeps an empty local name apart from none: after setLocalName("") getLocalName()
// returns "" and not the fallback.
void SubsystemInfo::setLocalName(const char* name) {
    has_local_name_ = name != nullptr;
    local_name_ = name ? name : "";
    note_config_change();
}

// Sets type, class and class name together so they agree. The row must not be null. The type name
// is left to the callers, which choose it differently.
void SubsystemInfo::setRow(const SubsystemTypeRow* row) {
    row_ = row;
    type_ = row->type;
    class_ = row->subsystem_class;
    // The class indexes kClassNames below, so it is checked first.
    VARKEL_ASSERT_AS(class_ >= 0 && class_ < kClassCount, "( m_Class >= 0 ) && ( m_Class <= _num )");
    class_name_ = kClassNames[class_];
}

void SubsystemInfo::setType(int32_t type) {
    setRow(table_.findByType(type));
    type_name_ = row_->name;
}

// With null, a name that was given is looked up again; otherwise the type is plain DAEMON. The two
// differ in the type name: a given "UNKNOWN" also finds the DAEMON row but keeps "UNKNOWN" as its
// type name.
void SubsystemInfo::setTypeByName(const char* name) {
    if (!name) name = name_given_ ? name_.c_str() : nullptr;
    if (!name) {
        setType(SUBSYSTEM_TYPE_DAEMON);
        return;
    }
    std::string given = name;  // name may point into name_
    setRow(table_.findByName(given.c_str()));
    // The type name is the text looked up, not the row's: "my_starter" has type STARTER and type
    // name "my_starter", while describe() prints the row's name.
    type_name_ = given;
}

// Null and empty both remove the alternate name, and getConfigName() falls back to the name.
void SubsystemInfo::setAltName(const char* name) {
    alt_name_ = name ? name : "";
    note_config_change();
}

const char* SubsystemInfo::describe() const {
    // The name has no length limit, so the line is cut to the buffer.
    static thread_local char buffer[128];
    snprintf(buffer, sizeof buffer, "SubsystemInfo: name=%s type=%s(%d) class=%s(%d)", name_.c_str(),
             row_ ? row_->name : "UNKNOWN", static_cast<int>(type_), class_name_, static_cast<int>(class_));
    return buffer;
}

void SubsystemInfo::printDescription() const { printf("%s\n", describe()); }

void SubsystemInfo::log_description(int flags) const { dprintf(flags, "%s\n", describe()); }

namespace {

// Guards identity_created and the replacement of the identity's value. It is not recursive, so no
// function may call another that locks it while holding it.
std::mutex identity_mutex;
bool identity_created = false;

SubsystemInfo& identity() {
    static SubsystemInfo info("TOOL", SUBSYSTEM_TYPE_TOOL);
    // Runs once, after info is constructed. The call must not lead back into identity(), because
    // re-entering the initialisation of a static is undefined.
    static const bool announced = (param_fill_log_settings(), true);
    (void)announced;
    return info;
}

SubsystemInfo& created_identity() {
    // The object is created before the lock is taken, so the log settings are filled without
    // holding the mutex. The flag follows only afterwards, so get_mySubSystem_if_set() still
    // answers null during that first fill.
    SubsystemInfo& info = identity();
    std::lock_guard<std::mutex> lock(identity_mutex);
    identity_created = true;
    return info;
}

// The position is the program's number, and kMoxtNumber must stay the index of "MOXT". These
// numbers are not SubsystemType values: TOOL is 22 here and 13 there.
const char* const kKnownNames[kKnownSubsystemCount] = {
    "UNKNOWN",  "MASTER",  "COLLECTOR",   "NEGOTIATOR",  "TOVRIN", "SHADOW",      "MALVEK",
    "STARTER",  "PEMROD",  "TAPPARD",     "GRIDMANAGER", "HAD",    "REPLICATION", "TRANSFERER",
    "SHUTTREL", "WAKELIN", "SHARED_PORT", "JOB_ROUTER",  "DEFRAG", "GANGLIAD",    "PANDAD",
    "TESSAN",   "TOOL",    "SUBMIT",      "MORVANED",    "MOXT"};
const int kMoxtNumber = 25;

}  // namespace

SubsystemInfo* get_mySubSystem() { return &created_identity(); }

SubsystemInfo* get_mySubSystem_if_set() {
    std::lock_guard<std::mutex> lock(identity_mutex);
    // The flag is set only after identity() has returned once, so this call never creates the
    // object under the lock.
    return identity_created ? &identity() : nullptr;
}

// Building the new value and fetching the object both come before the lock, since
// created_identity() takes the same mutex and would deadlock under it. The assignment calls
// note_config_change() with the lock held, so that function must not ask for the identity.
SubsystemInfo* set_subsystem_identity(const char* name, int32_t type) {
    SubsystemInfo fresh(name, type);
    SubsystemInfo& info = created_identity();
    std::lock_guard<std::mutex> lock(identity_mutex);
    info = fresh;
    return &info;
}

const char* subsystem_config_name() { return get_mySubSystem()->getConfigName(); }

int32_t subsystem_type() { return get_mySubSystem()->getType(); }

// The whole object is assigned, so local and alternate names are dropped too.
void reset_mySubSystem() { set_subsystem_identity("TOOL", SUBSYSTEM_TYPE_TOOL); }

int known_subsystem_lookup(const char* name) {
    if (!name) return 0;
    // Holds the numbers ordered by name, built on the first call. The sort and the search must
    // compare alike, ignoring case, or the binary search misses entries.
    static const std::vector<int> sorted = [] {
        std::vector<int> order;
        for (int i = 0; i < kKnownSubsystemCount; ++i) order.push_back(i);
        std::sort(order.begin(), order.end(),
                  [](int a, int b) { return ascii_stricmp(kKnownNames[a], kKnownNames[b]) < 0; });
        return order;
    }();
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name, [](int number, const char* text) {
        return ascii_stricmp(kKnownNames[number], text) < 0;
    });
    // lower_bound gives the first name not less than the text, which need not be equal.
    if (it != sorted.end() && ascii_stricmp(kKnownNames[*it], name) == 0) return *it;
    // Only the first underscore counts: "x_moxt_2" gives 25, but "a_b_moxt" gives 0 because its
    // text from there is "_b_moxt".
    const char* underscore = strchr(name, '_');
    if (underscore && ascii_strnicmp(underscore, "_MOXT", 5) == 0) return kMoxtNumber;
    return 0;
}

const char* known_subsystem_names(int number) {
    return (number >= 0 && number < kKnownSubsystemCount) ? kKnownNames[number] : nullptr;
}
