// Values: ownership of the heap payloads, the typed readers, the identity
// test and the three conversions.  Every double-to-integer step is range
// checked: a number that does not fit is saturated (readers) or refused with
// ERROR (conversions), never converted with undefined behaviour.
#include "lodax/value.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "lodax/c_locale.h"
#include "lodax/expr_list.h"
#include "lodax/internal/library_utils.h"
#include "lodax/lodax.h"
#include "lodax/node_text.h"
#include "lodax/internal/time_text.h"
#include "platform/ascii_text.h"

namespace lodax {

// An 8-byte payload, then the 32-bit type code and factor.
static_assert(sizeof(Value) == 16, "a value is a payload, a type code and a factor");

// A STRING's text: the number of values sharing it, its length, then its
// bytes and a NUL (readers take it as a C string too), in one allocation.
// Made once and never changed, so any thread may share it.
struct Value::SharedText {
    // Make starts this at one; Share adds a holder, and the Release that finds itself the last
    // frees the whole block.
    std::atomic<size_t> refs;
    size_t size;

    // The bytes follow the header directly, so this holds only for a block made by Make. The
    // assertion in Make ties the offset to the one the value itself uses.
    const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }

    // The caller receives the one count the new text starts with. A null s is accepted when len is
    // 0, since nothing is then copied.
    static SharedText* Make(const char* s, size_t len) {
        static_assert(sizeof(SharedText) == kTextBytesAt, "the value reads the bytes here");
        // Up to 8 bytes of padding and the header are added to len below; without this bound the
        // sum could wrap and the block come out too small.
        if (len > std::numeric_limits<size_t>::max() - sizeof(SharedText) - 8) {
            throw std::length_error("text too long");
        }
        // The NUL and the padding to a whole word, which CompareTextsNoCase
        // reads a word at a time.
        const size_t padded = (len + 8) & ~size_t{7};
        // The padded size is the next multiple of 8 strictly above len, so the NUL has room: 5
        // gives 8, 8 gives 16, and an empty text still gets 8.
        void* block = ::operator new(sizeof(SharedText) + padded);
        SharedText* text = static_cast<SharedText*>(block);
        text->refs.store(1, std::memory_order_relaxed);
        text->size = len;
        char* bytes = reinterpret_cast<char*>(text + 1);
        if (len) std::memcpy(bytes, s, len);
        // Clears from the NUL to the end of the last word: 3 bytes for a length of 5, 8 bytes for
        // a length of 8.
        std::memset(bytes + len, 0, padded - len);
        return text;
    }
    // Relaxed order is enough: the caller already holds a count, so the block cannot go away
    // meanwhile, and the text itself never changes.
    SharedText* Share() {
        refs.fetch_add(1, std::memory_order_relaxed);
        return this;
    }
    // A count of one is this holder's alone, so no other thread can be
    // changing it: the common unshared text is freed without an atomic step.
    void Release() {
        // The acquiring load sees the releasing decrements of former holders, so their reads are
        // over before the block goes. If the load saw more than one, the decrement decides, and
        // exactly one holder gets 1 back from it.
        if (refs.load(std::memory_order_acquire) == 1 || refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ::operator delete(this);
        }
    }
};
static_assert(sizeof(std::atomic<size_t>) == sizeof(size_t), "the count is a plain word");

// Indexed by a value's factor, from 0 (none) to 5; ApplyFactor checks the range first. The steps
// match those of SuffixMultiplier.
const double Value::kScaleFactor[6] = {1.0, 1.0, 1024.0, 1048576.0, 1073741824.0, 1099511627776.0};

namespace {

// Truncates toward zero; false when the result would not fit 64 bits.
bool TruncateToInt64(double d, long long& out) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // upper bound is 2^63, one more than a long long holds, hence the strict comparison.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    out = static_cast<long long>(d);
    return true;
}

// Wraps instead of saturating: 4294967297 gives 1, and 2147483648 gives -2147483648.
int Low32(long long v) { return static_cast<int>(static_cast<unsigned long long>(v) & 0xffffffffULL); }

