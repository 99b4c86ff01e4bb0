// lodax::Value, the result of every evaluation and the payload of every
// literal: a type code, an 8-byte payload and a number factor.
//
// Invariants: only ABSOLUTE TIME, STRING and SHARED LIST own storage (a heap
// time record, a counted text, a holder of one shared-list reference); LIST
// and a plain RECORD only refer to nodes that live elsewhere.  A RECORD
// built during evaluation (split times, the result of an evaluated text) is
// held through a shared owner instead, so it lives exactly as long as the
// last value that refers to it.  A string's text never changes once made:
// copies share it through an atomic count (a literal's value is read by
// every evaluation, on any thread, without a copy of its text), and setting
// a new text makes a new one.  A cleared value is
// UNDEFINED with a zero payload and factor 0, so no reader can reach freed
// storage through a stale type code.  A value belongs to one thread at a
// time.
#ifndef LODAX_VALUE_H
#define LODAX_VALUE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>

namespace lodax {

class Lodax;
class ExprList;
class ExprTree;

// An absolute time: the instant in UTC and the zone it was written in.
struct AbsTime {
    long long secs;  // since 1970-01-01T00:00:00 UTC
    int offset;      // seconds east of UTC
};

class Value {
public:
    enum ValueType {
        NULL_VALUE = 0,
        ERROR_VALUE = 1,
        UNDEFINED_VALUE = 2,
        BOOLEAN_VALUE = 4,
        INTEGER_VALUE = 8,
        REAL_VALUE = 16,
        RELATIVE_TIME_VALUE = 32,
        ABSOLUTE_TIME_VALUE = 64,
        STRING_VALUE = 128,
        LODAX_VALUE = 256,
        LIST_VALUE = 512,
        SHARED_LIST_VALUE = 1024,
    };
    // The types whose payload the value owns.
    static const int OWNING_TYPES = ABSOLUTE_TIME_VALUE | STRING_VALUE | SHARED_LIST_VALUE;

    enum NumberFactor { NO_FACTOR = 0, B_FACTOR, K_FACTOR, M_FACTOR, G_FACTOR, T_FACTOR };
    static const double kScaleFactor[6];

    // Every node evaluated makes and drops a few values: these stay inline,
    // and only an owned payload leaves the inline path.
    Value() : type_(UNDEFINED_VALUE), factor_(0) { payload_.integer = 0; }
    Value(const Value& other);
    Value& operator=(const Value& other);
    // A moved-from value is UNDEFINED; its payload (string, time, shared
    // list, owned record) changes hands without a copy.
    Value(Value&& other) noexcept : payload_(other.payload_), type_(other.type_), factor_(other.factor_) {
        other.payload_.integer = 0;
        other.factor_ = 0;
        other.type_ = UNDEFINED_VALUE;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            Clear();
            payload_ = other.payload_;
            type_ = other.type_;
            factor_ = other.factor_;
            other.payload_.integer = 0;
            other.factor_ = 0;
            other.type_ = UNDEFINED_VALUE;
        }
        return *this;
    }
    ~Value() { Clear(); }

    // A value that owns nothing (true, false, UNDEFINED, ERROR) made by the
    // compiler, so that one at namespace scope exists before any static
    // initialiser runs: the compiled forms point their registers at such
    // constants instead of setting values of their own.
    struct ConstantTag {};
    constexpr Value(ConstantTag, ValueType type, bool b) : payload_{b}, type_(type), factor_(0) {}

    // Inline for the scalars that every literal of a requirement copies into
    // the caller's value, over a value that owns nothing.
    void AssignFrom(const Value& other) {
        const int scalars = BOOLEAN_VALUE | INTEGER_VALUE | REAL_VALUE | RELATIVE_TIME_VALUE;
        if ((other.type_ & scalars) != 0 && this != &other && (type_ & OWNING_TYPES) == 0 &&
            factor_ != kOwnedRecordMark) {
            payload_.integer = 0;
            if (other.type_ == BOOLEAN_VALUE) {
                payload_.boolean = other.payload_.boolean;
            } else {
                payload_ = other.payload_;
            }
            type_ = other.type_;
            factor_ = other.factor_;
            return;
        }
        AssignFromAny(other);
    }
    // Values are cleared around every node evaluated: only an owned payload
    // leaves the inline path.
    void Clear() {
        if ((type_ & OWNING_TYPES) != 0 || factor_ == kOwnedRecordMark) ReleasePayload();
        payload_.integer = 0;
        factor_ = 0;
        // A stale STRING code over a null payload would be written through by
        // the next SetText; a cleared value is UNDEFINED instead.
        type_ = UNDEFINED_VALUE;
    }

