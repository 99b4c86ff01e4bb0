// The engine itself: macro set, default macros, live variables, lookups,
// errors and reports.
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/current_dir.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/submit/submit_utils.h"

const char kSubmitParallelNodeMarker[] = "#pArAlLeLnOdE#";
const char kSubmitMpiNodeMarker[] = "#MpInOdE#";

namespace {

// The values the compiled rows point at.  The platform values are filled
// by load_platform_macros; every other one is constant, and the live ones
// and SUBMIT_FILE are replaced per engine by pool records.
const ParamDefault kStrictFalse{
    "SubmitWarnEmptyMatches=false\nSubmitFailEmptyMatches=false\nSubmitWarnDuplicateMatches=false\n"
    "SubmitFailEmptyFields=false\nSubmitWarnEmptyFields=false\n",
    0};
const ParamDefault kStrictHarsh{
    "SubmitWarnEmptyMatches=true\nSubmitFailEmptyMatches=true\nSubmitWarnDuplicateMatches=true\n"
    "SubmitFailEmptyFields=true\nSubmitWarnEmptyFields=true\n",
    0};
const ParamDefault kStrictTrue{
    "SubmitWarnEmptyMatches=true\nSubmitFailEmptyMatches=true\nSubmitWarnDuplicateMatches=true\n"
    "SubmitFailEmptyFields=false\nSubmitWarnEmptyFields=true\n",
    0};
// This build runs on Linux, so the two system tests answer for it.
const ParamDefault kIsLinux{"1", 0};
const ParamDefault kIsWindows{"0", 0};
const ParamDefault kRequestCpus{"$(RequestCPUs)", 0};
const ParamDefault kRequestMemory{"$(RequestMemory)", 0};
const ParamDefault kVmMemory{"$(Request_Memory)", 0};
const ParamDefault kVmVcpus{"$(Request_CPUs)", 0};
const ParamDefault kLiveNode{"", 0};
const ParamDefault kLiveCluster{"1", 0};
const ParamDefault kLiveProcess{"0", 0};
const ParamDefault kLiveRow{"0", 0};
const ParamDefault kLiveStep{"0", 0};
const ParamDefault kSubmitFile{"", 0};

// Platform values: written under the lock by the first initialize, read by
// expansions afterwards.  Each text, once set, stays until a test resets.
std::mutex platform_lock;
bool platform_loaded = false;
std::string* platform_texts = new std::string[6];
ParamDefault platform_defaults[6] = {{"", 0}, {"", 0}, {"", 0}, {"", 0}, {"", 0}, {"", 0}};
const char* const kPlatformKeys[6] = {"ARCH", "OPSYS", "OPSYSANDVER", "OPSYSMAJORVER", "OPSYSVER", "SPOOL"};

// In param_compare_names order, which the macro set's searches use.
const ParamTableRow kDefaultRows[SUBMIT_DEFAULT_ROW_COUNT] = {
    {"$STRICT.FALSE", &kStrictFalse},
    {"$STRICT.HARSH", &kStrictHarsh},
    {"$STRICT.TRUE", &kStrictTrue},
    {"ARCH", &platform_defaults[0]},
    {"Cluster", &kLiveCluster},
    {"ClusterId", &kLiveCluster},
    {"IsLinux", &kIsLinux},
    {"IsWindows", &kIsWindows},
    {"ItemIndex", &kLiveRow},
    {"Node", &kLiveNode},
    {"OPSYS", &platform_defaults[1]},
    {"OPSYSANDVER", &platform_defaults[2]},
    {"OPSYSMAJORVER", &platform_defaults[3]},
    {"OPSYSVER", &platform_defaults[4]},
    {"Process", &kLiveProcess},
    {"ProcId", &kLiveProcess},
    {"Request_CPUs", &kRequestCpus},
    {"Request_Memory", &kRequestMemory},
    {"Row", &kLiveRow},
    {"SPOOL", &platform_defaults[5]},
    {"Step", &kLiveStep},
    {"SUBMIT_FILE", &kSubmitFile},
    {"VM_MEMORY", &kVmMemory},
    {"VM_VCPUS", &kVmVcpus},
};

const char kEmptyText[] = "";

// Room for count records of T in the pool.  The pool rounds sizes, not
// addresses, so the start is aligned here.
template <class T>
T* pool_new(StringPool& pool, int count = 1) {
    const int size = static_cast<int>(sizeof(T)) * count;
    char* bytes = pool.allocate(size + static_cast<int>(alignof(T)) - 1, 1);
    VARKEL_ASSERT_AS(bytes != nullptr, "pool allocation");
    const uintptr_t address = reinterpret_cast<uintptr_t>(bytes);
    const uintptr_t aligned = (address + alignof(T) - 1) & ~static_cast<uintptr_t>(alignof(T) - 1);
    return reinterpret_cast<T*>(bytes + (aligned - address));
}

}  // namespace

