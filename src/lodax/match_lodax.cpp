// The match record: building it from its fixed texts, attaching and
// detaching the two records, aliases, the three questions, and preparing a
// record's requirements for matching.
//
// Invariants: attaching remembers what it changes on the record (parent
// scope, alternate scope) and detaching restores exactly that, so a record
// leaves a match as it came.  Attaching the record already attached on
// that side never deletes it.  Optimisation either leaves the record
// unchanged (refusals) or leaves none of its temporary names behind.
#include "lodax/match_lodax.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "lodax/attribute_reference.h"
#include "lodax/compiled_expr.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/parser.h"
#include "lodax/value.h"

namespace lodax {

namespace {

const char kMatchText[] =
    "[symmetricMatch = RIGHT.requirements && LEFT.requirements ;"
    "leftMatchesRight = RIGHT.requirements ;rightMatchesLeft = LEFT.requirements ;"
    "leftRankValue = LEFT.rank ;rightRankValue = RIGHT.rank]";
// Room in the match record's table: its seven fixed entries, the two sides
// and a few names a caller adds.  At this room the table has 64 slots, in
// which neither side's name shares a probe run with a fixed name: taking a
// side out moves no slot.
const size_t kMatchEntriesRoom = 40;
const char kLeftContextText[] = "[other=.RIGHT;target=.RIGHT;my=.LEFT;ad=.LEFT]";
const char kRightContextText[] = "[other=.LEFT;target=.LEFT;my=.RIGHT;ad=.RIGHT]";

// The names under which the match record holds its sides, with their
// keys, made once: every pair matched attaches and detaches both.  Never
// freed, so a match record that goes at exit still finds them; the hints
// are shared guesses (see NameKey).
constexpr char kLeftName[] = "LEFT";
constexpr char kRightName[] = "RIGHT";
constexpr std::string_view kLeftText{kLeftName};
constexpr std::string_view kRightText{kRightName};

struct SlotKeys {
    std::string left_name{kLeftName};
    std::string right_name{kRightName};
    std::atomic<uint32_t> left_hint{0};
    std::atomic<uint32_t> right_hint{0};
    NameKey left{left_name};
    NameKey right{right_name};