// Takes the character at which number parsing stopped. Anything but a known letter, the
// terminating NUL included, leaves the number unscaled.
double SuffixMultiplier(char c) {
    // Only the ASCII letters count, whatever the process locale says.
    switch (ascii_toupper(static_cast<unsigned char>(c))) {
        case 'B': return 1.0;
        case 'K': return 1024.0;
        case 'M': return 1048576.0;
        case 'G': return 1073741824.0;
        case 'T': return 1099511627776.0;
        default: return 1.0;
    }
}

// Structural equality of two referenced nodes, either of which may be null.
bool SameNode(const ExprTree* a, const ExprTree* b) {
    // Two nulls are the same, a null and a node are not; past this line both can be dereferenced.
    if (!a || !b) return a == b;
    return a->StructurallyEqual(b);
}

}  // namespace

// Delegates to the default constructor first, because assignment looks at the old type and payload
// and must not find them uninitialised.
Value::Value(const Value& other) : Value() { AssignFrom(other); }

Value& Value::operator=(const Value& other) {
    if (this != &other) AssignFrom(other);
    return *this;
}

// Frees only what the type owns and leaves type_ and the pointer as they were, so the caller must
// overwrite them before the value is used again. A LIST_VALUE, and a record without the ownership
// mark, are borrowed pointers and are not freed.
void Value::ReleasePayload() {
    switch (type_) {
        case ABSOLUTE_TIME_VALUE: delete payload_.abs_time; break;
        case STRING_VALUE: payload_.text->Release(); break;
        case SHARED_LIST_VALUE: delete payload_.shared_list; break;
        case LODAX_VALUE:
            if (factor_ == kOwnedRecordMark) delete payload_.owned_record;
            break;
        default: break;
    }
}

// Copies by kind: a text is shared through its count, an absolute time is duplicated, owned
// records and shared lists get a further shared_ptr to the same object, and borrowed pointers are
// copied as they are, still depending on their real owner.
void Value::AssignFromAny(const Value& other) {
    if (this == &other) return;
    if (type_ == STRING_VALUE && other.type_ == STRING_VALUE) {
        // Two values already on the same text need no change, and the count stays right because
        // neither gains nor loses a holder.
        if (payload_.text != other.payload_.text) {
            SharedText* shared = other.payload_.text->Share();
            payload_.text->Release();
            payload_.text = shared;
        }
        return;
    }
    Clear();
    switch (other.type_) {
        case ERROR_VALUE:
        case UNDEFINED_VALUE: break;
        case BOOLEAN_VALUE: payload_.boolean = other.payload_.boolean; break;
        case INTEGER_VALUE:
        case REAL_VALUE:
        case RELATIVE_TIME_VALUE:
        case LIST_VALUE: payload_ = other.payload_; break;
        case LODAX_VALUE:
            if (other.HoldsOwnedRecord()) {
                // Each value has its own heap-allocated shared_ptr, since ReleasePayload deletes
                // it; copying the bare holder pointer would delete it twice.
                payload_.owned_record = new std::shared_ptr<Lodax>(*other.payload_.owned_record);
            } else {
                payload_ = other.payload_;
            }
            break;
        case ABSOLUTE_TIME_VALUE: payload_.abs_time = new AbsTime(*other.payload_.abs_time); break;
        case STRING_VALUE: payload_.text = other.payload_.text->Share(); break;
        case SHARED_LIST_VALUE:
            payload_.shared_list = new std::shared_ptr<ExprList>(*other.payload_.shared_list);
            break;
        // A type code without a case above, NULL_VALUE among them, arrives as undefined, and its
        // factor is not taken over.
        default: type_ = UNDEFINED_VALUE; return;
    }
    // Set only once the payload is in place: if an allocation above throws, the value stays as
    // Clear left it and claims no payload it lacks.
    type_ = other.type_;
    // For a record this also carries the ownership mark, which must agree with the kind of pointer
    // just stored, or ReleasePayload and IsRecordValue would misread it.
    factor_ = other.factor_;
}

