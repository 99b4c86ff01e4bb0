// An event's record form as a list of fields: each field names its record
// attribute once, says how the member is written and read, and points at
// the member, so ULogEvent::toLodax and ULogEvent::initFromLodax both
// follow the one list and cannot disagree on a name, a type or an order.
//
// Invariants: a list is made on each use by the event it points into and
// never outlives that call.  Attributes go into the record in list order,
// after the header's.  A field is read back only as the type it is written
// as; a field the record lacks keeps its member unless it has a fallback.
#ifndef VARKEL_UTILS_EVENTLOG_RECORD_FIELDS_H
#define VARKEL_UTILS_EVENTLOG_RECORD_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

struct ResourceUsage;

namespace compat_lodax {
class Lodax;
}

namespace eventlog_detail {

class EventText;

// When a field's attribute goes into the record.
enum class Written {
    kAlways,
    kWhenSet,          // a text that is not none (an empty one too)
    kWhenNotEmpty,     // a text that is neither none nor empty
    kWhenNotNegative,  // a number of 0 or more
};

class RecordField {
public:
    static RecordField text(const char* attribute, EventText& member, Written when = Written::kWhenNotEmpty);
    // A fixed character field of size bytes (the NUL included).
    static RecordField chars(const char* attribute, char* member, size_t size, Written when);
    static RecordField number(const char* attribute, int32_t& member, Written when = Written::kAlways);
    static RecordField number(const char* attribute, int64_t& member, Written when = Written::kAlways);
    static RecordField real(const char* attribute, float& member);
    // Written as a boolean; read from a boolean or an integer (non-zero).
    static RecordField flag(const char* attribute, bool& member);
    // Written as the text of usageToText.
    static RecordField usage(const char* attribute, ResourceUsage& member);
    // A text the event derives from other fields: written, never read.
    static RecordField derived(const char* attribute, const char* text);

    // A record without the attribute leaves a number at fallback and a
    // text none.
    RecordField orElse(int64_t fallback) const;
    // Only numbers from low to high are read; others leave the member.
    RecordField within(int64_t low, int64_t high) const;

    const char* attribute() const { return attribute_; }
    // False only when the insert failed.
    bool assign(compat_lodax::Lodax& record) const;
    void lookup(const compat_lodax::Lodax& record) const;

private:
    enum class Kind { kText, kChars, kInt32, kInt64, kReal, kFlag, kUsage, kDerived };

    RecordField(const char* attribute, Kind kind, void* member, Written when);
    bool goesIn() const;
    void lookupNumber(const compat_lodax::Lodax& record) const;
    void lookupText(const compat_lodax::Lodax& record) const;
    void storeNumber(int64_t value) const;

    const char* attribute_;
    Kind kind_;
    void* member_;
    Written when_;
    size_t size_ = 0;
    const char* derived_ = nullptr;
    bool has_fallback_ = false;
    int64_t fallback_ = 0;
    int64_t low_ = INT64_MIN;
    int64_t high_ = INT64_MAX;
};

// The fields of one event in record order.
class RecordFields {
public:
    RecordFields() = default;
    RecordFields(std::initializer_list<RecordField> fields) : fields_(fields) {}

    // The same fields, but an insert that fails leaves the attribute out
    // and the rest of the record still goes in.
    static RecordFields leavingOutFailures(std::initializer_list<RecordField> fields);

    // This list, then the given fields.
    RecordFields& add(std::initializer_list<RecordField> fields);

    const std::vector<RecordField>& fields() const { return fields_; }
    // False when an insert failed (and failures are not left out).
    bool assignAll(compat_lodax::Lodax& record) const;
    void lookupAll(const compat_lodax::Lodax& record) const;

private:
    std::vector<RecordField> fields_;
    bool leave_out_failures_ = false;
};

}  // namespace eventlog_detail

#endif