    // The setters every operator ends in stay inline, as Clear does.
    void SetError() {
        Clear();
        type_ = ERROR_VALUE;
    }
    void SetUndefined() { Clear(); }
    void SetBool(bool b) {
        Clear();
        type_ = BOOLEAN_VALUE;
        payload_.boolean = b;
    }
    void SetInt(long long i) {
        Clear();
        type_ = INTEGER_VALUE;
        payload_.integer = i;
    }
    void SetReal(double r);
    void SetRelTime(double secs);
    void SetRelTime(long long secs);
    void SetAbsTime(const AbsTime& t);
    void SetText(const std::string& s);
    void SetText(const char* s);
    void SetText(const char* s, size_t len);
    void SetRecord(Lodax* record) {
        Clear();
        type_ = LODAX_VALUE;
        payload_.record = record;
    }
    // A RECORD that keeps its record alive: copies share the owner.
    void SetOwnedRecord(const std::shared_ptr<Lodax>& record);
    void SetList(ExprList* list);
    void SetSharedList(const std::shared_ptr<ExprList>& list);

    ValueType GetType() const { return type_; }
    int GetFactor() const { return type_ == LODAX_VALUE ? 0 : factor_; }
    // Only literals carry a factor; see Literal::CreateFromValue.
    void SetFactor(int factor) {
        if (type_ != LODAX_VALUE) factor_ = factor;
    }

    bool IsErrorValue() const { return type_ == ERROR_VALUE; }
    bool IsUndefinedValue() const { return type_ == UNDEFINED_VALUE; }
    bool IsExceptional() const { return type_ == ERROR_VALUE || type_ == UNDEFINED_VALUE; }

    // Typed readers: true and the payload when the type matches, else false.
    bool IsBooleanValue(bool& b) const {
        if (type_ != BOOLEAN_VALUE) return false;
        b = payload_.boolean;
        return true;
    }
    bool IsBooleanValue() const { return type_ == BOOLEAN_VALUE; }
    bool IsIntegerValue(long long& i) const {
        if (type_ != INTEGER_VALUE) return false;
        i = payload_.integer;
        return true;
    }
    bool IsIntegerValue(int& i) const;   // low 32 bits
    bool IsIntegerValue(long& i) const;  // low 32 bits, as on the 32-bit-long platform
    bool IsIntegerValue() const { return type_ == INTEGER_VALUE; }
    bool IsRealValue(double& r) const;
    bool IsRealValue() const { return type_ == REAL_VALUE; }
    bool IsRelTimeValue(double& secs) const;
    bool IsAbsTimeValue(AbsTime& t) const;
    bool IsStringValue(std::string& s) const;
    // Inline: every comparison of two texts reads both.
    bool IsStringValue(const char*& s) const {
        if (type_ != STRING_VALUE) return false;
        s = reinterpret_cast<const char*>(payload_.text) + kTextBytesAt;
        return true;
    }
    bool IsStringValue() const { return type_ == STRING_VALUE; }
    // Two STRING values' texts compared as ascii_stricmp compares them (up
    // to the first NUL, ignoring ASCII case): <0, 0 or >0.  Eight bytes at a
    // time: a text's block is padded with NULs to a whole word past its end.
    static int CompareTextsNoCase(const Value& left, const Value& right);
    // Asks the caches for a text's bytes, which lie apart from the value;
    // does nothing for other values.  Reads nothing but the value itself.
    void PrefetchText() const {
        if (type_ == STRING_VALUE) {
            __builtin_prefetch(reinterpret_cast<const char*>(payload_.text) + kTextBytesAt);
        }
    }
    bool IsRecordValue(Lodax*& record) const;
    // The owner of a RECORD made with SetOwnedRecord; false for other values.
    bool RecordOwner(std::shared_ptr<Lodax>& owner) const;
    // A RECORD or LIST that refers into the tree `owner` keeps alive becomes
    // one that keeps `owner` alive itself; other values are left alone.
    void Anchor(const std::shared_ptr<ExprTree>& owner);
    bool IsListValue(ExprList*& list) const;
    bool IsSharedListValue(std::shared_ptr<ExprList>& list) const;