// The number comes by value, so ApplyFactor can pass one computed from this value's own payload
// before Clear drops it.
void Value::SetReal(double r) {
    Clear();
    type_ = REAL_VALUE;
    payload_.real = r;
}
void Value::SetRelTime(double secs) {
    Clear();
    type_ = RELATIVE_TIME_VALUE;
    payload_.real = secs;
}
void Value::SetRelTime(long long secs) { SetRelTime(static_cast<double>(secs)); }

void Value::SetAbsTime(const AbsTime& t) {
    Clear();
    payload_.abs_time = new AbsTime(t);
    type_ = ABSOLUTE_TIME_VALUE;
}

// Made before the old payload goes: the new text may be read out of it.
void Value::SetText(const char* s, size_t len) { AdoptText(SharedText::Make(s, len)); }

// Takes over the count the caller holds without adding one, so the caller must not release the
// text afterwards.
void Value::AdoptText(SharedText* text) {
    Clear();
    payload_.text = text;
    type_ = STRING_VALUE;
}

// The length comes from the string, so embedded NULs are kept, whereas the C string form below
// ends at the first one.
void Value::SetText(const std::string& s) { SetText(s.data(), s.size()); }

void Value::SetText(const char* s) {
    // A null pointer is stored as an empty string, not as undefined.
    if (!s) s = "";
    SetText(s, strlen(s));
}

void Value::SetOwnedRecord(const std::shared_ptr<Lodax>& record) {
    // The holder is made before Clear because the reference may be to the shared_ptr inside this
    // very value, which Clear would destroy.
    auto* holder = new std::shared_ptr<Lodax>(record);
    Clear();
    payload_.owned_record = holder;
    type_ = LODAX_VALUE;
    // Must come after Clear and together with the payload: this mark alone tells a shared_ptr
    // holder from a plain record pointer.
    factor_ = kOwnedRecordMark;
}

// Makes a borrowed record or list keep its surrounding tree alive. Nothing is copied: the new
// shared_ptr counts references on owner but points at the nested node. Values of other kinds,
// those already owning, and a null owner change nothing.
void Value::Anchor(const std::shared_ptr<ExprTree>& owner) {
    if (!owner) return;
    if (type_ == LODAX_VALUE && !HoldsOwnedRecord()) {
        Lodax* record = payload_.record;
        SetOwnedRecord(std::shared_ptr<Lodax>(owner, record));
    } else if (type_ == LIST_VALUE) {
        ExprList* list = payload_.list;
        // The type changes from LIST_VALUE to SHARED_LIST_VALUE, so from here on IsSharedListValue
        // answers for it and IsListValue no longer does.
        SetSharedList(std::shared_ptr<ExprList>(owner, list));
    }
}
// The list is only borrowed: whoever owns it must outlive this value, unless Anchor or
// HoldsSharedList later makes the value an owner.
void Value::SetList(ExprList* list) {
    Clear();
    type_ = LIST_VALUE;
    payload_.list = list;
}

void Value::SetSharedList(const std::shared_ptr<ExprList>& list) {
    // As in SetOwnedRecord, copied before Clear, since the argument may be this value's own
    // holder.
    auto* holder = new std::shared_ptr<ExprList>(list);
    Clear();
    payload_.shared_list = holder;
    type_ = SHARED_LIST_VALUE;
}

bool Value::IsIntegerValue(int& i) const {
    if (type_ != INTEGER_VALUE) return false;
    i = Low32(payload_.integer);
    return true;
}

bool Value::IsIntegerValue(long& i) const {
    if (type_ != INTEGER_VALUE) return false;
    // Cut to 32 bits even where long is wider, so the result is the same on every platform.
    i = Low32(payload_.integer);
    return true;
}

// Strict about the type: an integer is refused here, though IsNumeric would accept it. On false
// the output is left untouched.
bool Value::IsRealValue(double& r) const {
    if (type_ != REAL_VALUE) return false;
    r = payload_.real;
    return true;
}

bool Value::IsRelTimeValue(double& secs) const {
    if (type_ != RELATIVE_TIME_VALUE) return false;
    secs = payload_.real;
    return true;
}

bool Value::IsAbsTimeValue(AbsTime& t) const {
    if (type_ != ABSOLUTE_TIME_VALUE) return false;
    t = *payload_.abs_time;
    return true;
}

