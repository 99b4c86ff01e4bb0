// The macro set: one body of configuration held as name/value texts with
// the provenance of every value, and the lookups over it that fall back to
// the compiled defaults (param_defaults.h).  The global configuration is
// one such set (config_macro_set); a submit description is another.
//
// Invariants:
// - Every text of a set lives in its StringPool, or is the static text of a
//   compiled default; a pool hunk never moves, so a pointer handed out stays
//   valid until the pool (the set) is cleared.  Texts are never freed one by
//   one: a replaced value stays in the pool.
// - table[0, sorted) is in name order ignoring case; table[sorted, size) is
//   the tail added since the last macro_set_sort, in insertion order.
// - index finds an entry of a set of more than 32 entries by name without
//   scanning the tail or searching the sorted part: a name hashed with its
//   case folded leads to the entry's position (a smaller set is searched
//   directly).  It answers for table[0, index.covered); a set whose size
//   differs from that (entries taken out by hand, a clear) has it rebuilt
//   at the next find that wants it, and a sort renumbers its positions.
//   Its slot array never shrinks (a set read again refills it).
// - metat, when present, runs parallel to table: metat[i] describes
//   table[i], and both always have allocation_size slots.
// - Nothing here allocates on a lookup; prefixed names (PREFIX.NAME) are
//   compared in place, never built.
// - memo, in a set with memo_lookups, remembers per name where
//   macro_lookup found it among the entries and the defaults (not the text:
//   a live value is re-read each time).  It answers only while the set's
//   generation and size, its defaults and the context's program names and
//   defaults switch are the ones it was filled under; every change of the
//   entries' places (an insert of a new name, a sort, a clear) moves the
//   generation on, and an entry taken out by hand changes the size.
// - value_generation moves on with every insert (a new value of a name
//   already held included) and every clear.  A value that changes without
//   an insert (an entry marked MACRO_META_LIVE, a default row whose default
//   carries PARAM_FLAG_LIVE) and a function whose result its text does not
//   fix ($ENV, the random ones, $STRING, $EVAL, $F) add one to
//   volatile_reads each time a lookup or an expansion reads them: an owner
//   that saw neither count move during an expansion may keep its result
//   until value_generation, generation or size move.
// - A set is used by one thread at a time; the global set is serialised by
//   the Python module's call lock.
#ifndef VARKEL_UTILS_CONFIG_MACRO_SET_H
#define VARKEL_UTILS_CONFIG_MACRO_SET_H

#include <cstdint>
#include <string>
#include <vector>

class ErrorStack;
class MyString;
struct MacroSet;
struct ParamTableRow;
namespace lodax {
class Lodax;
}

// ---------------------------------------------------------------- pool

// An append-only arena of hunks.  Hunks grow 4096, 8192, ... bytes and the
// hunk array 1, 2, 4, ... slots; growing the array moves the slot records,
// never the hunks' memory.  Hunks are never reallocated: the C allocator
// cannot promise to shrink a block where it lies (realloc may move it, and
// under the address sanitizer always does), and a moved hunk would leave
// every text handed out from it dangling; compact shrinks a hunk by closing
// its unused tail to further allocations instead.
class StringPool {
public:
    struct Hunk {
        int used = 0;        // bytes handed out
        int size = 0;        // bytes allocated
        char* pb = nullptr;  // null while the slot is unallocated
    };

    StringPool() = default;
    ~StringPool() { clear(); }
    StringPool(const StringPool&) = delete;
    StringPool& operator=(const StringPool&) = delete;

    // len bytes rounded up to a multiple of align (a power of two; below 2
    // counts as 1), the padding zeroed; null for a size of 0 or less.
    char* allocate(int len, int align);
    // A pooled copy; null gives null and "" gives one shared static "".
    const char* insert(const char* text);
    // A pooled copy of len bytes; null data or len 0 gives null.
    void* insert(const void* data, int len);
    // Frees every hunk; every pointer handed out becomes invalid.
    void clear();
    // The same, but the largest hunk stays allocated as the first, empty:
    // a set emptied to be read again refills it without giving its pages
    // back to the system and faulting them in anew.
    void clear_keeping_largest();
    // The used bytes of all hunks; hunks: those holding memory, free_bytes:
    // their unused bytes.
    int usage(int& hunks, int& free_bytes) const;
    // Walks the hunks with a running want of keep_free bytes: a hunk with
    // more than 32 free bytes counts them against the want, and when they
    // exceed what is still wanted by more than 32 the hunk is shrunk to its
    // used bytes (in place: its tail takes no further texts).
    void compact(int keep_free);
    // Whether p lies in the used part of some hunk.
    bool contains(const void* p) const;
    // Makes sure the next len bytes fit in the current hunk.
    void reserve(int len);
    // When p lies in the used part of the current hunk, gives back
    // everything allocated from p on.
    void free_everything_after(const void* p);