    // Readings that convert, used by the operators and built-in functions.
    bool IsBooleanEquivalent(bool& b) const {
        if (type_ != BOOLEAN_VALUE) return IsBooleanEquivalentOtherType(b);
        b = payload_.boolean;
        return true;
    }
    bool IsNumeric(double& r) const;
    bool IsNumeric(long long& i) const;
    bool IsNumeric(int& i) const;
    bool IsNumeric(long& i) const;
    // A LIST is deep-copied once and this value becomes a SHARED LIST of the
    // copy, so later readers share it.
    bool HoldsSharedList(std::shared_ptr<ExprList>& list);

    void ApplyFactor();
    bool EquivalentTo(const Value& other) const;

private:
    bool IsBooleanEquivalentOtherType(bool& b) const;
    struct SharedText;
    // Where a SharedText's bytes begin: after its count and its length.
    static const size_t kTextBytesAt = 2 * sizeof(size_t);
    union Payload {
        bool boolean;
        long long integer;
        double real;
        AbsTime* abs_time;
        SharedText* text;
        Lodax* record;
        ExprList* list;
        std::shared_ptr<ExprList>* shared_list;
        std::shared_ptr<Lodax>* owned_record;
    };
    void AssignFromAny(const Value& other);
    // factor_ of a RECORD whose payload is owned_record (records carry no
    // number factor, so the field is free to say so).
    static const int kOwnedRecordMark = -1;
    bool HoldsOwnedRecord() const { return type_ == LODAX_VALUE && factor_ == kOwnedRecordMark; }
    void ReleasePayload();
    void AdoptText(SharedText* text);

    Payload payload_;
    ValueType type_;
    int factor_;
};

namespace text_words {

const uint64_t kOnes = 0x0101010101010101ULL;
const uint64_t kHigh = 0x8080808080808080ULL;

// The word with its ASCII capitals made small: each byte below 0x80 and
// from 'A' to 'Z' gains 0x20.  No byte's sum carries into the next.
inline uint64_t FoldCase(uint64_t word) {
    const uint64_t low7 = word & ~kHigh;
    const uint64_t from_a = low7 + (0x80 - 'A') * kOnes;
    const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t capital = from_a & ~past_z & ~word & kHigh;
    return word | (capital >> 2);
}

// The high bit of each NUL byte; exact up to and at the first one.
inline uint64_t NulBytes(uint64_t word) { return (word - kOnes) & ~word & kHigh; }

}  // namespace text_words

inline int Value::CompareTextsNoCase(const Value& left, const Value& right) {
    const char* a = reinterpret_cast<const char*>(left.payload_.text) + kTextBytesAt;
    const char* b = reinterpret_cast<const char*>(right.payload_.text) + kTextBytesAt;
    // Word k of either text is read only when words 0 to k-1 of both held
    // the same letters and no NUL: both blocks reach past word k then.
    for (;; a += 8, b += 8) {
        uint64_t x = 0, y = 0;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        // Texts mostly agree in case too: equal words need no folding.
        if (x == y) {
            if (text_words::NulBytes(x) != 0) return 0;
            continue;
        }
        x = text_words::FoldCase(x);
        y = text_words::FoldCase(y);
        const uint64_t differ = x ^ y;
        const uint64_t ends = text_words::NulBytes(x);
        if ((differ | ends) == 0) continue;
        // The first byte that differs decides, unless the left text ended
        // before it (a NUL where both agree ends both).
        const int first_differ = differ ? __builtin_ctzll(differ) / 8 : 8;
        const int first_end = ends ? __builtin_ctzll(ends) / 8 : 8;
        if (first_end < first_differ) return 0;
        return static_cast<int>((x >> 8 * first_differ) & 0xff) - static_cast<int>((y >> 8 * first_differ) & 0xff);
    }
}

std::ostream& operator<<(std::ostream& os, const Value& value);

bool ConvertToInteger(Value source, Value& result);
bool ConvertToReal(Value source, Value& result);
bool ConvertToText(Value source, Value& result);

// The whole seconds of a relative time as the 32-bit count that the
// conversions and the time arithmetic use: truncated toward zero,
// saturating where it does not fit, NaN as 0.
int32_t RelTimeWholeSeconds(double seconds);

}  // namespace lodax

#endif
