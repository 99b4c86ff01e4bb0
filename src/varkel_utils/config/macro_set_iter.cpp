// Walking a macro set merged with its compiled defaults in name order (see
// macro_set.h).
//
// Invariants: the set must be sorted (macro_set_sort) and its defaults are
// sorted in the same case-folding order, so one comparison of the two
// current keys decides which side comes next; at_default says which side
// the iterator stands on; a name both set and defaulted is shown once (the
// set's entry) unless MACRO_ITER_DUPLICATES asks for both.
#include "varkel_utils/config/macro_set.h"

#include "platform/ascii_text.h"
#include "varkel_utils/config/param_defaults.h"

namespace {

int default_rows(const MacroSetIterator& it) {
    if ((it.options & MACRO_ITER_NO_DEFAULTS) || it.set->defaults == nullptr) return 0;
    return it.set->defaults->size;
}

// Chooses the side of the current position from the two current keys.
void choose_side(MacroSetIterator& it) {
    const MacroSet& set = *it.set;
    const int rows = default_rows(it);
    const bool set_left = it.set_index < set.size;
    const bool defaults_left = it.default_index < rows;
    if (set_left && defaults_left) {
        int c = ascii_stricmp(set.table[it.set_index].key, set.defaults->table[it.default_index].key);
        it.at_default = c > 0;
        if (c == 0 && !(it.options & MACRO_ITER_DUPLICATES)) ++it.default_index;
    } else {
        it.at_default = !set_left && defaults_left;
    }
}

bool finished(const MacroSetIterator& it) {
    return it.set_index >= it.set->size && it.default_index >= default_rows(it);
}

}  // namespace

bool macro_iter_done(MacroSetIterator& it) {
    if (it.set == nullptr) return true;
    if (it.set_index == 0 && it.default_index == 0) {
        if (it.set->defaults == nullptr || it.set->defaults->size == 0) it.options |= MACRO_ITER_NO_DEFAULTS;
        choose_side(it);
    }
    return finished(it);
}

bool macro_iter_next(MacroSetIterator& it) {
    if (macro_iter_done(it)) return false;
    if (it.at_default) {
        ++it.default_index;
    } else {
        ++it.set_index;
    }
    choose_side(it);
    return !finished(it);
}

const char* macro_iter_key(MacroSetIterator& it) {
    if (macro_iter_done(it)) return nullptr;
    if (it.at_default) return it.set->defaults->table[it.default_index].key;
    return it.set->table[it.set_index].key;
}

const char* macro_iter_value(MacroSetIterator& it) {
    if (macro_iter_done(it)) return nullptr;
    if (it.at_default) {
        const ParamDefault* def = it.set->defaults->table[it.default_index].def;
        return def != nullptr ? def->text : nullptr;
    }
    return it.set->table[it.set_index].raw_value;
}

const MacroMeta* macro_iter_meta(MacroSetIterator& it) {
    if (macro_iter_done(it)) return nullptr;
    if (!it.at_default) return it.set->metat != nullptr ? &it.set->metat[it.set_index] : nullptr;
    static MacroMeta shared;
    const MacroDefaultCounters* counters = it.set->defaults->metat;
    shared.default_index = static_cast<int16_t>(it.default_index);
    shared.position = static_cast<int16_t>(it.set_index);
    shared.flags = MACRO_META_INTERNAL | MACRO_META_FROM_DEFAULTS;
    shared.source_id = MACRO_SOURCE_DEFAULT;
    shared.source_line = -2;
    shared.knob_id = 0;
    shared.knob_offset = 0;
    shared.use_count = counters != nullptr ? counters[it.default_index].use_count : -1;
    shared.ref_count = counters != nullptr ? counters[it.default_index].ref_count : -1;
    return &shared;
}

int macro_iter_use_count(MacroSetIterator& it) {
    if (macro_iter_done(it)) return -1;
    if (it.at_default) {
        const MacroDefaultCounters* counters = it.set->defaults->metat;
        if (counters == nullptr) return -1;
        return counters[it.default_index].use_count + counters[it.default_index].ref_count;
    }
    if (it.set->metat == nullptr) return -1;
    return it.set->metat[it.set_index].use_count + it.set->metat[it.set_index].ref_count;
}