// ---------------------------------------------------------------- platform macros

void load_platform_macros() {
    std::lock_guard<std::mutex> guard(platform_lock);
    if (platform_loaded) return;
    for (int i = 0; i < 6; ++i) {
        MallocText value(param_get_string(kPlatformKeys[i]));
        platform_texts[i] = value ? value.get() : "";
        platform_defaults[i].text = platform_texts[i].c_str();
    }
    platform_loaded = true;
}

void reset_platform_macros() {
    std::lock_guard<std::mutex> guard(platform_lock);
    for (int i = 0; i < 6; ++i) platform_defaults[i].text = "";
    platform_loaded = false;
}

// ---------------------------------------------------------------- ordering

bool toupper_less(char x, char y) {
    return ascii_toupper(static_cast<unsigned char>(x)) < ascii_toupper(static_cast<unsigned char>(y));
}

bool nocase_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), toupper_less);
}

// ---------------------------------------------------------------- life cycle

SubmitHash::SubmitHash() {
    // The keyword steps look the same names up for every job.
    macros_.options = SUBMIT_MACRO_SET_OPTIONS;
    macros_.memo_lookups = true;
    macros_.errors = new ErrorStack();
    setupMacroDefaults();
    context_ = MacroEvalContext{};
    context_.subsys = "SUBMIT";
    context_.use_mask = 3;
}

SubmitHash::~SubmitHash() {
    deleteJobRecord();
    delete macros_.errors;
    macros_.errors = nullptr;
    free(toolDaemonCmd);
    free(toolDaemonInput);
    free(runAsOwnerCredHost);
}

void SubmitHash::initialize() {
    clear();
    for (const char* name : {"<Detected>", "<Default>", "<Argument>", "<Live>"}) {
        macros_.sources.push_back(macros_.pool.insert(name));
    }
    load_platform_macros();
    lastRequirements = "";
    last_keyword_read_.clear();
    last_keyword_fixed_ = nullptr;
    failed_keyword_.clear();
    JobIwd = "";
    context_.cwd = nullptr;
    context_cwd_.clear();
    cwd_read_ = false;
}

void SubmitHash::clear() {
    // The defaults copy lives in the pool that the clear frees; it keeps
    // no usage counters, so there is nothing of it for the clear to zero.
    macros_.defaults = nullptr;
    macro_set_clear(macros_);
    setupMacroDefaults();
}

void SubmitHash::setupMacroDefaults() {
    MacroDefaults* defaults = pool_new<MacroDefaults>(macros_.pool);
    ParamTableRow* rows = pool_new<ParamTableRow>(macros_.pool, SUBMIT_DEFAULT_ROW_COUNT);
    std::copy(kDefaultRows, kDefaultRows + SUBMIT_DEFAULT_ROW_COUNT, rows);
    defaults->size = SUBMIT_DEFAULT_ROW_COUNT;
    defaults->table = rows;
    defaults->metat = nullptr;
    macros_.defaults = defaults;

    live_node_ = const_cast<char*>(allocateLiveDefault(&kLiveNode, SUBMIT_LIVE_BUFFER_SIZE)->text);
    live_cluster_ = const_cast<char*>(allocateLiveDefault(&kLiveCluster, SUBMIT_LIVE_BUFFER_SIZE)->text);
    live_process_ = const_cast<char*>(allocateLiveDefault(&kLiveProcess, SUBMIT_LIVE_BUFFER_SIZE)->text);
    live_row_ = const_cast<char*>(allocateLiveDefault(&kLiveRow, SUBMIT_LIVE_BUFFER_SIZE)->text);
    live_step_ = const_cast<char*>(allocateLiveDefault(&kLiveStep, SUBMIT_LIVE_BUFFER_SIZE)->text);
}