    SlotKeys() {
        left.hint = &left_hint;
        right.hint = &right_hint;
    }
};

const NameKey& SlotKey(bool right) {
    static const SlotKeys* const keys = new SlotKeys();
    return right ? keys->right : keys->left;
}

ExprTree* Relative(const char* name) { return AttributeReference::Create(nullptr, name, false); }
ExprTree* Absolute(const char* name) { return AttributeReference::Create(nullptr, name, true); }

}  // namespace

MatchLodax::MatchLodax() : slot_keys_{&SlotKey(false), &SlotKey(true)} { InitMatchRecord(nullptr, nullptr); }

MatchLodax::MatchLodax(Lodax* left, Lodax* right) : slot_keys_{&SlotKey(false), &SlotKey(true)} {
    InitMatchRecord(left, right);
}

MatchLodax::~MatchLodax() = default;

MatchLodax* MatchLodax::Create(Lodax* left, Lodax* right) { return new (std::nothrow) MatchLodax(left, right); }

bool MatchLodax::InitMatchRecord(Lodax* left, Lodax* right) {
    left_ = Side();
    right_ = Side();
    slots_known_ = false;
    Vouch(false);
    symmetric_ = right_matches_left_ = left_matches_right_ = nullptr;
    Clear();
    // The sides' entries come and go at every pair matched: a sparse table
    // keeps the probe runs that erasing one walks short.
    ReserveAttributes(kMatchEntriesRoom);
    LodaxParser parser;
    std::unique_ptr<Lodax> fixed(parser.ParseRecordText(kMatchText));
    if (!fixed) {
        Clear();
        return false;
    }
    AbsorbRecord(*fixed);
    fixed.reset();
    Lodax* left_context = parser.ParseRecordText(kLeftContextText);
    if (!left_context) {
        Clear();
        return false;
    }
    Lodax* right_context = parser.ParseRecordText(kRightContextText);
    if (!right_context) {
        delete left_context;
        return false;
    }
    InsertExpr("lCtx", left_context);
    InsertExpr("rCtx", right_context);
    left_.context = left_context;
    right_.context = right_context;
    Vouch(true);
    symmetric_ = Lookup("symmetricMatch");
    right_matches_left_ = Lookup("rightMatchesLeft");
    left_matches_right_ = Lookup("leftMatchesRight");
    if (!left) left = new Lodax();
    if (!right) right = new Lodax();
    SetLeftRecord(left);
    SetRightRecord(right);
    return true;
}

void MatchLodax::LearnSlots() {
    slots_known_ = ChainedParent() == nullptr;
    Side* sides[2] = {&left_, &right_};
    for (int i = 0; i < 2; ++i) {
        const uint32_t index = OwnIndex(*slot_keys_[i]);
        if (index == size()) {
            sides[i]->entry = kAbsentEntry;
        } else if (sides[i]->record && (begin() + index)->second == sides[i]->record) {
            sides[i]->entry = index;
        } else {
            sides[i]->entry = kOtherEntry;
        }
    }
}

void MatchLodax::Vouch(bool valid) {
    vouched_ = valid && left_.context && right_.context;
    if (!vouched_) return;
    vouched_changes_[0] = ChangeCount();
    vouched_changes_[1] = left_.context->ChangeCount();
    vouched_changes_[2] = right_.context->ChangeCount();
}

void MatchLodax::MarkSlotDirtyAfresh(bool right) {
    // A side's name, once marked, stays marked until a mark is removed:
    // only then is it marked again.
    if (DirtyMarksRemovedSinceAsked()) slot_marked_[0] = slot_marked_[1] = false;
    if (slot_marked_[right]) return;
    MarkDirty(SlotKey(right).name);
    slot_marked_[right] = true;
}

Lodax* MatchLodax::Detach(bool right) {
    Side& side = right ? right_ : left_;
    Side& other = right ? left_ : right_;
    Lodax* record = side.record;
    const bool unchanged = OwnChangesOnly();
    // The side's entry where this record's own attaching left it: taken out
    // by its index (the entry that was last moves there).
    const bool known = record && side.entry < kOtherEntry && SlotsKnown();
    if (known) {
        const uint32_t last = static_cast<uint32_t>(size() - 1);
        if (side.entry == last) {
            TakeLast(side.slot);
        } else if (other.entry == last) {
            TakeMovingLast(side.entry, side.slot, other.slot, right ? kLeftText : kRightText);
            other.entry = side.entry;
        } else {
            TakeAt(side.entry);
        }
        side.entry = kAbsentEntry;
    } else {
        RemoveByKey(*slot_keys_[right]);
    }
    if (record) {
        record->DoSetParentScope(side.saved_scope);
        if (OldRecordSemantics()) {
            // The record gets back the alternate scope it came with; the side
            // still attached must not keep pointing at the record that left.
            record->SetAlternateScope(side.saved_alternate);
            if (other.record) other.record->SetAlternateScope(nullptr);
        }
    }
    side.saved_scope = nullptr;
    side.saved_alternate = nullptr;
    side.record = nullptr;
    VouchForSlots(unchanged);
    if (!known) LearnSlots();
    return record;
}

bool MatchLodax::Attach(bool right, Lodax* record) {
    Side& side = right ? right_ : left_;
    Side& other = right ? left_ : right_;
    const NameKey& slot = *slot_keys_[right];
    // A side this record took out itself, with nothing changed since, is
    // known to be absent: its name is appended without a probe.
    const bool absent = record && side.entry == kAbsentEntry && SlotsKnown();
    // Storing over the record itself would delete it: take it out first.
    if (!absent && record && OwnAttribute(slot) == record) Detach(right);
    const bool unchanged = OwnChangesOnly();
    const bool old_semantics = OldRecordSemantics();
    side.record = record;
    side.saved_scope = record ? record->ParentScope() : nullptr;
    side.saved_alternate = record ? record->AlternateScope() : nullptr;
    if (absent) {
        side.entry = static_cast<uint32_t>(size());
        side.slot = static_cast<uint32_t>(PlaceAbsentAt(slot, right ? kRightText : kLeftText, record));
    } else if (record) {
        if (!PlaceUnmarked(slot, record)) {
            side.record = nullptr;
            side.saved_scope = nullptr;
            Delete(slot.name);
            VouchForSlots(false);
            LearnSlots();
            return false;
        }
    } else {
        Delete(slot.name);
    }
    if (record) {
        MarkSlotDirty(right);
        if (side.context && side.context->ParentScope() != this) side.context->DoSetParentScope(this);
        record->DoSetParentScope(side.context);
        if (old_semantics) record->SetAlternateScope(other.record);
    }
    if (old_semantics && other.record) other.record->SetAlternateScope(side.record);
    // The slot holds the side's record now (or nothing): the questions may
    // rely on it as long as nothing else changed.
    VouchForSlots(unchanged);
    if (!absent) LearnSlots();
    return true;
}

inline bool MatchLodax::AttachAtOnce(bool right, Lodax* record) {
    Side& side = right ? right_ : left_;
    if (!record || side.entry != kAbsentEntry || !SlotsKnown() || OldRecordSemantics() || SlotMarkDue(right) ||
        !side.context || side.context->ParentScope() != this) {
        return false;
    }
    // The slots are known: OwnChangesOnly() is vouched_.
    const bool unchanged = vouched_;
    size_t slot = 0;
    if (!TryPlaceAbsentAt(*slot_keys_[right], right ? kRightText : kLeftText, record, slot)) {
        return false;
    }
    side.entry = static_cast<uint32_t>(size() - 1);
    side.slot = static_cast<uint32_t>(slot);
    side.record = record;
    side.saved_scope = record->ParentScope();
    side.saved_alternate = record->AlternateScope();
    record->DoSetParentScope(side.context);
    VouchForSlots(unchanged);
    return true;
}

inline bool MatchLodax::DetachAtOnce(bool right, Lodax*& record) {
    Side& side = right ? right_ : left_;
    Side& other = right ? left_ : right_;
    record = side.record;
    if (!record || side.entry >= kOtherEntry || !SlotsKnown() || OldRecordSemantics()) return false;
    const bool unchanged = vouched_;
    const uint32_t last = static_cast<uint32_t>(size() - 1);
    if (side.entry == last) {
        if (!TryTakeLast(side.slot)) return false;
    } else if (other.entry == last) {
        if (!TryTakeMovingLast(side.entry, side.slot, other.slot, right ? kLeftText : kRightText)) {
            return false;
        }
        other.entry = side.entry;
    } else {
        return false;
    }
    side.entry = kAbsentEntry;
    record->DoSetParentScope(side.saved_scope);
    side.saved_scope = nullptr;
    side.saved_alternate = nullptr;
    side.record = nullptr;
    VouchForSlots(unchanged);
    return true;
}

template <bool kRight>
bool MatchLodax::AttachReadingAhead(Lodax* record) {
    ReadAheadOnAttach(kRight, record);
    return AttachAtOnce(kRight, record) || Attach(kRight, record);
}

// A record read ahead already (the one attached on this side before) is
// not listed again, and its attaching calls nothing.
template <bool kRight>
inline bool MatchLodax::SetSideRecord(Lodax* record) {
    if (record && seen_record_[kRight].load(std::memory_order_relaxed) != record) {
        return AttachReadingAhead<kRight>(record);
    }
    return AttachAtOnce(kRight, record) || Attach(kRight, record);
}
bool MatchLodax::SetLeftRecord(Lodax* record) { return SetSideRecord<false>(record); }
bool MatchLodax::SetRightRecord(Lodax* record) { return SetSideRecord<true>(record); }
Lodax* MatchLodax::DetachLeftRecord() {
    Lodax* record = nullptr;
    return DetachAtOnce(false, record) ? record : Detach(false);
}
Lodax* MatchLodax::DetachRightRecord() {
    Lodax* record = nullptr;
    return DetachAtOnce(true, record) ? record : Detach(true);
}

void MatchLodax::SetLeftAlias(const std::string& name) { SetAlias(false, name); }
void MatchLodax::SetRightAlias(const std::string& name) { SetAlias(true, name); }

void MatchLodax::SetAlias(bool right, const std::string& name) {
    std::string& alias = right ? right_alias_ : left_alias_;
    if (CompareNoCase(name, alias) == 0) return;
    // An alias that spells a name the contexts already hold changes where
    // that name leads.
    const bool unchanged = Unchanged() && SideNameOf(alias) == kNoSideName && SideNameOf(name) == kNoSideName;
    struct VouchAtEnd {
        MatchLodax* match;
        bool valid;
        ~VouchAtEnd() { match->Vouch(valid); }
    } vouch_at_end{this, unchanged};
    if (!alias.empty()) {
        if (left_.context) left_.context->Delete(alias);
        if (right_.context) right_.context->Delete(alias);
    }
    alias = name;
    if (alias.empty() || !left_.context || !right_.context) return;
    // Inside its own side the alias is the record itself (ad); inside the
    // other side it is the absolute reference to the record's slot.
    Lodax* own = right ? right_.context : left_.context;
    Lodax* far = right ? left_.context : right_.context;
    own->InsertExpr(alias, Relative("ad"));
    far->InsertExpr(alias, Absolute(right ? "RIGHT" : "LEFT"));
}

inline void MatchLodax::KnownSideChases(EvalContext& context, int side) {
    // What AttributeReference::ChaseFromSide would find for each side name
    // the side was last seen to lack (and still does): the name leads
    // through the side's context record to the slot of the side it means.
    Lodax* const record = context.match_sides[side];
    Lodax* const other = context.match_sides[1 - side];
    const uint32_t absent = record->KnownAbsentNames();
    if (absent == 0) return;
    auto fill = [&](SideName name, Lodax* end) {
        if ((absent & (1u << name)) != 0 && end) {
            context.side_chases[name][side] = EvalContext::SideChase{record, end};
        }
    };
    fill(kSideNameMy, record);
    fill(kSideNameAd, record);
    fill(kSideNameTarget, other);
    fill(kSideNameOther, other);
}

inline bool MatchLodax::SideScoped(const Side& side) const {
    const Lodax* const record = side.record;
    return record && record != this && record->ParentScope() == side.context && side.context->ParentScope() == this;
}

inline void MatchLodax::PrepareSide(EvalContext& context, int side, bool survey) const {
    if (context.side_scoped[side]) KnownSideChases(context, side);
    // The record asked of last time is in the caches still.
    const Lodax* const record = context.match_sides[side];
    if (!record) return;
    if (seen_record_[side].load(std::memory_order_relaxed) != record) {
        ReadAheadSide(side, record, survey);
    } else {
        context.sides_asked_before |= static_cast<uint8_t>(1u << side);
    }
}

inline void MatchLodax::TakeSides(EvalContext& context, bool survey) const {
    context.match_record = this;
    context.match_sides[0] = left_.record;
    context.match_sides[1] = right_.record;
    const bool my_reserved = ScopeWordReserved(kScopeWordMy);
    context.side_scoped[0] = !my_reserved && SideScoped(left_);
    context.side_scoped[1] = !my_reserved && SideScoped(right_);
    PrepareSide(context, 0, survey);
    PrepareSide(context, 1, survey);
}

bool MatchLodax::Ask(const ExprTree* expr) const {
    if (!expr) return false;
    Value value;
    EvalContext context;
    context.SetScopes(const_cast<MatchLodax*>(this), ParentScope());
    // Where the sides' names lie changes little from one question to the
    // next: one question in kLearnEvery notes it, and one in kSurveyEvery
    // surveys where their expressions and texts lie.
    const uint32_t question = questions_.load(std::memory_order_relaxed);
    questions_.store(question + 1, std::memory_order_relaxed);
    const bool learning = question % kLearnEvery == 0;
    const bool surveying = question % kSurveyEvery == 0;
    // Under this record as the root, and with nothing changed behind its
    // back, chases of LEFT and RIGHT from here and of TARGET and MY from a
    // side that still has the scopes attaching gave it skip the slots and
    // the context records (AttributeReference::ChaseFromSide).  Under the
    // old semantics MY is reserved and answered by the side itself: no side
    // is taken then.
    if (context.root == this && Unchanged()) TakeSides(context, surveying);
    const bool learns = learning && context.match_record == this;
    context.learn_side_entries = learns;
    // The fixed questions are operator trees: once compiled, their form is
    // run here, and the answer read where it lies.
    const Value* answer = &value;
    bool evaluated = false;
    if (!RunExistingForm(expr, context, value, answer, evaluated)) {
        answer = &value;
        evaluated = expr->EvaluateInState(context, value);
    }
    if (learns) {
        // Now and then only this question's are kept, so that names no
        // longer read stop being read ahead.
        const bool afresh = question % kForgetEvery == 0;
        for (int i = 0; i < 2; ++i) Remember(i, context.side_entries_seen[i], afresh);
    }
    if (!evaluated) return false;
    bool b = false;
    if (answer->IsBooleanEquivalent(b)) return b;
    long long i = 0;
    return answer->IsIntegerValue(i) && i != 0;
}

void MatchLodax::Remember(int side, const uint64_t (&found)[EvalContext::kSeenEntryWords], bool afresh) const {
    // The entries of the questions before are kept with this one's: sides
    // that read different names (a Start of another text) all find theirs
    // read ahead.
    bool changed = false;
    for (int w = 0; w < EvalContext::kSeenEntryWords; ++w) {
        std::atomic<uint64_t>& kept = seen_entries_[side][w];
        const uint64_t before = kept.load(std::memory_order_relaxed);
        const uint64_t now = afresh ? found[w] : before | found[w];
        if (now == before) continue;
        kept.store(now, std::memory_order_relaxed);
        changed = true;
    }
    if (changed) ListSideEntries(side);
}

void MatchLodax::ListSideEntries(int side) const {
    uint32_t count = 0;
    for (int w = 0; w < EvalContext::kSeenEntryWords; ++w) {
        for (uint64_t bits = seen_entries_[side][w].load(std::memory_order_relaxed);
             bits != 0 && count < kMostSideEntries; bits &= bits - 1) {
            const uint32_t index = static_cast<uint32_t>(64 * w + __builtin_ctzll(bits));
            seen_offsets_[side][count++].store(index * sizeof(AttrMap::Entry), std::memory_order_relaxed);
        }
    }
    seen_count_[side].store(count, std::memory_order_relaxed);
    seen_texts_[side].store(~0u, std::memory_order_relaxed);
    for (uint32_t i = 0; i < kMostSideEntries; ++i) {
        seen_expr_at_[side][i].store(0, std::memory_order_relaxed);
        seen_text_[side][i].store(nullptr, std::memory_order_relaxed);
    }
}

namespace {

// The distance from one address to another when it fits a guess (0, a
// guess that reads nothing new, when it does not).
inline int32_t Distance(const void* from, const void* to) {
    const intptr_t d = reinterpret_cast<intptr_t>(to) - reinterpret_cast<intptr_t>(from);
    return d > INT32_MIN && d <= INT32_MAX ? static_cast<int32_t>(d) : 0;
}

// Asks the caches for the line at a distance from an address: a guess,
// which the processor may find in no page without harm.
inline void PrefetchAt(const void* from, int32_t distance) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(from) +
                                                     static_cast<uintptr_t>(static_cast<intptr_t>(distance))));
}

}  // namespace

