// lodax::MatchLodax, the record in which two records are matched: it holds
// them side by side as LEFT and RIGHT, binds for each side the names by
// which it speaks of itself and of the other side (my, ad, target, other,
// and optional aliases), and carries the fixed expressions that combine
// the two requirements.  Also the preparation of a single record for
// matching: its Requirements flattened so that every reference to the
// other side is explicit, the former expression kept aside and put back.
//
// Invariants: while attached, a record's parent scope is its side's context
// record, whose parent scope is the match record; detaching gives the
// record back with the parent scope (and alternate scope) it came with.
// The match record owns whatever its attributes hold, attached records
// included, so every user detaches both before the match record goes.
#ifndef LODAX_MATCH_LODAX_H
#define LODAX_MATCH_LODAX_H

#include <atomic>
#include <cstdint>
#include <string>

#include "lodax/lodax.h"

namespace lodax {

class MatchLodax : public Lodax {
public:
    MatchLodax();
    MatchLodax(Lodax* left, Lodax* right);
    ~MatchLodax() override;
    MatchLodax(const MatchLodax&) = delete;
    MatchLodax& operator=(const MatchLodax&) = delete;

    // Null when memory runs out.
    static MatchLodax* Create(Lodax* left, Lodax* right);

    // Empties the record and rebuilds it from the fixed texts, then attaches
    // the two (a null argument gets a new empty record of its own).
    bool InitMatchRecord(Lodax* left, Lodax* right);

    bool SetLeftRecord(Lodax* record);
    bool SetRightRecord(Lodax* record);
    // The caller owns the returned record again; null when none is attached.
    Lodax* DetachLeftRecord();
    Lodax* DetachRightRecord();

    void SetLeftAlias(const std::string& name);
    void SetRightAlias(const std::string& name);

    bool LeftMatchesRight();
    bool RightMatchesLeft();
    bool BothAccept();

    Lodax* GetLeftRecord() const { return left_.record; }
    Lodax* GetLeftContext() const { return left_.context; }
    Lodax* GetRightRecord() const { return right_.record; }
    Lodax* GetRightContext() const { return right_.context; }

    // error (when not null) gets the reason of a false answer.
    static bool OptimizeLeftForMatching(Lodax* record, std::string* error, const std::string& left_alias = "",
                                        const std::string& right_alias = "");
    static bool OptimizeRightForMatching(Lodax* record, std::string* error, const std::string& left_alias = "",
                                         const std::string& right_alias = "");
    static bool UnoptimizeRequirements(Lodax* record);

private:
    // What is known of where a side's name lies in this record's table.
    static constexpr uint32_t kAbsentEntry = 0xffffffffu;
    static constexpr uint32_t kOtherEntry = 0xfffffffeu;  // not the side's, or unknown

    struct Side {
        Lodax* saved_scope = nullptr;
        Lodax* saved_alternate = nullptr;
        Lodax* context = nullptr;
        Lodax* record = nullptr;
        // The index of the entry that holds record under the side's name, or
        // one of the marks above; trusted only while SlotsKnown().
        uint32_t entry = kOtherEntry;
        // The slot of that entry when this record's own attaching placed it: a
        // guess, checked before use.
        uint32_t slot = 0;
    };