ParamDefault* SubmitHash::allocateLiveDefault(const ParamDefault* old, int size) {
    ParamDefault* record = pool_new<ParamDefault>(macros_.pool);
    char* buffer = macros_.pool.allocate(size, 1);
    VARKEL_ASSERT_AS(buffer != nullptr, "pool allocation");
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (old != nullptr && old->text != nullptr) std::strncpy(buffer, old->text, static_cast<size_t>(size) - 1);
    record->text = buffer;
    // The engine rewrites the buffer for every job: lookups count it live.
    record->flags = (old ? old->flags : 0) | PARAM_FLAG_LIVE;
    ParamTableRow* rows = const_cast<ParamTableRow*>(macros_.defaults->table);
    for (int i = 0; i < macros_.defaults->size; ++i) {
        if (rows[i].def == old) rows[i].def = record;
    }
    return record;
}

// ---------------------------------------------------------------- values

void SubmitHash::insertValue(const char* name, const char* value, int source_id, uint8_t use_mask) {
    MacroSource source{0, 0, static_cast<int16_t>(source_id), -2, -1, -2};
    MacroEvalContext ctx = context_;
    ctx.use_mask = use_mask;
    macro_insert(name, value, macros_, source, ctx);
}

void SubmitHash::setParam(const char* name, const char* value) { insertValue(name, value, SUBMIT_SOURCE_DEFAULT, 2); }

void SubmitHash::setArgVariable(const char* name, const char* value) {
    insertValue(name, value, SUBMIT_SOURCE_ARGUMENT, 0);
}

void SubmitHash::setLiveVariable(const char* name, const char* text, bool mark_used) {
    MacroItem* item = find_macro_item(name, nullptr, macros_);
    if (item == nullptr) {
        insertValue(name, "", SUBMIT_SOURCE_LIVE, 2);
        item = find_macro_item(name, nullptr, macros_);
        VARKEL_ASSERT_AS(item != nullptr, "pitem");
    }
    item->raw_value = text;
    markLive(item);
    if (mark_used && macros_.metat != nullptr) macros_.metat[item - macros_.table].use_count += 1;
}

MacroItem* SubmitHash::clearLiveVariable(const char* name) {
    MacroItem* item = find_macro_item(name, nullptr, macros_);
    if (item != nullptr) {
        item->raw_value = kEmptyText;
        markLive(item);
    }
    return item;
}

void SubmitHash::markLive(MacroItem* item) {
    // The value changes without an insert from now on; a set without
    // metadata cannot mark it, so nothing read before is kept.
    if (macros_.metat != nullptr) {
        macros_.metat[item - macros_.table].flags |= MACRO_META_LIVE;
    } else {
        ++macros_.value_generation;
    }
}

int SubmitHash::incrementUseCount(const char* name) { return macro_increment_use(name, macros_); }

void SubmitHash::addSource(const char* name, MacroSource& source) { macro_add_source(name, macros_, source); }

void SubmitHash::setSubmitFileName(const char* name, MacroSource& source) {
    const int count = static_cast<int>(macros_.sources.size());
    if (!(source.id > 0 && source.id < count && name != nullptr &&
          std::strcmp(macros_.sources[source.id], name) == 0)) {
        addSource(name, source);
    }
    ParamTableRow* rows = const_cast<ParamTableRow*>(macros_.defaults->table);
    ParamDefault* named = nullptr;
    for (int i = 0; i < macros_.defaults->size; ++i) {
        if (rows[i].def != &kSubmitFile) continue;
        if (named == nullptr) {
            named = pool_new<ParamDefault>(macros_.pool);
            named->text = macros_.sources[source.id];
            named->flags = 0;
        }
        rows[i].def = named;
    }
    ++macros_.value_generation;
}

// ---------------------------------------------------------------- lookups