uint32_t MatchLodax::SurveyTargets(int side, const Lodax* record, const AttrMap::Entry* const* entries,
                                   uint32_t count) const {
    const void* const first = record->begin();
    uint32_t moved = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ExprTree* const expr = entries[i]->second;
        seen_expr_at_[side][i].store(expr ? Distance(first, expr) : 0, std::memory_order_relaxed);
        const char* text = nullptr;
        if (expr && expr->NodeKind() == ExprTree::LITERAL_NODE) {
            const Value& value = static_cast<const Literal*>(expr)->GetValue();
            value.PrefetchText();
            value.IsStringValue(text);
        }
        // A reader shares the texts its records repeat: one that stood where
        // it was at the last survey is one such, in the caches already.
        if (text && text != seen_text_[side][i].load(std::memory_order_relaxed)) {
            seen_text_[side][i].store(text, std::memory_order_relaxed);
            moved |= 1u << i;
        }
    }
    return moved;
}

inline void MatchLodax::ReadAheadTexts(const AttrMap::Entry* const* entries, uint32_t count, uint32_t look) {
    static_assert(kMostSideEntries <= 32, "a bit for each entry read ahead");
    const uint32_t listed = count < 32 ? (1u << count) - 1 : ~0u;
    for (uint32_t bits = look & listed; bits != 0; bits &= bits - 1) {
        const ExprTree* const expr = entries[__builtin_ctz(bits)]->second;
        if (expr && expr->NodeKind() == ExprTree::LITERAL_NODE) {
            static_cast<const Literal*>(expr)->GetValue().PrefetchText();
        }
    }
}