    // Attaching and detaching in general.
    __attribute__((noinline)) bool Attach(bool right, Lodax* record);
    __attribute__((noinline)) Lodax* Detach(bool right);
    // The way every pair matched takes, inlined into each side's entry point
    // (the side a constant there) and calling nothing (attaching then saves
    // no registers): a side this record took out itself, with nothing
    // changed since, attached again (a record attached before, or one read
    // ahead) or taken out again, under the present semantics, while the
    // table has room and the slots are where they were left.  The same as
    // Attach and Detach would do; false (nothing changed) where another way
    // is needed.
    __attribute__((always_inline)) inline bool AttachAtOnce(bool right, Lodax* record);
    __attribute__((always_inline)) inline bool DetachAtOnce(bool right, Lodax*& record);
    // Attaching a record that is read ahead first (one not read ahead on
    // the side last): the call that reads ahead stays off the other way.
    template <bool kRight>
    __attribute__((noinline)) bool AttachReadingAhead(Lodax* record);
    // SetLeftRecord and SetRightRecord, the side a constant.
    template <bool kRight>
    inline bool SetSideRecord(Lodax* record);
    // Whether the side's name has to be marked dirty on attaching.
    bool SlotMarkDue(bool right) const {
        return DirtyTrackingOn() && (!slot_marked_[right] || DirtyMarksRemovedPending());
    }
    // Marks the side's name dirty unless it is known to be marked already.
    void MarkSlotDirty(bool right) {
        if (SlotMarkDue(right)) MarkSlotDirtyAfresh(right);
    }
    void MarkSlotDirtyAfresh(bool right);
    void SetAlias(bool right, const std::string& name);
    bool Ask(const ExprTree* expr) const;
    // The sides as a question under this record takes them, nothing having
    // changed behind its back (see Ask); each side's steps are inlined with
    // the side a constant.
    __attribute__((always_inline)) inline void TakeSides(EvalContext& context, bool survey) const;
    __attribute__((always_inline)) inline void PrepareSide(EvalContext& context, int side, bool survey) const;
    // Whether the side's record has the scopes attaching gave it.
    bool SideScoped(const Side& side) const;
    // Reads ahead, for a side attached since the last question (a record
    // other than the one the side's last read-ahead was for), the entries
    // at which the last question found the side's names: a record not seen
    // lately then waits for them together, not one after another as the
    // requirements reach them.  Reads nothing that evaluation depends on.
    // A `survey` looks at every entry read ahead for a text to read ahead
    // too; the others look only at those where a survey last found a text
    // other than the one the survey before found there.
    void ReadAheadSide(int side, const Lodax* record, bool survey) const;
    // The first round of that, begun as a record is attached (the caller
    // skips it for the record the side's last read-ahead was for, and for
    // none): the attaching's own work and the
    // question's set-up then overlap the wait for the entries, which the
    // question's read-ahead takes from attached_ while the record's table
    // is the one they lie in.
    void ReadAheadOnAttach(int side, const Lodax* record);
    // Asks for the lines of the kept entries that lie in the record and
    // lists the entries; how many.
    uint32_t ListSideRecord(int side, const Lodax* record, const AttrMap::Entry** entries) const;
    // Reads ahead the texts of the literals among the entries (those whose
    // bit is set in `look`).
    static void ReadAheadTexts(const AttrMap::Entry* const* entries, uint32_t count, uint32_t look);
    // Notes, for each listed entry, where its expression lay from the
    // record's entries and which text (a text literal's) it held, and reads
    // ahead the texts; the bits of the entries whose text is not the one
    // noted there before.
    uint32_t SurveyTargets(int side, const Lodax* record, const AttrMap::Entry* const* entries, uint32_t count) const;
    // Most entries of a side read ahead.
    static const int kMostSideEntries = 32;
    // Keeps the entries a question found a side's names at for the next
    // read-ahead of that side, with those kept before unless `afresh`.
    void Remember(int side, const uint64_t (&found)[EvalContext::kSeenEntryWords], bool afresh) const;
    // Lists the side's kept entries (at most kMostSideEntries, by index) as
    // the byte offsets ReadAheadSide reads ahead at.
    void ListSideEntries(int side) const;
    // Questions that note where the sides' names lie: one in kLearnEvery;
    // of those, one in kForgetEvery / kLearnEvery starts the notes afresh.
    static const uint32_t kLearnEvery = 32;
    // Questions whose read-ahead surveys where the sides' expressions and
    // texts lie: one in kSurveyEvery.
    static const uint32_t kSurveyEvery = 8;
    static const uint32_t kForgetEvery = 512;
    // Fills the question's chases of the side names that the side (attached
    // with the scopes attaching gave it) is known to lack.
    static void KnownSideChases(EvalContext& context, int side);
    // Whether nothing but this record's own attaching, detaching and
    // aliases changed it or its context records since it made them.
    bool Unchanged() const {
        return vouched_ && ChangeCount() == vouched_changes_[0] && left_.context &&
               left_.context->ChangeCount() == vouched_changes_[1] && right_.context &&
               right_.context->ChangeCount() == vouched_changes_[2];
    }
    // Takes the present state as this record's own doing (valid) or gives
    // up vouching for it until the record is built again.
    void Vouch(bool valid);
    // Whether the sides' entries are where this record's own attaching and
    // detaching left them: nothing changed the table since.
    bool SlotsKnown() const { return slots_known_ && ChangeCount() == vouched_changes_[0]; }
    // After attaching or detaching through the general path: looks up where
    // the sides' names lie (unknown under a chained parent, whose names show
    // through and which a removal may mask).
    void LearnSlots();
    // The same as Unchanged and Vouch for this record alone, around a change
    // of a slot (the context records are compared with what was vouched for
    // them when a question is asked); the count is taken whether valid or
    // not, so that SlotsKnown compares with it too.
    bool OwnChangesOnly() const { return vouched_ && ChangeCount() == vouched_changes_[0]; }
    void VouchForSlots(bool valid) {
        vouched_ = valid;
        vouched_changes_[0] = ChangeCount();
    }
    static bool OptimizeForMatching(Lodax* record, bool right_side, std::string* error, const std::string& left_alias,
                                    const std::string& right_alias);