// The keyword steps look up the same keys for every job, and most values
// come out the same each time: an expansion that read no live value and no
// function whose result its text does not fix is kept, and answers the
// same lookup again until a value of the set changes.  (A kept answer adds
// no use to the key's counters: the first lookup counted it.)
char* SubmitHash::expandedValue(const char* name, const char* alias) {
    MallocText owned;
    const char* text = expandedText(name, alias, owned);
    if (owned || text == nullptr) return owned.release();
    return strdup(text);
}

// A kept answer is handed out as the kept text itself (valid until the
// next lookup), a fresh expansion through `owned`.
const char* SubmitHash::expandedText(const char* name, const char* alias, MallocText& owned) {
    if (abortCode) return nullptr;
    KeptExpansion* kept = keptExpansion(name, alias);
    const KeptState state = keptState();
    if (kept != nullptr && kept->valid && kept->state == state) {
        if (kept->found != 0) noteKeywordRead(kept->found == 1 ? name : alias, kept->fixed_texts);
        return kept->text.empty() ? nullptr : kept->text.c_str();
    }
    owned.reset(expandAndKeep(kept, state, name, alias));
    return owned.get();
}

// A text in the engine's read-only segment stays where it is: its address
// is noted instead of a copy.
void SubmitHash::noteKeywordRead(const char* keyword, bool fixed) {
    ++keyword_notes_;
    if (fixed) {
        last_keyword_fixed_ = keyword;
        return;
    }
    last_keyword_fixed_ = nullptr;
    last_keyword_read_ = keyword;
}

char* SubmitHash::expandAndKeep(KeptExpansion* kept, const KeptState& state, const char* name, const char* alias) {
    const uint32_t volatile_before = macros_.volatile_reads;
    int found = 0;
    bool failed = false;
    char* expanded = lookUpAndExpand(name, alias, found, failed);
    // A failed expansion is not kept: the next lookup reports it again.
    if (kept == nullptr || failed || macros_.volatile_reads != volatile_before || !(keptState() == state)) {
        ++unkept_reads_;
        return expanded;
    }
    kept->valid = true;
    kept->state = state;
    kept->found = found;
    kept->text = expanded != nullptr ? expanded : "";
    return expanded;
}

char* SubmitHash::lookUpAndExpand(const char* name, const char* alias, int& found, bool& failed) {
    found = 1;
    const char* raw = macro_lookup(name, macros_, context_);
    if (raw == nullptr && alias != nullptr) {
        raw = macro_lookup(alias, macros_, context_);
        found = 2;
    }
    if (raw == nullptr) {
        found = 0;
        return nullptr;
    }
    noteKeywordRead(found == 1 ? name : alias, false);
    char* expanded = expandRaw(raw);
    failed = expanded == nullptr;
    if (expanded != nullptr && expanded[0] == '\0') {
        free(expanded);
        return nullptr;
    }
    return expanded;
}

namespace {

// Longer texts and results go through the expansion engine, whose bounds
// (depth, size, scanning work) they could come near; these stay far below.
const size_t kPlainTextLimit = 4096;
const size_t kPlainExpansionLimit = 1u << 16;

// Where the plain reference "$(name)" that begins at text ends (its ')'):
// a name of letters, digits, '_', '.' and '/' other than DOLLAR.  Null when
// the '$' at text begins anything else.
const char* plain_reference_end(const char* text) {
    if (text[1] != '(') return nullptr;
    const char* name = text + 2;
    const char* end = name;
    while (ascii_isalnum(static_cast<unsigned char>(*end)) || *end == '_' || *end == '.' || *end == '/') ++end;
    if (*end != ')' || end == name) return nullptr;
    if (end - name == 6 && ascii_strnicmp(name, "DOLLAR", 6) == 0) return nullptr;
    return end;
}

// A short text whose every '$' begins a plain reference.
bool only_plain_references(const char* text) {
    if (strnlen(text, kPlainTextLimit + 1) > kPlainTextLimit) return false;
    for (const char* dollar = std::strchr(text, '$'); dollar != nullptr; dollar = std::strchr(dollar + 1, '$')) {
        const char* end = plain_reference_end(dollar);
        if (end == nullptr) return false;
        dollar = end;
    }
    return true;
}

}  // namespace