uint32_t MatchLodax::ListSideRecord(int side, const Lodax* record, const AttrMap::Entry** entries) const {
    const char* const first = reinterpret_cast<const char*>(record->begin());
    const size_t bytes = record->size() * sizeof(AttrMap::Entry);
    // Another thread's question may be listing the entries afresh: the
    // count read first is the most that are read, whichever list they are.
    const uint32_t listed = std::min<uint32_t>(seen_count_[side].load(std::memory_order_relaxed), kMostSideEntries);
    uint32_t count = 0;
    for (; count < listed; ++count) {
        const uint32_t offset = seen_offsets_[side][count].load(std::memory_order_relaxed);
        // The offsets rise: none after one past a smaller record's end is in it.
        if (offset >= bytes) break;
        const AttrMap::Entry* const entry = reinterpret_cast<const AttrMap::Entry*>(first + offset);
        entry->PrefetchLines();
        // Records read one after another from one source lay out their
        // expressions alike: where the last survey found this entry's is
        // asked for now, beside the entry, instead of after it arrives.
        PrefetchAt(first, seen_expr_at_[side][count].load(std::memory_order_relaxed));
        entries[count] = entry;
    }
    return count;
}

void MatchLodax::ReadAheadOnAttach(int side, const Lodax* record) {
    Listed& listed = attached_[side];
    listed.record = record;
    listed.first = record->begin();
    listed.size = record->size();
    listed.count = ListSideRecord(side, record, listed.entries);
}

