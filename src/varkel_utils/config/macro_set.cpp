// Storage and lookup of the macro set (see macro_set.h): inserting and
// replacing entries, finding them by name, the lookup order of a context,
// the defaults' counters, sorting and statistics.
//
// Invariants: every comparison of names folds ASCII capitals to small
// letters (ascii_stricmp), the order the compiled defaults are sorted in, so
// the set's sorted part and the defaults merge in one order; a lookup
// neither allocates nor builds a PREFIX.NAME text; table and metat always
// have allocation_size slots.
#include "varkel_utils/config/macro_set.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lodax/lodax.h"
#include "platform/ascii_text.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"

const MacroSource kDetectedMacroSource = {1, 0, MACRO_SOURCE_DETECTED, -2, -1, -2};
const MacroSource kEnvironmentMacroSource = {0, 0, MACRO_SOURCE_ENVIRONMENT, -2, -1, -2};

namespace {

const int kFirstTableSize = 32;

inline int fold(char c) { return ascii_tolower(static_cast<unsigned char>(c)); }

int compare_key(const char* key, const char* prefix, const char* name) {
    return param_compare_joined(key, prefix, '.', name);
}

void add_use(int16_t& use_count, int16_t& ref_count, int use_mask) {
    if (use_mask & 1) ++use_count;
    if (use_mask & 2) ++ref_count;
}

void count_default(MacroSet& set, int index, int use_mask) {
    if (index < 0 || set.defaults == nullptr || set.defaults->metat == nullptr) return;
    MacroDefaultCounters& c = set.defaults->metat[index];
    add_use(c.use_count, c.ref_count, use_mask);
}

void count_entry(MacroSet& set, const MacroItem* item, int use_mask) {
    if (set.metat == nullptr || use_mask == 0) return;
    MacroMeta& m = set.metat[item - set.table];
    add_use(m.use_count, m.ref_count, use_mask);
}

int default_index(const MacroSet& set, const char* name) {
    if (set.defaults == nullptr) return -1;
    return param_table_search_index(set.defaults->table, set.defaults->size, name, param_compare_names);
}

// The default a stored value of name is compared with: the row of name, or
// for PREFIX.NAME without a row of its own, the row of NAME.
struct InsertDefault {
    int index = -1;
    bool via_bare = false;  // found for the part after the prefix
    const char* text = nullptr;
    bool is_path = false;
};

InsertDefault insert_default(const MacroSet& set, const char* name) {
    InsertDefault d;
    d.index = default_index(set, name);
    if (d.index < 0) {
        const char* dot = std::strchr(name, '.');
        if (dot == nullptr) return d;
        d.index = default_index(set, dot + 1);
        if (d.index < 0) return d;
        d.via_bare = true;
    }
    const ParamDefault* def = set.defaults->table[d.index].def;
    if (def != nullptr) {
        d.text = def->text;
        d.is_path = (def->flags & PARAM_FLAG_PATH) != 0;
    }
    return d;
}

void init_meta_slot(MacroMeta& m, int position) {
    m.default_index = -1;
    m.position = static_cast<int16_t>(position);
    m.flags = 0;
    m.source_id = 0;
    m.source_line = -2;
    m.knob_id = -1;
    m.knob_offset = -2;
    m.use_count = 0;
    m.ref_count = 0;
}

void* grow_array(void* old, size_t elem, int count) {
    void* p = std::realloc(old, elem * static_cast<size_t>(count));
    if (p == nullptr) VARKEL_FATAL("Out of memory!");
    return p;
}

// Gives table (and metat, when kept or asked for) room for n entries.
void grow_table(MacroSet& set, int n) {
    bool want_meta = set.metat != nullptr || (set.options & MACRO_SET_KEEP_META) != 0;
    if (n > set.allocation_size) {
        set.table = static_cast<MacroItem*>(grow_array(set.table, sizeof(MacroItem), n));
        std::memset(static_cast<void*>(set.table + set.allocation_size), 0,
                    sizeof(MacroItem) * static_cast<size_t>(n - set.allocation_size));
        if (set.metat != nullptr) {
            set.metat = static_cast<MacroMeta*>(grow_array(set.metat, sizeof(MacroMeta), n));
            std::memset(static_cast<void*>(set.metat + set.allocation_size), 0,
                        sizeof(MacroMeta) * static_cast<size_t>(n - set.allocation_size));
        }
        set.allocation_size = n;
    }
    if (want_meta && set.metat == nullptr && set.allocation_size > 0) {
        set.metat = static_cast<MacroMeta*>(std::calloc(static_cast<size_t>(set.allocation_size), sizeof(MacroMeta)));
        if (set.metat == nullptr) VARKEL_FATAL("Out of memory!");
        // Entries stored before provenance was kept have none to tell.
        for (int i = 0; i < set.size; ++i) {
            init_meta_slot(set.metat[i], i);
            set.metat[i].default_index = static_cast<int16_t>(default_index(set, set.table[i].key));
        }
    }
}

bool present(const char* text) { return text != nullptr && *text != '\0'; }

// ---- the name index

const uint32_t kHashSeed = 2166136261u;

uint32_t hash_folded(uint32_t h, const char* text) {
    for (const char* p = text; *p; ++p) h = (h ^ static_cast<uint32_t>(fold(*p))) * 16777619u;
    return h;
}

// The hash of prefix.name (of name when prefix is null): the hash of the
// key that compare_key finds equal, without building it.
uint32_t hash_joined(const char* prefix, const char* name) {
    uint32_t h = kHashSeed;
    if (prefix != nullptr) {
        h = hash_folded(h, prefix);
        h = (h ^ static_cast<uint32_t>('.')) * 16777619u;
    }
    return hash_folded(h, name);
}

const MacroSetIndex::Slot kFreeSlot = {-1, 0};

void index_place(MacroSetIndex& index, uint32_t hash, int position) {
    const size_t mask = index.slots.size() - 1;
    size_t at = hash & mask;
    while (index.slots[at].position >= 0) at = (at + 1) & mask;
    index.slots[at] = {position, hash};
}

size_t index_slots_for(int entries) {
    size_t slots = 64;
    while (slots < 2 * static_cast<size_t>(entries)) slots *= 2;
    return slots;
}

// Hashes every name of the table again (the entries changed behind the
// index, or it was never built).  The index never shrinks: a set emptied to
// be read again refills slots as many as it had, without growing them anew
// (each growth allocates, and frees what the allocator may hand back to the
// system only to fault it in again).
void index_rebuild(MacroSet& set, int room) {
    const size_t slots = std::max(index_slots_for(std::max(room, set.size)), set.index.slots.size());
    set.index.slots.assign(slots, kFreeSlot);
    for (int i = 0; i < set.size; ++i) index_place(set.index, hash_joined(nullptr, set.table[i].key), i);
    set.index.covered = set.size;
}

// Moves the index into a larger slot array from the hashes it keeps.
void index_grow(MacroSetIndex& index, int room) {
    std::vector<MacroSetIndex::Slot> old(index_slots_for(room), kFreeSlot);
    old.swap(index.slots);
    for (const MacroSetIndex::Slot& slot : old) {
        if (slot.position >= 0) index_place(index, slot.hash, slot.position);
    }
}

// Brings the index up to the set's entries when they changed behind it.
MacroSetIndex& current_index(MacroSet& set) {
    if (set.index.covered != set.size) index_rebuild(set, set.size);
    return set.index;
}

// Indexes the entry just appended at the set's end under its hash, when
// the index is in use (else the next find that wants it builds it).
void index_appended(MacroSet& set, uint32_t hash) {
    MacroSetIndex& index = set.index;
    if (index.covered != set.size - 1) return;
    if (2 * static_cast<size_t>(set.size) > index.slots.size()) index_grow(index, 2 * set.size);
    index_place(index, hash, set.size - 1);
    index.covered = set.size;
}

// Up to this many entries (a submit description, say) a scan of the tail
// and a search of the sorted part cost less than hashing the name.
const int kSmallSet = 32;

MacroItem* find_in_small_set(const char* name, const char* prefix, MacroSet& set) {
    for (int i = set.sorted; i < set.size; ++i) {
        if (compare_key(set.table[i].key, prefix, name) == 0) return &set.table[i];
    }
    int lo = 0, hi = std::min(set.sorted, set.size) - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = compare_key(set.table[mid].key, prefix, name);
        if (c == 0) return &set.table[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

}  // namespace

MacroSet::~MacroSet() {
    std::free(table);
    std::free(metat);
}

void init_macro_eval_context(MacroEvalContext& ctx) {
    std::memset(&ctx, 0, sizeof(ctx));
    SubsystemInfo* me = get_mySubSystem();
    const char* local = me->getLocalName();
    const char* subsys = me->getConfigName();
    ctx.local_name = present(local) ? local : nullptr;
    ctx.subsys = present(subsys) ? subsys : nullptr;
    ctx.use_mask = 2;
}

bool values_equal(const char* a, const char* b, bool is_path) {
    if (a == nullptr || b == nullptr) return a == b;
    if (std::strcmp(a, b) == 0) return true;
    if (ascii_stricmp(a, b) == 0) {
        return is_path || ascii_stricmp(a, "true") == 0 || ascii_stricmp(a, "false") == 0;
    }
    if (!is_path) return false;
    for (;; ++a, ++b) {
        char ca = *a == '\\' ? '/' : *a;
        char cb = *b == '\\' ? '/' : *b;
        if (fold(ca) != fold(cb)) return false;
        if (ca == '\0') return true;
    }
}

const char* macro_add_source(const char* name, MacroSet& set, MacroSource& out) {
    if (set.sources.empty()) {
        for (const char* pseudo : {"<Detected>", "<Default>", "<Environment>", "<Over>"}) set.sources.push_back(pseudo);
    }
    out.internal = 0;
    out.is_command = 0;
    out.id = static_cast<int16_t>(set.sources.size());
    out.line = 0;
    out.knob_id = -1;
    out.knob_offset = -2;
    const char* pooled = set.pool.insert(name ? name : "");
    set.sources.push_back(pooled);
    return pooled;
}

namespace {

// find_macro_item with the hash of prefix.name already taken.
MacroItem* find_hashed(const char* name, const char* prefix, uint32_t hash, MacroSet& set) {
    if (name == nullptr || set.table == nullptr || set.size == 0) return nullptr;
    if (set.size <= kSmallSet) return find_in_small_set(name, prefix, set);
    const MacroSetIndex& index = current_index(set);
    const size_t mask = index.slots.size() - 1;
    for (size_t at = hash & mask; index.slots[at].position >= 0; at = (at + 1) & mask) {
        if (index.slots[at].hash != hash) continue;
        MacroItem& item = set.table[index.slots[at].position];
        if (compare_key(item.key, prefix, name) == 0) return &item;
    }
    return nullptr;
}

// The hash of name, having started to load the index slot a find of it
// begins at: in a set larger than the caches that load is most of an
// insert's wait, and the work between this and the find hides it.
uint32_t prefetched_hash(const char* name, const MacroSet& set) {
    const uint32_t hash = hash_joined(nullptr, name);
    const MacroSetIndex& index = set.index;
    if (index.covered == set.size && !index.slots.empty())
        __builtin_prefetch(&index.slots[hash & (index.slots.size() - 1)]);
    return hash;
}

}  // namespace

void macro_insert_prefetch(const char* name, const MacroSet& set) {
    if (name != nullptr && set.size > kSmallSet) prefetched_hash(name, set);
}

MacroItem* find_macro_item(const char* name, const char* prefix, MacroSet& set) {
    if (name == nullptr || set.table == nullptr || set.size == 0) return nullptr;
    if (set.size <= kSmallSet) return find_in_small_set(name, prefix, set);
    return find_hashed(name, prefix, hash_joined(prefix, name), set);
}

void macro_insert(const char* name, const char* value, MacroSet& set, const MacroSource& source,
                  MacroEvalContext& ctx) {
    if (name == nullptr || *name == '\0') return;
    // Any set: an insert into a set that is not the global one only costs
    // the memos one more read.
    note_config_change();
    ++set.value_generation;
    if (value == nullptr) value = "";
    const uint32_t hash = prefetched_hash(name, set);
    const InsertDefault d = insert_default(set, name);

    if (MacroItem* item = find_hashed(name, nullptr, hash, set)) {
        // Only a '$' can start a reference to the entry itself.
        if (std::strchr(value, '$') != nullptr) {
            char* expanded = expand_self_refs(value, name, set, ctx);
            if (expanded == nullptr) return;  // the expander has reported why
            if (std::strcmp(expanded, item->raw_value) != 0) item->raw_value = set.pool.insert(expanded);
            std::free(expanded);
        } else if (std::strcmp(value, item->raw_value) != 0) {
            item->raw_value = set.pool.insert(value);
        }
        if (set.metat != nullptr) {
            MacroMeta& m = set.metat[item - set.table];
            m.source_id = source.id;
            m.source_line = static_cast<int16_t>(source.line);
            m.knob_id = source.knob_id;
            m.knob_offset = source.knob_offset;
            m.flags &= ~(MACRO_META_INTERNAL | MACRO_META_FROM_DEFAULTS | MACRO_META_MATCHES_DEFAULT);
            if (source.internal) m.flags |= MACRO_META_INTERNAL;
            if ((d.text != nullptr && item->raw_value == d.text) || values_equal(d.text, item->raw_value, d.is_path))
                m.flags |= MACRO_META_MATCHES_DEFAULT;
        }
        return;
    }

    const bool matches = values_equal(d.text, value, d.is_path);
    // A value equal to its default is answered by the defaults already.
    if (matches && !d.via_bare && (set.options & MACRO_SET_STORE_DEFAULTS) == 0) return;

    if (set.size + 1 >= set.allocation_size) {
        grow_table(set, set.allocation_size > 0 ? set.allocation_size * 2 : kFirstTableSize);
    }
    const int index = set.size;
    MacroItem& item = set.table[index];
    const ParamTableRow* row = d.index >= 0 ? &set.defaults->table[d.index] : nullptr;
    item.key = (row != nullptr && std::strcmp(row->key, name) == 0) ? row->key : set.pool.insert(name);
    item.raw_value = matches ? d.text : set.pool.insert(value);
    if (set.metat != nullptr) {
        MacroMeta& m = set.metat[index];
        init_meta_slot(m, index);
        m.default_index = static_cast<int16_t>(d.index);
        if (matches) m.flags |= MACRO_META_MATCHES_DEFAULT;
        if (source.internal) m.flags |= MACRO_META_INTERNAL;
        m.source_id = source.id;
        m.source_line = static_cast<int16_t>(source.line);
        m.knob_id = source.knob_id;
        m.knob_offset = source.knob_offset;
    }
    set.size = index + 1;
    ++set.generation;
    index_appended(set, hash);
}

namespace {

// The default row of name and the row whose counters a hit adds to.
const ParamTableRow* resolve_macro_default(const char* name, MacroSet& set, int& counter) {
    counter = -1;
    if (name == nullptr || set.defaults == nullptr) return nullptr;
    if (const char* dot = std::strchr(name, '.')) {
        // The override tables end a program name at its '.', so name itself
        // selects the table.
        if (const ParamTableRow* row = param_subsys_default_lookup(name, dot + 1)) {
            counter = default_index(set, dot + 1);
            return row;
        }
    }
    counter = default_index(set, name);
    return counter < 0 ? nullptr : &set.defaults->table[counter];
}

const ParamTableRow* resolve_macro_subsys_default(const char* name, const char* prefix, MacroSet& set, int& counter) {
    counter = -1;
    if (name == nullptr || prefix == nullptr) return nullptr;
    const ParamTableRow* row = param_subsys_default_lookup(prefix, name);
    if (row != nullptr) counter = default_index(set, name);
    return row;
}

// Where the set and its defaults answer name under ctx, as a memo slot
// (kind, entry, row, counter); usage is not counted here.
void resolve_in_set(const char* name, MacroSet& set, const MacroEvalContext& ctx, MacroLookupMemo::Slot& out) {
    const bool use_defaults = set.defaults != nullptr && !ctx.without_default;
    out.kind = MacroLookupMemo::kAbsent;
    for (const char* prefix : {ctx.local_name, ctx.subsys}) {
        if (!present(prefix)) continue;
        if (MacroItem* item = find_macro_item(name, prefix, set)) {
            out.kind = MacroLookupMemo::kEntry;
            out.entry = static_cast<int32_t>(item - set.table);
            return;
        }
        if (use_defaults) {
            out.row = resolve_macro_subsys_default(name, prefix, set, out.counter);
            if (out.row != nullptr) {
                out.kind = MacroLookupMemo::kPrefixRow;
                return;
            }
        }
    }
    if (MacroItem* item = find_macro_item(name, nullptr, set)) {
        out.kind = MacroLookupMemo::kEntry;
        out.entry = static_cast<int32_t>(item - set.table);
        return;
    }
    if (use_defaults) {
        out.row = resolve_macro_default(name, set, out.counter);
        if (out.row != nullptr) out.kind = MacroLookupMemo::kDefaultRow;
    }
}

void count_live_row(MacroSet& set, const ParamTableRow* row) {
    if (row->def != nullptr && (row->def->flags & PARAM_FLAG_LIVE) != 0) ++set.volatile_reads;
}

// The text a resolution answers, counting the use as the searches would
// have; null to go on to the record and the global configuration.
const char* answer_resolution(const MacroLookupMemo::Slot& found, MacroSet& set, int use_mask) {
    switch (found.kind) {
        case MacroLookupMemo::kEntry:
            count_entry(set, &set.table[found.entry], use_mask);
            if (set.metat != nullptr && (set.metat[found.entry].flags & MACRO_META_LIVE) != 0) ++set.volatile_reads;
            return set.table[found.entry].raw_value;
        case MacroLookupMemo::kPrefixRow:
            count_default(set, found.counter, use_mask);
            count_live_row(set, found.row);
            return found.row->def != nullptr ? found.row->def->text : "";
        case MacroLookupMemo::kDefaultRow:
            count_default(set, found.counter, use_mask);
            count_live_row(set, found.row);
            return found.row->def != nullptr ? found.row->def->text : nullptr;
        case MacroLookupMemo::kAbsent: break;
    }
    return nullptr;
}

bool same_name(const std::string& kept, bool had, const char* now) {
    return present(now) ? had && std::strcmp(kept.c_str(), now) == 0 : !had;
}

void keep_name(std::string& kept, bool& had, const char* now) {
    had = present(now);
    kept = had ? now : "";
}

// Empties the memo when the set or the context is not the one it was
// filled under, and takes the present ones.
void refresh_memo(MacroLookupMemo& memo, const MacroSet& set, const MacroEvalContext& ctx) {
    if (memo.valid && memo.generation == set.generation && memo.size == set.size && memo.defaults == set.defaults &&
        memo.without_default == ctx.without_default) {
        // The same texts as last time (the engine's context passes the
        // same two pointers every time): no compare of their bytes.
        if (ctx.local_name == memo.local_name_seen && ctx.subsys == memo.subsys_seen) return;
        if (same_name(memo.local_name, memo.has_local_name, ctx.local_name) &&
            same_name(memo.subsys, memo.has_subsys, ctx.subsys)) {
            memo.local_name_seen = ctx.local_name;
            memo.subsys_seen = ctx.subsys;
            return;
        }
    }
    memo.local_name_seen = ctx.local_name;
    memo.subsys_seen = ctx.subsys;
    for (MacroLookupMemo::Slot& slot : memo.slots) slot.used = false;
    memo.filled = 0;
    memo.valid = true;
    memo.generation = set.generation;
    memo.size = set.size;
    memo.defaults = set.defaults;
    memo.without_default = ctx.without_default;
    keep_name(memo.local_name, memo.has_local_name, ctx.local_name);
    keep_name(memo.subsys, memo.has_subsys, ctx.subsys);
}

uint32_t hash_exact(const char* text) {
    uint32_t h = kHashSeed;
    for (const char* p = text; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h;
}

void memo_grow(MacroLookupMemo& memo) {
    std::vector<MacroLookupMemo::Slot> old;
    old.swap(memo.slots);
    memo.slots.resize(old.empty() ? 64 : 2 * old.size());
    const size_t mask = memo.slots.size() - 1;
    for (MacroLookupMemo::Slot& slot : old) {
        if (!slot.used) continue;
        size_t at = slot.hash & mask;
        while (memo.slots[at].used) at = (at + 1) & mask;
        memo.slots[at] = std::move(slot);
    }
}

// The memo's slot for name, resolved now when it is new.
const MacroLookupMemo::Slot& memo_slot(const char* name, MacroSet& set, const MacroEvalContext& ctx) {
    MacroLookupMemo& memo = set.memo;
    refresh_memo(memo, set, ctx);
    if (2 * (memo.filled + 1) > memo.slots.size()) memo_grow(memo);
    const uint32_t hash = hash_exact(name);
    const size_t mask = memo.slots.size() - 1;
    size_t at = hash & mask;
    for (; memo.slots[at].used; at = (at + 1) & mask) {
        const MacroLookupMemo::Slot& slot = memo.slots[at];
        if (slot.hash == hash && slot.name == name) return slot;
    }
    MacroLookupMemo::Slot& slot = memo.slots[at];
    slot = MacroLookupMemo::Slot{};
    slot.name = name;
    slot.hash = hash;
    resolve_in_set(name, set, ctx, slot);
    slot.used = true;
    ++memo.filled;
    return slot;
}

// The record's attribute, for a name that begins with the context's prefix.
const char* lookup_in_record(const char* name, const MacroEvalContext& ctx) {
    size_t n = std::strlen(ctx.ad_prefix);
    if (ascii_strnicmp(name, ctx.ad_prefix, n) != 0) return nullptr;
    const lodax::ExprTree* expr = ctx.ad->Lookup(std::string(name + n));
    if (expr == nullptr) return nullptr;
    const char* text = nullptr;
    if (ExprIsLiteralString(expr, text)) return text;
    return expr_to_text(expr);
}

}  // namespace

const ParamTableRow* find_macro_default(const char* name, MacroSet& set, int use_mask) {
    int counter = -1;
    const ParamTableRow* row = resolve_macro_default(name, set, counter);
    if (row != nullptr) count_default(set, counter, use_mask);
    return row;
}

const ParamTableRow* find_macro_subsys_default(const char* name, const char* prefix, MacroSet& set, int use_mask) {
    int counter = -1;
    const ParamTableRow* row = resolve_macro_subsys_default(name, prefix, set, counter);
    if (row != nullptr) count_default(set, counter, use_mask);
    return row;
}

const char* macro_lookup(const char* name, MacroSet& set, MacroEvalContext& ctx) {
    if (name == nullptr) return nullptr;
    const char* value = nullptr;
    if (set.memo_lookups) {
        value = answer_resolution(memo_slot(name, set, ctx), set, ctx.use_mask);
    } else {
        MacroLookupMemo::Slot found;
        resolve_in_set(name, set, ctx, found);
        value = answer_resolution(found, set, ctx.use_mask);
    }
    if (value != nullptr) return value;

    if (ctx.is_context_ex && ctx.ad != nullptr && ctx.ad_prefix != nullptr) {
        if (const char* text = lookup_in_record(name, ctx)) {
            // The record is the caller's: nothing here sees it change.
            ++set.volatile_reads;
            return text;
        }
    }

    if (ctx.also_in_config) {
        MacroEvalContext global;
        init_macro_eval_context(global);
        const char* config_value = macro_lookup(name, config_macro_set(), global);
        if (present(config_value)) {
            ++set.volatile_reads;
            return config_value;
        }
    }
    return nullptr;
}

int macro_increment_use(const char* name, MacroSet& set) {
    MacroItem* item = find_macro_item(name, nullptr, set);
    if (item == nullptr || set.metat == nullptr) return -1;
    MacroMeta& m = set.metat[item - set.table];
    return ++m.use_count;
}

int macro_use_count(const char* name, MacroSet& set) {
    MacroItem* item = find_macro_item(name, nullptr, set);
    if (item == nullptr || set.metat == nullptr) return -1;
    return set.metat[item - set.table].use_count;
}

int macro_ref_count(const char* name, MacroSet& set) {
    MacroItem* item = find_macro_item(name, nullptr, set);
    if (item == nullptr || set.metat == nullptr) return -1;
    return set.metat[item - set.table].ref_count;
}

void macro_clear_usage(const char* name, MacroSet& set) {
    MacroItem* item = find_macro_item(name, nullptr, set);
    if (item == nullptr || set.metat == nullptr) return;
    MacroMeta& m = set.metat[item - set.table];
    m.use_count = 0;
    m.ref_count = 0;
}

namespace {

// The sort orders positions by a key that holds, as one number, the eight
// folded characters after the prefix every name of the set shares, so
// nearly every step of the sort is one compare of two numbers; only names
// equal in those characters are compared further, from there on.
struct SortKey {
    uint64_t head;
    uint32_t skip;  // characters the head stands for: the shared prefix and the eight
    int32_t index;
};

uint32_t keys_skip(const SortKey& key) { return key.skip; }

// The length of the prefix, folded, that all the set's names share.
size_t shared_prefix(const MacroSet& set) {
    const char* first = set.table[0].key;
    size_t shared = std::strlen(first);
    for (int i = 1; i < set.size && shared > 0; ++i) {
        const char* key = set.table[i].key;
        size_t n = 0;
        while (n < shared && key[n] != '\0' && fold(key[n]) == fold(first[n])) ++n;
        shared = n;
    }
    return shared;
}

// Eight folded characters from the text as a number that orders as the
// characters do (a name ending early fills with zeros, below every
// character).
uint64_t folded_head(const char* text) {
    uint64_t head = 0;
    int n = 0;
    for (; n < 8 && text[n] != '\0'; ++n) head = (head << 8) | static_cast<unsigned char>(fold(text[n]));
    return n == 0 ? 0 : head << (8 * (8 - n));
}

std::vector<SortKey> sort_keys(const MacroSet& set) {
    const size_t shared = shared_prefix(set);
    std::vector<SortKey> keys(static_cast<size_t>(set.size));
    for (int i = 0; i < set.size; ++i) {
        keys[i].head = folded_head(set.table[i].key + shared);
        keys[i].skip = static_cast<uint32_t>(shared + 8);
        keys[i].index = i;
    }
    return keys;
}

// Names whose first skip characters are equal, folded: the rest compared
// as the folded bytes compare (a name that ended within them equals the
// other, which ended there too).
bool folded_tail_less(const char* a, const char* b, uint32_t skip) {
    for (uint32_t n = 0; n < skip; ++n) {
        if (a[n] == '\0') return false;
    }
    for (const char *p = a + skip, *q = b + skip;; ++p, ++q) {
        const int ca = fold(*p), cb = fold(*q);
        if (ca != cb) return ca < cb;
        if (ca == 0) return false;
    }
}

// Below this many entries a run of keys is sorted by comparing; above it,
// its heads are ordered a byte at a time (in time linear in the run) and
// each run of equal heads is ordered again by its names' next eight
// characters.
const size_t kRadixSortFrom = 64;

// A stable ordering of keys[0, n) by head: one counting pass per byte of
// the heads, lowest first, skipping every byte that all the heads share.
void order_by_head(SortKey* keys, size_t n, std::vector<SortKey>& spare) {
    uint32_t counts[8][256] = {};
    for (size_t i = 0; i < n; ++i) {
        for (int b = 0; b < 8; ++b) ++counts[b][(keys[i].head >> (8 * b)) & 0xff];
    }
    if (spare.size() < n) spare.resize(n);
    SortKey* from = keys;
    SortKey* to = spare.data();
    for (int b = 0; b < 8; ++b) {
        uint32_t* count = counts[b];
        if (count[(keys[0].head >> (8 * b)) & 0xff] == n) continue;
        uint32_t at = 0;
        for (uint32_t& c : counts[b]) {
            const uint32_t here = c;
            c = at;
            at += here;
        }
        for (size_t i = 0; i < n; ++i) to[count[(from[i].head >> (8 * b)) & 0xff]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys) std::copy(from, from + n, keys);
}

// Sorts keys[0, n), whose names agree, folded, in their first skip - 8
// characters and whose heads hold the eight after those, by comparing.
void compare_sort(const MacroSet& set, SortKey* keys, size_t n) {
    std::sort(keys, keys + n, [&](const SortKey& a, const SortKey& b) {
        if (a.head != b.head) return a.head < b.head;
        return folded_tail_less(set.table[a.index].key, set.table[b.index].key, keys_skip(a));
    });
}

// Gives keys[0, n), whose heads are equal and stand for eight characters
// all their names have, the heads of the next eight characters.
void head_on(const MacroSet& set, SortKey* keys, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        keys[i].head = folded_head(set.table[keys[i].index].key + keys[i].skip);
        keys[i].skip += 8;
    }
}

// Sorts keys into the order of their names (see SortKey): a run of
// kRadixSortFrom keys or more is ordered by head, and each of its runs of
// equal heads is kept to be ordered by the next eight characters (a list
// of runs, not a recursion: names that share long parts would nest
// deeply).
void sort_keys_in_order(const MacroSet& set, std::vector<SortKey>& keys) {
    std::vector<SortKey> spare;
    std::vector<std::pair<size_t, size_t>> runs{{0, keys.size()}};
    while (!runs.empty()) {
        const size_t first = runs.back().first, n = runs.back().second;
        runs.pop_back();
        SortKey* run = keys.data() + first;
        if (n < kRadixSortFrom) {
            compare_sort(set, run, n);
            continue;
        }
        order_by_head(run, n, spare);
        for (size_t from = 0; from < n;) {
            size_t to = from + 1;
            while (to < n && run[to].head == run[from].head) ++to;
            // Heads whose last character is a zero stand for names that
            // ended there: equal names, in no further order.
            if (to - from > 1 && (run[from].head & 0xff) != 0) {
                head_on(set, run + from, to - from);
                runs.emplace_back(first + from, to - from);
            }
            from = to;
        }
    }
}

// A copy of the first count slots of from, in the order keys gives (slot
// to takes from[keys[to].index]), in a new array of slots slots whose tail
// is copied as it is.  Gathering reads at random but writes in order, and
// no read waits on the one before it, so a set larger than the caches
// sorts at the memory's pace rather than at its latency's (following the
// permutation's cycles in place chains every step on a miss).
template <typename T>
T* gathered(const T* from, const std::vector<SortKey>& keys, int count, int slots) {
    T* to = static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(slots)));
    if (to == nullptr) VARKEL_FATAL("Out of memory!");
    for (int i = 0; i < count; ++i) to[i] = from[keys[static_cast<size_t>(i)].index];
    std::memcpy(static_cast<void*>(to + count), from + count, sizeof(T) * static_cast<size_t>(slots - count));
    return to;
}

// Puts every entry (and its metadata) at its place in the order.
void move_into_order(MacroSet& set, const std::vector<SortKey>& keys) {
    MacroItem* table = gathered(set.table, keys, set.size, set.allocation_size);
    std::free(set.table);
    set.table = table;
    if (set.metat == nullptr) return;
    MacroMeta* metat = gathered(set.metat, keys, set.size, set.allocation_size);
    std::free(set.metat);
    set.metat = metat;
    for (int i = 0; i < set.size; ++i) set.metat[i].position = static_cast<int16_t>(i);
}

// Renumbers the index for the order keys gives (keys[to].index is the
// entry's place before the sort), when it covered every entry; its slots
// and hashes stay as they are.
void index_follow_order(MacroSet& set, const std::vector<SortKey>& keys) {
    if (set.index.covered != set.size) {
        set.index.covered = -1;
        return;
    }
    std::vector<int32_t> moved_to(keys.size());
    for (size_t to = 0; to < keys.size(); ++to)
        moved_to[static_cast<size_t>(keys[to].index)] = static_cast<int32_t>(to);
    for (MacroSetIndex::Slot& slot : set.index.slots) {
        if (slot.position >= 0) slot.position = moved_to[static_cast<size_t>(slot.position)];
    }
}

}  // namespace

int macro_set_sort(MacroSet& set) {
    // A set sorted whole (the submit engine asks before every walk of its
    // keys, once or more per job) keeps its places and its lookup memo.
    if (set.size < 2 || set.sorted == set.size) return set.size;
    std::vector<SortKey> keys = sort_keys(set);
    sort_keys_in_order(set, keys);
    index_follow_order(set, keys);
    move_into_order(set, keys);
    set.sorted = set.size;
    ++set.generation;
    return set.size;
}

int macro_set_stats(MacroSet& set, MacroSetStats& stats) {
    std::memset(&stats, 0, sizeof(stats));
    stats.sorted = set.sorted;
    stats.sources = static_cast<int>(set.sources.size());
    stats.entries = set.size;
    int hunks = 0;
    stats.pool_bytes = set.pool.usage(hunks, stats.free_bytes);
    const int per_entry =
        static_cast<int>(sizeof(MacroItem)) + (set.metat != nullptr ? static_cast<int>(sizeof(MacroMeta)) : 0);
    stats.table_bytes = static_cast<int>(sizeof(const char*)) * stats.sources + set.size * per_entry;
    stats.free_bytes += (set.allocation_size - set.size) * per_entry;
    if (set.metat == nullptr) {
        stats.used = -1;
        stats.referenced = -1;
        return -1;
    }
    int total = 0;
    auto tally = [&](int use_count, int ref_count) {
        if (use_count != 0) ++stats.used;
        if (ref_count != 0) ++stats.referenced;
        if (use_count > 0) total += use_count;
    };
    for (int i = 0; i < set.size; ++i) tally(set.metat[i].use_count, set.metat[i].ref_count);
    if (set.defaults != nullptr && set.defaults->metat != nullptr) {
        for (int i = 0; i < set.defaults->size; ++i)
            tally(set.defaults->metat[i].use_count, set.defaults->metat[i].ref_count);
    }
    return total;
}

void macro_set_reserve(MacroSet& set, int n) { grow_table(set, std::max(n, set.allocation_size)); }

namespace {

void empty_set(MacroSet& set, bool keep_largest_hunk) {
    note_config_change();
    if (set.table != nullptr)
        std::memset(static_cast<void*>(set.table), 0, sizeof(MacroItem) * static_cast<size_t>(set.allocation_size));
    if (set.metat != nullptr)
        std::memset(static_cast<void*>(set.metat), 0, sizeof(MacroMeta) * static_cast<size_t>(set.allocation_size));
    set.size = 0;
    set.sorted = 0;
    set.index.covered = -1;
    ++set.generation;
    ++set.value_generation;
    if (keep_largest_hunk) {
        set.pool.clear_keeping_largest();
    } else {
        set.pool.clear();
    }
    set.sources.clear();
    if (set.defaults != nullptr && set.defaults->metat != nullptr) {
        std::memset(static_cast<void*>(set.defaults->metat), 0,
                    sizeof(MacroDefaultCounters) * static_cast<size_t>(set.defaults->size));
    }
}

}  // namespace

void macro_set_clear(MacroSet& set) { empty_set(set, false); }

void macro_set_clear_for_reading(MacroSet& set) { empty_set(set, true); }

const char* macro_set_error_subsys(const MacroSet& set) {
    return (set.options & MACRO_SET_SUBMIT) ? "Submit" : "Config";
}

void macro_set_error(MacroSet& set, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string message;
    if (n >= 0) {
        message.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&message[0], message.size(), format, again);
        message.resize(static_cast<size_t>(n));
    }
    va_end(again);
    if (set.errors != nullptr) {
        set.errors->pushEntry(macro_set_error_subsys(set), code, n >= 0 ? message.c_str() : "null");
    } else if (n >= 0) {
        std::fputs(message.c_str(), stderr);
    } else {
        std::fprintf(stderr, "ERROR %d", code);
    }
}

namespace {
std::atomic<uint64_t> g_config_changes{1};
}  // namespace

uint64_t config_change_count() { return g_config_changes.load(std::memory_order_acquire); }

void note_config_change() { g_config_changes.fetch_add(1, std::memory_order_acq_rel); }

MacroSet& config_macro_set() {
    // Declared so that at exit the set goes first and the counters it
    // points at last.
    static std::vector<MacroDefaultCounters> counters;
    static MacroDefaults defaults;
    static MacroSet set;
    static const bool created = [] {
        counters.assign(static_cast<size_t>(kParamDefaultCount), MacroDefaultCounters{0, 0});
        defaults.size = kParamDefaultCount;
        defaults.table = kParamDefaultRows;
        defaults.metat = counters.data();
        set.defaults = &defaults;
        set.options = MACRO_SET_PRAGMAS | MACRO_SET_WARN_COLON;
        grow_table(set, 512);
        return true;
    }();
    (void)created;
    return set;
}

void config_macro_set_clear() { macro_set_clear(config_macro_set()); }