// The live values (the arguments' $(Process), an item) are expanded for
// every job: a text whose every '$' begins a plain reference is expanded
// here, as the engine would, without its general machinery.
char* SubmitHash::expandRaw(const char* raw) {
    if (only_plain_references(raw) && expandPlainReferences(raw, plain_expansion_)) {
        char* expanded = strdup(plain_expansion_.c_str());
        VARKEL_ASSERT_AS(expanded != nullptr, "rval");
        return expanded;
    }
    return macro_expand(raw, macros_, context_);
}

// Each reference replaced by the value its name looks up (nothing for a
// name without one), when no value holds a '$' (the engine would expand
// that too) and the result stays short.  False otherwise: the engine
// expands the text then, looking the names up again (a use counted twice
// is still a use).
bool SubmitHash::expandPlainReferences(const char* text, std::string& out) {
    out.clear();
    // The name a reference looks up, ended by a NUL: on the stack when short.
    char short_name[64];
    std::string long_name;
    const char* at = text;
    for (const char* dollar = std::strchr(at, '$'); dollar != nullptr; dollar = std::strchr(at, '$')) {
        const char* end = plain_reference_end(dollar);
        out.append(at, dollar);
        const size_t length = static_cast<size_t>(end - (dollar + 2));
        const char* name = short_name;
        if (length < sizeof(short_name)) {
            std::memcpy(short_name, dollar + 2, length);
            short_name[length] = '\0';
        } else {
            long_name.assign(dollar + 2, end);
            name = long_name.c_str();
        }
        const char* value = macro_lookup(name, macros_, context_);
        if (value != nullptr) {
            if (std::strchr(value, '$') != nullptr) return false;
            out += value;
        }
        if (out.size() > kPlainExpansionLimit) return false;
        at = end + 1;
    }
    out += at;
    return out.size() <= kPlainExpansionLimit;
}

SubmitHash::KeptState SubmitHash::keptState() const {
    // Any insert, sort, clear or entry taken out moves one of these.
    return KeptState{macros_.value_generation, macros_.generation,  macros_.size,
                     macros_.defaults,         context_.local_name, context_.subsys,
                     context_.without_default};
}

namespace {

// The read-only loaded segments of the object this code is in.
struct FixedSegments {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
};

int collect_fixed_segments(dl_phdr_info* info, size_t, void* data) {
    const uintptr_t own = reinterpret_cast<uintptr_t>(&collect_fixed_segments);
    bool ours = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD && own >= start && own - start < header.p_memsz) ours = true;
    }
    if (!ours) return 0;
    auto* fixed = static_cast<FixedSegments*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
        const uintptr_t start = info->dlpi_addr + header.p_vaddr;
        fixed->ranges.emplace_back(start, start + header.p_memsz);
    }
    return 1;
}

}  // namespace

// A text wholly inside a read-only segment of the object this code is in
// (the literals the steps pass): it cannot change while this code runs, so
// its address alone names it.  A caller's buffer never is one.
bool SubmitHash::is_fixed_text(const char* text) {
    static const FixedSegments fixed = [] {
        FixedSegments found;
        dl_iterate_phdr(collect_fixed_segments, &found);
        return found;
    }();
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    for (const auto& range : fixed.ranges) {
        if (at < range.first || at >= range.second) continue;
        return at + std::strlen(text) < range.second;
    }
    return false;
}

// The slot of the lookup: one per pair of text pointers (the steps pass
// literals), checked against the texts, which a caller's buffer may change
// at the same address.  A pair looks in kKeptExpansionProbes slots from its
// own, so that two pairs of the same slot do not throw each other out for
// every job (each throw costs a full lookup); only when all of them hold
// other pairs is the first one taken over.  Null for a name that is not a
// plain text.
SubmitHash::KeptExpansion* SubmitHash::keptExpansion(const char* name, const char* alias) {
    if (name == nullptr) return nullptr;
    if (kept_expansions_.empty()) kept_expansions_.resize(kKeptExpansionSlots);
    const uint64_t key =
        reinterpret_cast<uintptr_t>(name) ^ (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(alias)) << 1);
    const size_t home = (key * 0x9E3779B97F4A7C15ull) >> (64 - kKeptExpansionBits);
    for (size_t probe = 0; probe < kKeptExpansionProbes; ++probe) {
        KeptExpansion& slot = kept_expansions_[(home + probe) & (kKeptExpansionSlots - 1)];
        if (slot.name_pointer == nullptr) return takeKeptSlot(slot, name, alias);
        if (slot.name_pointer != name || slot.alias_pointer != alias) continue;
        if (slot.fixed_texts) return &slot;
        const bool same =
            std::strcmp(slot.name.c_str(), name) == 0 &&
            (alias == nullptr ? !slot.has_alias : slot.has_alias && std::strcmp(slot.alias.c_str(), alias) == 0);
        return same ? &slot : takeKeptSlot(slot, name, alias);
    }
    return takeKeptSlot(kept_expansions_[home], name, alias);
}