    int nHunk = 0;      // the hunk being filled
    int cMaxHunks = 0;  // slots in hunks
    Hunk* hunks = nullptr;
};

// ---------------------------------------------------------------- entries

struct MacroItem {
    const char* key;
    const char* raw_value;
};

// MacroMeta::flags
const uint32_t MACRO_META_MATCHES_DEFAULT = 0x1;
const uint32_t MACRO_META_INTERNAL = 0x2;
const uint32_t MACRO_META_FROM_DEFAULTS = 0x4;
const uint32_t MACRO_META_LIVE = 0x8;  // the owner rewrites the value in place

// Where the value at the same index of MacroSet::table came from, and how
// often it was used.
struct MacroMeta {
    int16_t default_index;  // row in the compiled defaults, -1 for none
    int16_t position;       // index in the table
    uint32_t flags;         // MACRO_META_*
    int16_t source_id;      // index in MacroSet::sources
    int16_t source_line;    // -2 when not read from a numbered line
    int16_t knob_id;        // flat metaknob row that produced it, -1 for none
    int16_t knob_offset;    // line inside that metaknob body, -2 for none
    int16_t use_count;
    int16_t ref_count;

    // Appends "source[, line N[, use CATEGORY:Name+offset]]" naming the
    // source in the set's source list (the global configuration's when set
    // is null); returns the text ("" when empty).
    const char* appendSource(MyString& text, const MacroSet* set = nullptr) const;
    // The same into an emptied text.
    const char* getSource(MyString& text, const MacroSet* set = nullptr) const;
};

// Usage counters of one compiled default row.
struct MacroDefaultCounters {
    int16_t use_count;
    int16_t ref_count;
};

// A set's view of the compiled defaults: rows sorted by key ignoring case,
// with one counter record per row, or null counters.
struct MacroDefaults {
    int size = 0;
    const ParamTableRow* table = nullptr;
    MacroDefaultCounters* metat = nullptr;
};

// MacroSet::options
const unsigned MACRO_SET_KEEP_META = 0x1;       // create the metadata array
const unsigned MACRO_SET_STORE_DEFAULTS = 0x2;  // store values equal to their default
const unsigned MACRO_SET_OLD_COMMENTS = 0x4;    // read lines in the old comment mode
const unsigned MACRO_SET_PRAGMAS = 0x8;         // honour "#opt:" pragma lines
const unsigned MACRO_SET_WARN_COLON = 0x10;     // warn on the obsolete ':' assignment
const unsigned MACRO_SET_SUBMIT = 0x1000;       // submit mode ("Submit" errors)

// Open addressing over positions in MacroSet::table, keyed by the
// case-folded hash of the entry's name; a position of -1 marks a free slot.
// Each slot keeps the whole hash beside the position, so a probe compares
// names only when the hashes agree, and growing the index or renumbering
// it after a sort never reads the names again.
struct MacroSetIndex {
    struct Slot {
        int32_t position;
        uint32_t hash;
    };
    std::vector<Slot> slots;  // a power of two in size, at most half full
    int covered = -1;         // entries indexed; -1: none, rebuild
};

// Where macro_lookup found names (see the invariants at the top): a small
// open-addressing table keyed by the name as spelled (each spelling its own
// slot), filled under one context and one generation of the set.
struct MacroLookupMemo {
    enum Kind : uint8_t {
        kAbsent,      // neither an entry nor a default row
        kEntry,       // the entry at `entry`
        kPrefixRow,   // a program's override row (the text, or "" without one)
        kDefaultRow,  // a default row (its text; without one, as absent)
    };
    struct Slot {
        std::string name;
        uint32_t hash = 0;
        Kind kind = kAbsent;
        int32_t entry = -1;
        const ParamTableRow* row = nullptr;
        int counter = -1;  // the row whose usage counters a hit adds to
        bool used = false;
    };
    std::vector<Slot> slots;  // a power of two in size, at most half full
    size_t filled = 0;
    bool valid = false;
    uint32_t generation = 0;
    int size = 0;
    const MacroDefaults* defaults = nullptr;
    bool has_local_name = false;
    bool has_subsys = false;
    uint8_t without_default = 0;
    std::string local_name;
    std::string subsys;
    // The context's pointers when they last matched those texts.
    const char* local_name_seen = nullptr;
    const char* subsys_seen = nullptr;
};