bool Value::IsStringValue(std::string& s) const {
    if (type_ != STRING_VALUE) return false;
    // Takes the stored size, so bytes after an embedded NUL are included.
    s.assign(payload_.text->Bytes(), payload_.text->size);
    return true;
}

bool Value::IsRecordValue(Lodax*& record) const {
    if (type_ != LODAX_VALUE) return false;
    // Gives a plain pointer for either form and passes on no ownership; it lasts only as long as
    // the record's owner. RecordOwner is the way to keep an owned one alive.
    record = HoldsOwnedRecord() ? payload_.owned_record->get() : payload_.record;
    return true;
}

bool Value::RecordOwner(std::shared_ptr<Lodax>& owner) const {
    // A borrowed record also gives false, as there is no shared_ptr to hand out.
    if (!HoldsOwnedRecord()) return false;
    owner = *payload_.owned_record;
    return true;
}

bool Value::IsListValue(ExprList*& list) const {
    if (type_ != LIST_VALUE) return false;
    list = payload_.list;
    return true;
}

bool Value::IsSharedListValue(std::shared_ptr<ExprList>& list) const {
    if (type_ != SHARED_LIST_VALUE) return false;
    list = *payload_.shared_list;
    return true;
}

// Applies only under old record semantics, and only to integers and reals. Any nonzero number
// counts as true, and so does NaN.
bool Value::IsBooleanEquivalentOtherType(bool& b) const {
    if (!OldRecordSemantics()) return false;
    if (type_ == INTEGER_VALUE) {
        b = payload_.integer != 0;
        return true;
    }
    if (type_ == REAL_VALUE) {
        b = payload_.real != 0.0 || std::isnan(payload_.real);
        return true;
    }
    return false;
}

// Booleans count as 1 or 0; strings and times are not numeric here. An integer beyond 2^53 may be
// rounded by the move to double.
bool Value::IsNumeric(double& r) const {
    switch (type_) {
        case BOOLEAN_VALUE: r = payload_.boolean ? 1.0 : 0.0; return true;
        case INTEGER_VALUE: r = static_cast<double>(payload_.integer); return true;
        case REAL_VALUE: r = payload_.real; return true;
        default: return false;
    }
}

bool Value::IsNumeric(long long& i) const {
    switch (type_) {
        case BOOLEAN_VALUE: i = payload_.boolean ? 1 : 0; return true;
        case INTEGER_VALUE: i = payload_.integer; return true;
        case REAL_VALUE: i = SaturatingInt(payload_.real); return true;
        default: return false;
    }
}

bool Value::IsNumeric(int& i) const {
    long long wide;
    if (!IsNumeric(wide)) return false;
    // A real is first saturated to 64 bits and then cut to its low 32: 3e9 becomes 3000000000 and
    // then -1294967296.
    i = Low32(wide);
    return true;
}

bool Value::IsNumeric(long& i) const {
    long long wide;
    if (!IsNumeric(wide)) return false;
    i = Low32(wide);
    return true;
}

// Not const, because a borrowed list is replaced in place by a deep copy that this value then
// shares with the caller. Later calls return that same copy. If copying fails, the value keeps its
// borrowed list and the output is reset.
bool Value::HoldsSharedList(std::shared_ptr<ExprList>& list) {
    if (type_ == SHARED_LIST_VALUE) {
        list = *payload_.shared_list;
        return true;
    }
    if (type_ != LIST_VALUE) return false;
    ExprTree* copy = payload_.list->Copy();
    if (!copy) {
        list.reset();
        return false;
    }
    list.reset(static_cast<ExprList*>(copy));
    SetSharedList(list);
    return true;
}

void Value::ApplyFactor() {
    if (type_ == LODAX_VALUE) return;  // its factor field marks ownership
    if (factor_ != 0) {
        // A factor outside the table scales by 1.
        double scale = (factor_ > 0 && factor_ <= T_FACTOR) ? kScaleFactor[factor_] : 1.0;
        if (type_ == INTEGER_VALUE) {
            // Even a factor of 1 turns an integer into a real. Integer 2 with factor 2 becomes
            // 2048.0.
            SetReal(static_cast<double>(payload_.integer) * scale);
        } else if (type_ == REAL_VALUE) {
            SetReal(payload_.real * scale);
        }
    }
    // Cleared so that a second call does not scale again.
    factor_ = 0;
}