SubmitHash::KeptExpansion* SubmitHash::takeKeptSlot(KeptExpansion& slot, const char* name, const char* alias) {
    slot.name_pointer = name;
    slot.alias_pointer = alias;
    slot.name = name;
    slot.has_alias = alias != nullptr;
    slot.alias = alias != nullptr ? alias : "";
    slot.fixed_texts = is_fixed_text(name) && (alias == nullptr || is_fixed_text(alias));
    slot.valid = false;
    return &slot;
}

bool SubmitHash::expandedValueInto(const char* name, const char* alias, std::string& out) {
    MallocText owned;
    const char* value = expandedText(name, alias, owned);
    if (value == nullptr) return false;
    out = value;
    return true;
}

MyString SubmitHash::expandedValueAsMyString(const char* name, const char* alias) {
    MallocText owned;
    return MyString(expandedText(name, alias, owned));
}

bool SubmitHash::boolValue(const char* name, const char* alias, bool default_value, bool* present) {
    MallocText owned;
    const char* value = expandedText(name, alias, owned);
    if (present) *present = value != nullptr;
    if (value == nullptr) return default_value;
    bool result = false;
    if (parse_config_bool(value, result, nullptr, nullptr, nullptr)) return result;
    addError(stderr, "%s=%s is invalid, must eval to a boolean.\n", name, value);
    abortCode = 1;
    return true;
}

bool SubmitHash::longValueIfPresent(const char* name, const char* alias, long long& value, bool int_range) {
    MallocText owned;
    const char* text = expandedText(name, alias, owned);
    if (text == nullptr) return false;
    long long parsed = 0;
    // The top of the int range is left out on purpose: callers add one to
    // some of these values.
    if (!parse_config_long(text, parsed, nullptr, nullptr, nullptr) ||
        (int_range && (parsed < INT_MIN || parsed >= INT_MAX))) {
        addError(stderr, "%s=%s is invalid, must eval to an integer.\n", name, text);
        abortCode = 1;
        return false;
    }
    value = parsed;
    return true;
}

int SubmitHash::intValue(const char* name, const char* alias, int default_value) {
    long long value = 0;
    if (longValueIfPresent(name, alias, value, true)) return static_cast<int>(value);
    return default_value;
}

char* SubmitHash::configValue(const char* name) {
    if (name == nullptr) return nullptr;
    if (kept_config_.empty()) kept_config_.resize(size_t{1} << kKeptConfigBits);
    const uint64_t key = reinterpret_cast<uintptr_t>(name);
    KeptConfig& slot = kept_config_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kKeptConfigBits)];
    const uint64_t count = config_change_count();
    if (slot.change_count == count && slot.name_pointer == name && std::strcmp(slot.name.c_str(), name) == 0) {
        return slot.present ? strdup(slot.text.c_str()) : nullptr;
    }
    MacroSet& config = config_macro_set();
    const uint32_t volatile_before = config.volatile_reads;
    char* value = param_get_string(name);
    if (config.volatile_reads != volatile_before || config_change_count() != count) {
        ++unkept_reads_;
        return value;
    }
    slot.name_pointer = name;
    slot.name = name;
    slot.change_count = count;
    slot.present = value != nullptr;
    slot.text = value != nullptr ? value : "";
    return value;
}

