// Writing and reading the fields of an event's record form.
//
// Invariants: a field's member pointer has the type its kind names (the
// factories are the only way to make a field); each kind is written and
// read with the one pair of record calls below, so what goes in is what
// comes back.
#include "varkel_utils/eventlog/internal/record_fields.h"

#include <cstdlib>
#include <string>

#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/internal/resource_usage.h"
#include "varkel_utils/record/compat_lodax.h"

using compat_lodax::Lodax;

namespace eventlog_detail {

namespace {

// usageToText hands back a malloc'd buffer that this function owns, so it goes back through free,
// and not before AssignValue has read it.
bool assign_usage(Lodax& record, const char* name, const ResourceUsage& usage) {
    char* text = usageToText(usage);
    bool stored = record.AssignValue(name, text);
    free(text);
    return stored;
}

// A missing attribute leaves usage as it was. So does text that does not parse, because
// usageFromText stores both times or neither.
void lookup_usage(const Lodax& record, const char* name, ResourceUsage& usage) {
    std::string text;
    if (record.LookupString(name, text)) usageFromText(text.c_str(), usage);
}

}  // namespace

// The field keeps a bare pointer to the event's member and owns nothing, so the event must outlive
// the field. Once the type is erased to void*, kind_ alone says how to cast it back.
RecordField::RecordField(const char* attribute, Kind kind, void* member, Written when)
    : attribute_(attribute), kind_(kind), member_(member), when_(when) {}

RecordField RecordField::text(const char* attribute, EventText& member, Written when) {
    return RecordField(attribute, Kind::kText, &member, when);
}

// The array decays to char*, so its size has to travel separately. lookup passes it on as the
// limit for LookupString, while assign relies on the text's ending zero.
RecordField RecordField::chars(const char* attribute, char* member, size_t size, Written when) {
    RecordField field(attribute, Kind::kChars, member, when);
    field.size_ = size;
    return field;
}

// The two number overloads pick the kind from the member's own type, which is what lets
// storeNumber write exactly the member's width.
RecordField RecordField::number(const char* attribute, int32_t& member, Written when) {
    return RecordField(attribute, Kind::kInt32, &member, when);
}

RecordField RecordField::number(const char* attribute, int64_t& member, Written when) {
    return RecordField(attribute, Kind::kInt64, &member, when);
}

// The member is a float, but assign widens it to double for the record call.
RecordField RecordField::real(const char* attribute, float& member) {
    return RecordField(attribute, Kind::kReal, &member, Written::kAlways);
}

RecordField RecordField::flag(const char* attribute, bool& member) {
    return RecordField(attribute, Kind::kFlag, &member, Written::kAlways);
}

RecordField RecordField::usage(const char* attribute, ResourceUsage& member) {
    return RecordField(attribute, Kind::kUsage, &member, Written::kAlways);
}

// There is no member behind a derived field, so it must stay kAlways: the other conditions in
// goesIn would read through the null pointer. lookup skips the field, which makes it write-only.
RecordField RecordField::derived(const char* attribute, const char* text) {
    RecordField field(attribute, Kind::kDerived, nullptr, Written::kAlways);
    field.derived_ = text;
    return field;
}

// Works on a copy, so calls can be chained on a factory's result, as in number("NextRow",
// nextRow).orElse(0). For a text field the number itself is not used; the flag just makes
// lookupText clear the member first.
RecordField RecordField::orElse(int64_t fallback) const {
    RecordField field = *this;
    field.has_fallback_ = true;
    field.fallback_ = fallback;
    return field;
}

// Both ends are included. The range is tested when a number is read from a record; assign does not
// look at it, and a fallback is stored without the test.
RecordField RecordField::within(int64_t low, int64_t high) const {
    RecordField field = *this;
    field.low_ = low;
    field.high_ = high;
    return field;
}

// The condition and the kind must suit each other, because the casts here trust that pairing.
// kWhenSet reads the member as an EventText whatever the kind is.
bool RecordField::goesIn() const {
    switch (when_) {
        case Written::kAlways: return true;
        case Written::kWhenSet: return static_cast<const EventText*>(member_)->isSet();
        case Written::kWhenNotEmpty:
            // A character array has no set or unset state, so a zero in its first byte stands for
            // empty.
            if (kind_ == Kind::kChars) return static_cast<const char*>(member_)[0] != '\0';
            return !static_cast<const EventText*>(member_)->isEmpty();
        case Written::kWhenNotNegative:
            // Any kind other than kInt64 is read as 32 bits here, so this condition belongs on
            // number fields.
            if (kind_ == Kind::kInt64) return *static_cast<const int64_t*>(member_) >= 0;
            return *static_cast<const int32_t*>(member_) >= 0;
    }
    return true;
}

// A field left out by its condition counts as success. Otherwise one unset optional text would
// make assignAll stop and report failure.
bool RecordField::assign(Lodax& record) const {
    if (!goesIn()) return true;
    switch (kind_) {
        case Kind::kText: return record.AssignValue(attribute_, static_cast<const EventText*>(member_)->get());
        case Kind::kChars: return record.AssignValue(attribute_, static_cast<const char*>(member_));
        case Kind::kInt32: return record.AssignValue(attribute_, *static_cast<const int32_t*>(member_));
        case Kind::kInt64:
            // int64_t is plain long on some platforms; the cast names the long long overload so
            // that the choice is not ambiguous.
            return record.AssignValue(attribute_, static_cast<long long>(*static_cast<const int64_t*>(member_)));
        case Kind::kReal:
            return record.AssignValue(attribute_, static_cast<double>(*static_cast<const float*>(member_)));
        case Kind::kFlag: return record.AssignValue(attribute_, *static_cast<const bool*>(member_));
        case Kind::kUsage: return assign_usage(record, attribute_, *static_cast<const ResourceUsage*>(member_));
        case Kind::kDerived: return record.AssignValue(attribute_, derived_);
    }
    // Reached just for a kind with no case above, which is then reported as a failure.
    return false;
}

// The method can be const because it changes what member_ points to and not the field itself. A
// value for a 32-bit member is narrowed without a check, so a fallback given to orElse must fit
// the member.
void RecordField::storeNumber(int64_t value) const {
    if (kind_ == Kind::kInt64) {
        *static_cast<int64_t*>(member_) = value;
    } else {
        *static_cast<int32_t*>(member_) = static_cast<int32_t>(value);
    }
}

// Looks the number up in the member's own width, then settles between the record's value, the
// fallback and leaving the member alone.
void RecordField::lookupNumber(const Lodax& record) const {
    long long value = 0;
    bool found = false;
    if (kind_ == Kind::kInt64) {
        found = record.LookupIntValue(attribute_, value);
    } else {
        // A 32-bit member goes through the int overload, so the record call itself deals in that
        // width and the later cast in storeNumber loses nothing.
        int narrow = 0;
        found = record.LookupIntValue(attribute_, narrow);
        value = narrow;
    }
    // With within(0, 10), a record value of 7 is stored, but 12 leaves the member as it was. The
    // fallback does not step in for 12 either, since the attribute was found.
    if (found && value >= low_ && value <= high_) storeNumber(value);
    if (!found && has_fallback_) storeNumber(fallback_);
}

// With orElse the text is emptied before the lookup, so a value from an earlier read cannot pass
// for one from this record. Without it the member goes into the lookup with its old value.
void RecordField::lookupText(const Lodax& record) const {
    auto* text = static_cast<EventText*>(member_);
    if (has_fallback_) text->clear();
    lookup_event_text(record, attribute_, *text);
}

// Reports nothing to the caller: a missing or unusable attribute shows only in what the member
// holds afterwards.
void RecordField::lookup(const Lodax& record) const {
    switch (kind_) {
        case Kind::kText: lookupText(record); return;
        case Kind::kChars:
            record.LookupString(attribute_, static_cast<char*>(member_), static_cast<int>(size_));
            return;
        case Kind::kInt32:
        case Kind::kInt64: lookupNumber(record); return;
        case Kind::kReal: record.LookupRealValue(attribute_, *static_cast<float*>(member_)); return;
        case Kind::kFlag: lookup_flag(record, attribute_, *static_cast<bool*>(member_)); return;
        case Kind::kUsage: lookup_usage(record, attribute_, *static_cast<ResourceUsage*>(member_)); return;
        // Derived text is worked out from other data when writing, so there is no member to fill.
        case Kind::kDerived: return;
    }
}

// Builds a list whose assignAll goes on past a field the record refuses, for events that would
// rather lose one attribute than the whole record.
RecordFields RecordFields::leavingOutFailures(std::initializer_list<RecordField> fields) {
    RecordFields list(fields);
    list.leave_out_failures_ = true;
    return list;
}

// Appends after the fields already there and returns the list for chaining. Fields are written and
// looked up in this order.
RecordFields& RecordFields::add(std::initializer_list<RecordField> fields) {
    fields_.insert(fields_.end(), fields.begin(), fields.end());
    return *this;
}

// On a false return, the fields before the failing one are already in the record; nothing is
// rolled back.
bool RecordFields::assignAll(Lodax& record) const {
    for (const RecordField& field : fields_) {
        // assign stands first in the test so that it runs even when failures are left out;
        // swapping the operands would skip the write.
        if (!field.assign(record) && !leave_out_failures_) return false;
    }
    return true;
}

void RecordFields::lookupAll(const Lodax& record) const {
    for (const RecordField& field : fields_) field.lookup(record);
}

}  // namespace eventlog_detail