void MatchLodax::ReadAheadSide(int side, const Lodax* record, bool survey) const {
    seen_record_[side].store(record, std::memory_order_relaxed);
    // The entries listed when the record was attached, while its table is
    // the one they lie in; otherwise listed now.
    const Listed& attached = attached_[side];
    const AttrMap::Entry* listed[kMostSideEntries];
    const AttrMap::Entry* const* entries = attached.entries;
    uint32_t count = attached.count;
    if (attached.record != record || attached.first != record->begin() || attached.size != record->size()) {
        entries = listed;
        count = ListSideRecord(side, record, listed);
    }
    for (uint32_t i = 0; i < count; ++i) entries[i]->PrefetchTargets();
    // A third round for the texts of the literals found (Arch == "x86_64"
    // reads the machine's text): otherwise each comparison waits for its
    // text in turn.  Records of one source hold their texts at the same
    // entries: between surveys only those whose text moved from one
    // surveyed record to the next are looked at.
    if (survey) {
        seen_texts_[side].store(SurveyTargets(side, record, entries, count), std::memory_order_relaxed);
    } else {
        ReadAheadTexts(entries, count, seen_texts_[side].load(std::memory_order_relaxed));
    }
}

bool MatchLodax::LeftMatchesRight() { return Ask(left_matches_right_); }
bool MatchLodax::RightMatchesLeft() { return Ask(right_matches_left_); }
bool MatchLodax::BothAccept() { return Ask(symmetric_); }