    Side left_;
    Side right_;
    // The entries ReadAheadOnAttach listed per side, and the record and
    // table they were listed in: only a question's read-ahead reads them.
    struct Listed {
        const Lodax* record = nullptr;
        const AttrMap::Entry* first = nullptr;
        size_t size = 0;
        uint32_t count = 0;
        const AttrMap::Entry* entries[kMostSideEntries];
    };
    Listed attached_[2];
    const ExprTree* symmetric_ = nullptr;
    const ExprTree* right_matches_left_ = nullptr;
    const ExprTree* left_matches_right_ = nullptr;
    std::string left_alias_;
    std::string right_alias_;
    // The keys of the sides' names (LEFT, RIGHT), shared by every match
    // record and asked at every attach and detach.
    const NameKey* const slot_keys_[2];
    // Whether each side's name is known to be among the dirty marks.
    bool slot_marked_[2] = {false, false};
    // Whether the sides' entries were known when this record's own
    // attaching or detaching last left it (the change count it left is the
    // first of vouched_changes_).
    bool slots_known_ = false;
    // The change counts that Unchanged compares with.
    bool vouched_ = false;
    uint32_t vouched_changes_[3] = {0, 0, 0};
    // Per side, the entries the last questions found names at
    // (EvalContext::side_entries_seen, see Remember) and the record the
    // last one asked of: hints only, atomic since questions are asked
    // without changing the record.
    mutable std::atomic<uint64_t> seen_entries_[2][EvalContext::kSeenEntryWords] = {};
    mutable std::atomic<const Lodax*> seen_record_[2] = {};
    // The same entries per side as byte offsets into a table, rising, and
    // how many there are: remade only when the kept entries change.
    mutable std::atomic<uint32_t> seen_offsets_[2][kMostSideEntries] = {};
    mutable std::atomic<uint32_t> seen_count_[2] = {};
    // Per side, which of the listed entries held a text literal other than
    // the one the survey before found there when a survey last looked (bit
    // n for the nth); all while none has looked since the list was remade.
    mutable std::atomic<uint32_t> seen_texts_[2] = {~0u, ~0u};
    // Per side and listed entry, where a survey last found the entry's
    // expression (bytes from the record's first entry): a guess read ahead
    // beside the entry, 0 for none.  And the text it found there (compared,
    // never read).
    mutable std::atomic<int32_t> seen_expr_at_[2][kMostSideEntries] = {};
    mutable std::atomic<const char*> seen_text_[2][kMostSideEntries] = {};
    // Questions asked so far (wrapping), for choosing those that learn.
    mutable std::atomic<uint32_t> questions_{0};
};

}  // namespace lodax

#endif