int SubmitHash::configInt(const char* name, int default_value) {
    const uint64_t count = config_change_count();
    KeptConfigInt* kept = nullptr;
    for (KeptConfigInt& slot : kept_config_ints_) {
        if (slot.name_pointer == name && slot.default_value == default_value && slot.name == name) kept = &slot;
    }
    if (kept != nullptr && kept->change_count == count) return kept->value;
    MacroSet& config = config_macro_set();
    const uint32_t volatile_before = config.volatile_reads;
    const int value = param_get_int(name, default_value);
    // An unset key logs its default at every read: only a set one is kept.
    MallocText text;
    if (config.volatile_reads == volatile_before && config_change_count() == count) text.reset(configValue(name));
    if (!text || config_change_count() != count) {
        ++unkept_reads_;
        return value;
    }
    if (kept == nullptr) {
        kept_config_ints_.push_back(KeptConfigInt{name, name, default_value, 0, 0});
        kept = &kept_config_ints_.back();
    }
    kept->change_count = count;
    kept->value = value;
    return value;
}

// The directory is read for every job that names no initial directory; a
// description is built from one directory, so it is read once.
bool SubmitHash::submitCwd(MyString& out) {
    ++outside_reads_;
    if (!cwd_kept_) return varkel_getcwd(out);
    if (!cwd_read_) {
        MyString read;
        if (!varkel_getcwd(read)) return false;
        cwd_ = read.c_str();
        cwd_read_ = true;
    }
    out = cwd_.c_str();
    return true;
}

// ---------------------------------------------------------------- reports

void SubmitHash::addMessage(FILE* out, int32_t code, const char* prefix, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    std::string message;
    if (n > 0) {
        message.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&message[0], message.size(), format, again);
        message.resize(static_cast<size_t>(n));
    }
    va_end(again);
    ++messages_added_;
    if (macros_.errors != nullptr) {
        macros_.errors->pushEntry("Submit", code, message.c_str());
    } else if (out != nullptr) {
        std::fprintf(out, "\n%s: %s", prefix, message.c_str());
    }
}

void SubmitHash::addError(FILE* out, const char* format, ...) {
    if (failed_keyword_.empty())
        failed_keyword_ = last_keyword_fixed_ != nullptr ? last_keyword_fixed_ : last_keyword_read_;
    va_list args;
    va_start(args, format);
    addMessage(out, -1, "ERROR", format, args);
    va_end(args);
}

void SubmitHash::addWarning(FILE* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    addMessage(out, 0, "WARNING", format, args);
    va_end(args);
}

void SubmitHash::warnUnusedVariables(FILE* out, const char* application) {
    if (macros_.size == 0) return;
    if (application == nullptr) application = "varkel_submit";
    for (const char* name : {"DAG_STATUS", "FAILED_COUNT", "FACTORY.Iwd"}) incrementUseCount(name);
    macro_set_sort(macros_);
    MacroSetIterator it(macros_, 0);
    for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
        const MacroMeta* meta = macro_iter_meta(it);
        if (meta == nullptr || meta->use_count != 0 || meta->ref_count != 0) continue;
        const char* key = macro_iter_key(it);
        if (key[0] == '+' || starts_with_nocase(key, std::string("MY."))) continue;
        if (meta->source_id == SUBMIT_SOURCE_LIVE) {
            addWarning(out, "the Queue variable '%s' was unused by %s. Is it a typo?\n", key, application);
        } else {
            const char* value = macro_iter_value(it);
            addWarning(out, "the line '%s = %s' was unused by %s. Is it a typo?\n", key, value ? value : "",
                       application);
        }
    }
}

void SubmitHash::dumpTo(FILE* out, unsigned iterate_options) {
    macro_set_sort(macros_);
    MacroSetIterator it(macros_, iterate_options);
    for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
        const char* key = macro_iter_key(it);
        if (key == nullptr || key[0] == '$') continue;
        const char* value = macro_iter_value(it);
        std::fprintf(out, "  %s = %s\n", key, value ? value : "NULL");
    }
}

void SubmitHash::toText(std::string& out, unsigned iterate_options) {
    macro_set_sort(macros_);
    out.reserve(out.size() + 80u * static_cast<size_t>(macros_.size + SUBMIT_DEFAULT_ROW_COUNT));
    MacroSetIterator it(macros_, iterate_options);
    for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
        const char* key = macro_iter_key(it);
        if (key == nullptr || key[0] == '$') continue;
        const char* value = macro_iter_value(it);
        out += key;
        out += "=";
        if (value) out += value;
        out += "\n";
    }
}