bool Value::EquivalentTo(const Value& other) const {
    // No conversion between types: integer 1 differs from real 1.0, and a borrowed list differs
    // from a shared one with the same elements. Factors are not compared.
    if (type_ != other.type_) return false;
    switch (type_) {
        case NULL_VALUE:
        case ERROR_VALUE:
        case UNDEFINED_VALUE: return true;
        case BOOLEAN_VALUE: return payload_.boolean == other.payload_.boolean;
        case INTEGER_VALUE: return payload_.integer == other.payload_.integer;
        case REAL_VALUE:
        case RELATIVE_TIME_VALUE: return payload_.real == other.payload_.real;  // false for NaN
        case ABSOLUTE_TIME_VALUE:
            // The same instant written with another zone offset counts as different.
            return payload_.abs_time->secs == other.payload_.abs_time->secs &&
                   payload_.abs_time->offset == other.payload_.abs_time->offset;
        case STRING_VALUE:
            // Sharing one text settles it at once; otherwise lengths are compared before bytes, so
            // case and embedded NULs matter.
            return payload_.text == other.payload_.text ||
                   (payload_.text->size == other.payload_.text->size &&
                    std::memcmp(payload_.text->Bytes(), other.payload_.text->Bytes(), payload_.text->size) == 0);
        case LODAX_VALUE: {
            Lodax* a = nullptr;
            Lodax* b = nullptr;
            IsRecordValue(a);
            other.IsRecordValue(b);
            // Compared by structure, so an owned and a borrowed record can be equivalent.
            return SameNode(a, b);
        }
        case LIST_VALUE: return SameNode(payload_.list, other.payload_.list);
        case SHARED_LIST_VALUE: return SameNode(payload_.shared_list->get(), other.payload_.shared_list->get());
    }
    return false;
}

std::ostream& operator<<(std::ostream& os, const Value& value) {
    switch (value.GetType()) {
        case Value::NULL_VALUE: return os << "(null)";
        case Value::ERROR_VALUE: return os << "error";
        case Value::UNDEFINED_VALUE: return os << "undefined";
        case Value::BOOLEAN_VALUE: {
            bool b = false;
            value.IsBooleanValue(b);
            return os << (b ? "true" : "false");
        }
        case Value::INTEGER_VALUE: {
            long long i = 0;
            value.IsIntegerValue(i);
            return os << i;
        }
        case Value::REAL_VALUE: {
            double r = 0;
            value.IsRealValue(r);
            // Follows the stream's own precision and format flags.
            return os << r;
        }
        case Value::STRING_VALUE: {
            const char* s = "";
            value.IsStringValue(s);
            // Written without quotes or escapes, and only up to the first embedded NUL.
            return os << s;
        }
        default: {
            std::string text;
            AppendValueText(text, value);
            return os << text;
        }
    }
}