bool MatchLodax::OptimizeLeftForMatching(Lodax* record, std::string* error, const std::string& left_alias,
                                         const std::string& right_alias) {
    return OptimizeForMatching(record, false, error, left_alias, right_alias);
}

bool MatchLodax::OptimizeRightForMatching(Lodax* record, std::string* error, const std::string& left_alias,
                                          const std::string& right_alias) {
    return OptimizeForMatching(record, true, error, left_alias, right_alias);
}

bool MatchLodax::OptimizeForMatching(Lodax* record, bool right_side, std::string* error, const std::string& left_alias,
                                     const std::string& right_alias) {
    auto fail = [error](const char* text) {
        if (error) *error = text;
        return false;
    };
    if (!record) return fail("No requirements found in ad to be optimized.");
    if (record->Lookup("my") || record->Lookup("target") || record->Lookup("other") ||
        (!left_alias.empty() && record->Lookup(left_alias)) || (!right_alias.empty() && record->Lookup(right_alias)) ||
        record->Lookup("UnoptimizedRequirements")) {
        return fail(
            "Optimization of matchmaking requirements failed, because ad already contains one of "
            "my, target, other, or UnoptimizedRequirements.");
    }
    ExprTree* requirements = record->Lookup("Requirements");
    if (!requirements) return fail("No requirements found in ad to be optimized.");

    const bool new_semantics = !OldRecordSemantics();
    const char* target = right_side ? "LEFT" : "RIGHT";
    // my names the record itself while the requirements are flattened.
    if (new_semantics) record->InsertExpr("my", Relative("self"));
    record->InsertExpr("target", Absolute(target));
    record->InsertExpr("other", Absolute(target));
    if (!left_alias.empty()) {
        record->InsertExpr(left_alias, right_side ? Absolute("LEFT") : Relative("self"));
    }
    if (!right_alias.empty()) {
        record->InsertExpr(right_alias, right_side ? Relative("self") : Absolute("RIGHT"));
    }

    bool ok = true;
    std::string failure;
    Value value;
    ExprTree* tree = nullptr;
    if (record->FlattenAndInline(requirements, value, tree)) {
        if (!tree) tree = Literal::CreateFromValue(value, 0);
        if (tree) {
            ExprTree* original = record->Remove("Requirements");
            if (original && !record->InsertExpr("UnoptimizedRequirements", original)) {
                delete original;
                delete tree;
                ok = false;
                failure = "Failed to rename original requirements.";
            } else if (!record->InsertExpr("Requirements", tree)) {
                delete tree;
                ok = false;
                failure = "Failed to insert optimized requirements.";
            }
        }
    }
    if (!ok) return fail(failure.c_str());
    if (new_semantics) record->Delete("my");
    record->Delete("other");
    record->Delete("target");
    if (!left_alias.empty()) record->Delete(left_alias);
    if (!right_alias.empty()) record->Delete(right_alias);
    return true;
}

bool MatchLodax::UnoptimizeRequirements(Lodax* record) {
    if (!record) return false;
    ExprTree* original = record->Remove("UnoptimizedRequirements");
    if (!original) return true;
    return record->InsertExpr("Requirements", original);
}

}  // namespace lodax