struct MacroSet {
    MacroSet() = default;
    ~MacroSet();
    MacroSet(const MacroSet&) = delete;
    MacroSet& operator=(const MacroSet&) = delete;

    int size = 0;
    int allocation_size = 0;
    unsigned options = 0;
    int sorted = 0;
    MacroItem* table = nullptr;
    MacroMeta* metat = nullptr;
    StringPool pool;
    std::vector<const char*> sources;
    MacroDefaults* defaults = nullptr;
    ErrorStack* errors = nullptr;  // null: errors go to standard error
    MacroSetIndex index;
    // Moves on whenever entries change places (see the invariants).
    uint32_t generation = 0;
    // Remember where macro_lookup found each name (a set whose few names are
    // looked up again and again); kept apart from options, whose word is
    // part of what a set reports.
    bool memo_lookups = false;
    MacroLookupMemo memo;
    // See the invariants at the top.
    uint32_t value_generation = 0;
    uint32_t volatile_reads = 0;
};

// Pseudo source ids, seeded into an empty source list.
const int MACRO_SOURCE_DETECTED = 0;     // "<Detected>"
const int MACRO_SOURCE_DEFAULT = 1;      // "<Default>"
const int MACRO_SOURCE_ENVIRONMENT = 2;  // "<Environment>"
const int MACRO_SOURCE_OVER = 3;         // "<Over>"

// The identity of the source being parsed, copied into the metadata of
// every value it stores.
struct MacroSource {
    uint8_t internal;
    uint8_t is_command;
    int16_t id;
    int32_t line;
    int16_t knob_id;
    int16_t knob_offset;
};

// For values stored without a file.
extern const MacroSource kDetectedMacroSource;     // {1, 0, 0, -2, -1, -2}
extern const MacroSource kEnvironmentMacroSource;  // {0, 0, 2, -2, -1, -2}

// How a lookup or an expansion resolves names.
struct MacroEvalContext {
    const char* local_name;
    const char* subsys;
    const char* cwd;          // completes relative paths of $F(...f)
    uint8_t without_default;  // 1: never consult the compiled defaults
    uint8_t use_mask;         // bit 0 adds a use, bit 1 a reference
    uint8_t also_in_config;   // 1: fall back to the global configuration
    uint8_t is_context_ex;    // 1: ad_prefix and ad are present
    const char* ad_prefix;
    const lodax::Lodax* ad;
};

// Zero-fills ctx, takes local name and subsystem from the program identity
// (empty texts count as absent) and sets use_mask to 2.
void init_macro_eval_context(MacroEvalContext& ctx);

// ---------------------------------------------------------------- iteration

const unsigned MACRO_ITER_NO_DEFAULTS = 0x1;  // walk the set's entries only
const unsigned MACRO_ITER_DUPLICATES = 0x8;   // a name set and defaulted shows twice

// Walks a sorted set merged with its defaults in name order.
struct MacroSetIterator {
    MacroSetIterator() = default;
    MacroSetIterator(MacroSet& s, unsigned opts) : options(opts), set(&s) {}

    unsigned options = 0;
    int set_index = 0;
    int default_index = 0;
    bool at_default = false;
    MacroSet* set = nullptr;
};

// True when nothing is left; positions the iterator on its first call.
bool macro_iter_done(MacroSetIterator& it);
// Advances; false when done.
bool macro_iter_next(MacroSetIterator& it);
const char* macro_iter_key(MacroSetIterator& it);
// The raw value (a default row's default text, which may be null).
const char* macro_iter_value(MacroSetIterator& it);
// The entry's metadata, or for a default row a shared record overwritten
// by the next call; null for an entry of a set without metadata.
const MacroMeta* macro_iter_meta(MacroSetIterator& it);
// use_count + ref_count of the current position; -1 when not kept.
int macro_iter_use_count(MacroSetIterator& it);

// ---------------------------------------------------------------- operations