namespace {

// int() and real() alike: errors and undefined pass through, records and
// lists do not convert, a value already of the target kind stays as it is,
// and booleans and times give whole numbers.  They differ on purpose on
// reals and strings: int() truncates, and takes a string's number to whole
// units before its scale suffix applies; real() keeps the fraction.
bool ConvertToNumber(const Value& source, Value& result, bool to_integer) {
    auto set_whole = [&result, to_integer](long long whole) {
        if (to_integer) {
            result.SetInt(whole);
        } else {
            result.SetReal(static_cast<double>(whole));
        }
        return true;
    };
    switch (source.GetType()) {
        // The return value tells whether a number came out; result is set either way.
        case Value::ERROR_VALUE: result.SetError(); return false;
        case Value::UNDEFINED_VALUE: result.SetUndefined(); return false;
        case Value::BOOLEAN_VALUE: {
            bool b = false;
            source.IsBooleanValue(b);
            return set_whole(b ? 1 : 0);
        }
        case Value::INTEGER_VALUE: {
            if (to_integer) {
                result = source;
                return true;
            }
            long long i = 0;
            source.IsIntegerValue(i);
            return set_whole(i);
        }
        case Value::REAL_VALUE: {
            if (!to_integer) {
                result = source;
                return true;
            }
            double r = 0;
            long long i;
            source.IsRealValue(r);
            // 2.9 gives 2 and -2.9 gives -2, while NaN, infinities and numbers beyond 64 bits
            // become an error.
            if (!TruncateToInt64(r, i)) {
                result.SetError();
                return false;
            }
            return set_whole(i);
        }
        case Value::RELATIVE_TIME_VALUE: {
            double secs = 0;
            source.IsRelTimeValue(secs);
            // Whole seconds in 32 bits for both targets, so real() of 1.5 seconds is 1.0.
            return set_whole(RelTimeWholeSeconds(secs));
        }
        case Value::ABSOLUTE_TIME_VALUE: {
            AbsTime t{0, 0};
            source.IsAbsTimeValue(t);
            // Only the seconds are used; the zone offset is dropped.
            return set_whole(t.secs);
        }
        case Value::STRING_VALUE: {
            const char* text = "";
            source.IsStringValue(text);
            char* end = nullptr;
            double d = StrToDoubleC(text, &end);
            if (!to_integer) {
                if (end == text && d == 0.0) {
                    result.SetError();
                    return false;
                }
                // The character after the number picks the scale: "1.5K" gives 1536.0.
                result.SetReal(d * SuffixMultiplier(*end));
                return true;
            }
            long long whole;
            long long scaled;
            // Truncated before scaling, so "1.5K" gives 1024 here. The product is checked again
            // because scaling can overflow what fitted before: "9000000T" is an error.
            if (end == text || !TruncateToInt64(d, whole) ||
                !TruncateToInt64(static_cast<double>(whole) * SuffixMultiplier(*end), scaled)) {
                result.SetError();
                return false;
            }
            return set_whole(scaled);
        }
        case Value::LODAX_VALUE:
        case Value::LIST_VALUE:
        case Value::SHARED_LIST_VALUE: result.SetError(); return false;
        default: LODAX_FAILURE("lodax/value", "Should not reach here");
    }
}

}  // namespace

// The source is taken by value, so a caller may pass the same object as source and result; writing
// the result cannot disturb what is still being read.
bool ConvertToInteger(Value source, Value& result) { return ConvertToNumber(source, result, true); }

bool ConvertToReal(Value source, Value& result) { return ConvertToNumber(source, result, false); }

bool ConvertToText(Value source, Value& result) {
    std::string text;
    switch (source.GetType()) {
        case Value::ERROR_VALUE: result.SetError(); return false;
        case Value::UNDEFINED_VALUE: result.SetUndefined(); return false;
        // A string is passed on unchanged, without the quoting a literal would need.
        case Value::STRING_VALUE: result = source; return true;
        case Value::BOOLEAN_VALUE:
        case Value::INTEGER_VALUE:
        case Value::REAL_VALUE:
        case Value::LODAX_VALUE:
        case Value::LIST_VALUE:
        case Value::SHARED_LIST_VALUE: AppendValueText(text, source); break;
        // Times are formatted here and not through AppendValueText, which operator<< uses for
        // them.
        case Value::ABSOLUTE_TIME_VALUE: {
            AbsTime t{0, 0};
            source.IsAbsTimeValue(t);
            AppendAbsTimeText(text, t.secs, t.offset);
            break;
        }
        case Value::RELATIVE_TIME_VALUE: {
            double secs = 0;
            source.IsRelTimeValue(secs);
            // The fraction is dropped and the range limited to 32 bits before formatting.
            AppendRelTimeText(text, RelTimeWholeSeconds(secs));
            break;
        }
        default: LODAX_FAILURE("lodax/value", "Should not reach here");
    }
    result.SetText(text);
    return true;
}

// Truncates toward zero and saturates. The limits are tested before the cast, since casting NaN or
// an out-of-range double to an integer is undefined.
int32_t RelTimeWholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds >= 2147483647.0) return INT32_MAX;
    if (seconds <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(seconds);
}

}  // namespace lodax