struct MacroSetStats {
    int pool_bytes;
    int table_bytes;
    int free_bytes;
    int entries;
    int sorted;
    int sources;
    int used;
    int referenced;
};

// Registers a source name (seeding the pseudo sources into an empty list);
// out is set up to parse it.  Returns the pooled name.
const char* macro_add_source(const char* name, MacroSet& set, MacroSource& out);

// Stores or replaces name = value.  A replacing value has its references
// to name expanded first (expand_self_refs); a new value equal to its
// compiled default is stored only for a PREFIX.NAME name or with
// MACRO_SET_STORE_DEFAULTS.  The name is not checked here.
void macro_insert(const char* name, const char* value, MacroSet& set, const MacroSource& source, MacroEvalContext& ctx);
// Starts loading where an insert of name will look for it first: a reader
// that calls this once it has the name, before the work that comes ahead
// of the insert, overlaps that load with the work.  Changes nothing.
void macro_insert_prefetch(const char* name, const MacroSet& set);

// The entry whose key is prefix.name (or name when prefix is null),
// ignoring case; null when absent.
MacroItem* find_macro_item(const char* name, const char* prefix, MacroSet& set);

// The raw value of name as ctx resolves it (local name, subsystem, the
// name, its default, the record, the global configuration), or null.
const char* macro_lookup(const char* name, MacroSet& set, MacroEvalContext& ctx);

// Default rows; a hit adds use_mask to the counters of its main row.
const ParamTableRow* find_macro_default(const char* name, MacroSet& set, int use_mask);
const ParamTableRow* find_macro_subsys_default(const char* name, const char* prefix, MacroSet& set, int use_mask);

// Usage counters; -1 for an unknown name or a set without metadata.
int macro_increment_use(const char* name, MacroSet& set);
int macro_use_count(const char* name, MacroSet& set);
int macro_ref_count(const char* name, MacroSet& set);
void macro_clear_usage(const char* name, MacroSet& set);

// Sorts the whole table by name; returns size.  A set not sorted already
// gets new table and metat arrays: an entry pointer taken before points
// nowhere after.
int macro_set_sort(MacroSet& set);
// Fills stats; the sum of the positive use counts, -1 without metadata.
int macro_set_stats(MacroSet& set, MacroSetStats& stats);

// Makes room for at least n entries (with metadata when kept).
void macro_set_reserve(MacroSet& set, int n);
// Empties the set for a reload: no entries, an empty pool and source list,
// the defaults' counters zeroed.  Options, defaults and errors are kept.
void macro_set_clear(MacroSet& set);
// The same before the set is read again: the pool keeps its largest hunk
// (empty) for the texts about to come.
void macro_set_clear_for_reading(MacroSet& set);

// Equal values for the default rule: exact, or differing only in case for
// "true"/"false" and paths; paths also treat '/' and '\\' alike.
bool values_equal(const char* a, const char* b, bool is_path);

// Reports an expansion or parse error of the set: pushed onto set.errors
// under "Submit" (submit mode) or "Config", else written to standard error.
void macro_set_error(MacroSet& set, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
// "Submit" or "Config", as macro_set_error tags its entries.
const char* macro_set_error_subsys(const MacroSet& set);

// ---------------------------------------------------------------- names

// Non-empty, and only ASCII letters, digits, '_', '.' and '/'.
bool param_name_is_valid(const char* name);
// The lookup key a remote configuration query names ("use CAT:Knob" gives
// "$CAT.Knob", "NAME = ..." gives "NAME"), malloc'd; null when it names none.
char* normalize_config_query_name(const char* text);

// ---------------------------------------------------------------- global set

// The process-wide configuration: created on first use with room for 512
// entries, attached to the compiled defaults with usage counters, options
// MACRO_SET_PRAGMAS | MACRO_SET_WARN_COLON; freed at exit.  A reader that
// wants provenance sets MACRO_SET_KEEP_META and calls macro_set_reserve,
// which creates the metadata array.
MacroSet& config_macro_set();
// Empties the global configuration (before a reload, and between tests).
void config_macro_set_clear();

// Defined with macro expansion: value with only its references to name (or
// to its bare form) replaced by the values the set holds now, malloc'd;
// null after an error pushed through macro_set_error.
char* expand_self_refs(const char* value, const char* name, MacroSet& set, MacroEvalContext& ctx);

#endif
