// The late-materialization digest: which entries become lines, which
// references stay for the jobs to fill in, the path rule, and a failed
// expansion that fails the digest instead of the process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

class SubmitDigestTest : public SubmitFixture {
protected:
    std::string digest(int cluster, const char* loop_variables = "", int keep_environment = 0) {
        StringList variables(loop_variables, " ,");
        std::string out;
        const char* text = hash_.buildFactoryDigest(out, cluster, variables, keep_environment);
        return text ? std::string(text) : "(failed)";
    }

    static std::string cwd() {
        char buffer[4096];
        return getcwd(buffer, sizeof buffer) ? buffer : "";
    }
};

TEST_F(SubmitDigestTest, PerJobReferencesStayAndTheRestIsExpanded) {
    ASSERT_EQ(parse("base = run\n"
                    "arguments = $(Process) $(Cluster)\n"
                    "output = $(base)_$(file)_$(Row).$(ClusterId)\n"
                    "tag = $(Node)$(Step)$(ProcId)$(Item)\n"
                    "windows = $(IsWindows)\n"),
              0);
    EXPECT_EQ(digest(7, "file"),
              "arguments=$(Process) 7\n"
              "base=run\n"
              "output=run_$(file)_$(Row).7\n"
              "tag=$(Node)$(Step)$(ProcId)$(Item)\n"
              "windows=0\n");
    EXPECT_EQ(digest(0),
              "arguments=$(Process) $(Cluster)\n"
              "base=run\n"
              "output=run__$(Row).$(ClusterId)\n"
              "tag=$(Node)$(Step)$(ProcId)$(Item)\n"
              "windows=0\n");
    // No default macro of the engine became a line.
    EXPECT_EQ(digest(0).find("IsLinux"), std::string::npos);
    EXPECT_EQ(errors(), "");
}

TEST_F(SubmitDigestTest, EnvironmentKeysAndPaths) {
    ASSERT_EQ(parse("getenv = true\n"
                    "AllowStartupScript = true\n"
                    "executable = bin/tool\n"
                    "initialdir = /data//run\n"
                    "cmd = http://example.invalid/tool\n"
                    "iwd = $$(HomeDir)/x\n"
                    "job_iwd =\n"),
              0);
    EXPECT_EQ(digest(3),
              "cmd=http://example.invalid/tool\n"
              "executable=" +
                  cwd() +
                  "/bin/tool\n"
                  "initialdir=/data/run\n"
                  "iwd=$$(HomeDir)/x\n"
                  "job_iwd=\n");
    const std::string kept = digest(3, "", 1);
    EXPECT_NE(kept.find("getenv=true\n"), std::string::npos);
    EXPECT_NE(kept.find("AllowStartupScript=true\n"), std::string::npos);

    // Appends to what the caller already holds.
    StringList none;
    std::string out = "QUEUE_PREFIX\n";
    hash_.buildFactoryDigest(out, 3, none, 0);
    EXPECT_EQ(out.rfind("QUEUE_PREFIX\ncmd=", 0), 0u);
}

// The digest read back the way whoever makes the jobs reads it: the
// submit language into a fresh engine, the lines it hands on (a queue
// statement) kept.
struct ReadBack {
    SubmitHash engine;
    MacroSource source{};
    std::vector<std::string> handed_on;
    int result = -1;

    explicit ReadBack(const std::string& digest) {
        engine.initialize();
        engine.addSource("digest", source);
        MacroStreamMemoryFile stream(digest.c_str(), static_cast<int64_t>(digest.size()), source);
        std::string errmsg;
        result = parse_config_source(stream, 0, engine.macroSet(), 0, &engine.lookupContext(), errmsg, keep_line, this);
    }
    static int keep_line(void* self, MacroSource&, MacroSet&, char* line, std::string&) {
        static_cast<ReadBack*>(self)->handed_on.push_back(line);
        return 0;
    }
    std::string raw(const char* name) {
        const char* value = macro_lookup(name, engine.macroSet(), engine.lookupContext());
        return value ? value : "(none)";
    }
};

// Values set from outside a description (as the Python layer sets them)
// may hold line feeds, quotes and '#': read back, the digest gives each
// value as it was and nothing else, or the digest fails with the key named.
TEST_F(SubmitDigestTest, ValuesReadBackExactlyOrTheDigestFails) {
    struct Row {
        const char* key;
        const char* value;
        bool writable;
    } rows[] = {
        {"arguments", "one\nexecutable = /bin/evil\nqueue 1000", true},
        {"arguments", "say \"hi\" # not a comment", true},
        {"arguments", "#first", true},
        {"arguments", "a\n@end\nb\n@end1", true},
        {"arguments", "a 'quoted' line\nsecond \"line\" # here", true},
        {"+Note", "two\nlines", true},
        {"arguments", "a\n# dropped as a comment", false},
        {"arguments", "a\n\nb", false},
        {"arguments", " padded", false},
        {"arguments", "x\n  indented", false},
        {"arguments", "joins the next line\\", false},
        {"bad key", "x", false},
        {"evil\nexecutable", "x", false},
        // Names the submit language reads as a statement or a directive in
        // one of the two forms.
        {"queue", "0\nexecutable = /bin/evil\narguments = pwned", false},
        {"Queue", "3", false},
        {"QUEUE", "", false},
        {"if", "true\nexecutable = /bin/evil", false},
        {"ELSE", "a\nb", false},
        {"elif", "a\nb", false},
        {"endif", "a\nb", false},
        {"if", "one line", true},
        {"endif", "one line", true},
        {"queued", "a\nb", true},
        {"include", "a\nb", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.value);
        SubmitHash engine;
        MacroSource source{};
        engine.initialize();
        engine.addSource("job.sub", source);
        engine.setParam("executable", "/bin/true");
        engine.setParam(row.key, row.value);
        StringList none;
        std::string out;
        const char* text = engine.buildFactoryDigest(out, 5, none, 0);
        if (!row.writable) {
            EXPECT_EQ(text, nullptr) << out;
            EXPECT_NE(engine.errorStack()->joinedText(true).find("cannot be written into the submit digest"),
                      std::string::npos);
            continue;
        }
        ASSERT_NE(text, nullptr) << engine.errorStack()->joinedText(true);
        ReadBack back(out);
        ASSERT_EQ(back.result, 0) << out;
        EXPECT_TRUE(back.handed_on.empty()) << back.handed_on.front();
        const std::string key = row.key[0] == '+' ? std::string("MY.") + (row.key + 1) : row.key;
        EXPECT_EQ(back.raw(key.c_str()), row.value) << out;
        EXPECT_EQ(back.raw("executable"), "/bin/true") << out;
        if (row.key[0] == '+') continue;  // read back under another name, so sorted elsewhere
        // Written again from what was read, the digest is the same text.
        std::string again;
        ASSERT_NE(back.engine.buildFactoryDigest(again, 5, none, 0), nullptr);
        EXPECT_EQ(again, out);
    }
}

// What whoever makes the jobs gets from the digest must be what the
// description gives: a path that still holds a per-job reference stays as
// written (it is resolved job by job), a reference that expands to nothing
// stays where expanding it would leave a blank at an edge, a loop
// variable's current item is no line of its own, and a submit directory
// whose name holds a reference reads back as that name.
TEST_F(SubmitDigestTest, WhatTheDigestGivesBackIsWhatTheDescriptionGives) {
    struct Row {
        const char* text;
        const char* key;
        const char* expanded;  // as whoever makes the jobs expands it, "(none)" for no line
    } rows[] = {
        {"initialdir = $(dir)\n", "initialdir", "$(dir)"},
        {"executable = $(dir)/job.sh\n", "executable", "$(dir)/job.sh"},
        {"executable = $(Process)\n", "executable", "$(Process)"},
        {"arguments = $(Process) $(extra)\n", "arguments", "$(Process) $(extra)"},
        {"arguments = $(extra:) tail\n", "arguments", "$(extra:) tail"},
        {"empty =\narguments = $(empty) $(dir) $(empty)\n", "arguments", "$(empty) $(dir) $(empty)"},
        {"dir = first item\n", "dir", "(none)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        SubmitHash engine;
        MacroSource source{};
        engine.initialize();
        engine.addSource("job.sub", source);
        MacroStreamMemoryFile stream(row.text, static_cast<int64_t>(std::strlen(row.text)), source);
        std::string errmsg;
        ASSERT_EQ(
            parse_config_source(stream, 0, engine.macroSet(), 0, &engine.lookupContext(), errmsg, nullptr, nullptr), 0);
        engine.setLiveVariable("dir", " padded item ", false);
        StringList variables("dir");
        std::string out;
        ASSERT_NE(engine.buildFactoryDigest(out, 5, variables, 0), nullptr) << engine.errorStack()->joinedText(true);
        ReadBack back(out);
        ASSERT_EQ(back.result, 0) << out;
        EXPECT_EQ(back.raw(row.key), row.expanded) << out;
    }
}

TEST_F(SubmitDigestTest, ASubmitDirectoryNamedWithAReferenceReadsBackAsItsName) {
    char was[4096];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    char made[] = "/tmp/digest-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string odd = std::string(made) + "/at$(x)dir";
    ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(odd.c_str()), 0);
    hash_.setParam("FACTORY.Iwd", dollars_escaped(odd).c_str());
    const int parsed = parse("x = elsewhere\nexecutable = bin/tool\ninitialdir = run\n");
    const std::string out = digest(3);
    ASSERT_EQ(::chdir(was), 0);
    ::rmdir(odd.c_str());
    ::rmdir(made);
    ASSERT_EQ(parsed, 0);
    ReadBack back(out);
    ASSERT_EQ(back.result, 0) << out;
    for (const auto& [key, expected] : {std::pair<const char*, std::string>{"executable", odd + "/bin/tool"},
                                        {"initialdir", odd + "/run"},
                                        {"FACTORY.Iwd", odd}}) {
        MallocText value(back.engine.expandedValue(key));
        EXPECT_EQ(value ? std::string(value.get()) : "(none)", expected) << key << "\n" << out;
    }
}

// Random descriptions of keys and values as a caller outside a description
// may set them.  A name the submit language reads as a statement (any
// "queue"; "if", "elif", "else" and "endif" in the here-document form) or
// an invalid name fails the digest naming it; plain names with plain
// values are always written; whatever is written reads back as exactly
// the entries that were set, with no line handed on as a statement.
class RandomDescription {
public:
    explicit RandomDescription(unsigned seed) : rng_(seed) {}

    struct Entry {
        std::string key;
        std::string value;
        bool plain_value = true;
    };
    enum class Kind { kPlain, kHostileValues, kRefusedName };

    // One to four entries with names distinct in any case.
    std::vector<Entry> entries(Kind& kind) {
        std::vector<Entry> out;
        std::set<std::string> taken{"executable"};
        kind = Kind::kPlain;
        const size_t count = 1 + pick(4);
        while (out.size() < count) {
            Entry entry;
            entry.value = value(entry.plain_value);
            bool refused = false;
            entry.key = key(entry.value, refused);
            if (!taken.insert(folded(entry.key[0] == '+' ? "MY." + entry.key.substr(1) : entry.key)).second) continue;
            if (refused) {
                kind = Kind::kRefusedName;
            } else if (!entry.plain_value && kind == Kind::kPlain) {
                kind = Kind::kHostileValues;
            }
            out.push_back(entry);
        }
        return out;
    }

    static std::string folded(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

private:
    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

    std::string from(const char* alphabet, size_t length) {
        const std::string chars = alphabet;
        std::string text;
        for (size_t i = 0; i < length; ++i) text += chars[pick(chars.size())];
        return text;
    }

    // A name: a statement word, an ordinary valid name (sometimes given
    // with '+'), or an invalid one.  `refused` when the digest must refuse
    // it with this value.
    std::string key(const std::string& value, bool& refused) {
        static const char* const kQueue[] = {"queue", "Queue", "QUEUE"};
        static const char* const kDirectives[] = {"if", "IF", "elif", "else", "Else", "endif", "ENDIF"};
        static const char* const kInvalid[] = {"two words", "a=b", "line\nfeed", "colon:name", "tab\tname"};
        const bool multi_line = value.find('\n') != std::string::npos;
        switch (pick(8)) {
            case 0: refused = true; return kQueue[pick(3)];
            case 1: refused = multi_line; return kDirectives[pick(7)];
            case 2: refused = true; return kInvalid[pick(5)];
            case 3: return "+" + ordinary_name();
            default: return ordinary_name();
        }
    }

    std::string ordinary_name() {
        for (;;) {
            const std::string name =
                from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 1) +
                from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./", pick(10));
            const std::string lower = folded(name);
            // Path keys are made absolute, engine names are its own.
            static const char* const kNotOrdinary[] = {"cmd",     "executable", "initial_dir", "initialdir", "iwd",
                                                       "job_iwd", "queue",      "if",          "elif",       "else",
                                                       "endif",   "getenv",     "get_env"};
            bool ordinary = true;
            for (const char* word : kNotOrdinary) ordinary = ordinary && lower != word;
            if (ordinary) return name;
        }
    }

    // Plain: lines of words that start with a letter or '@', joined by
    // single blanks; some lines are ones the language would read as
    // statements outside a value.  Otherwise any mix of characters,
    // blanks, line feeds, '#' and backslashes included.
    std::string value(bool& plain) {
        plain = pick(3) != 0;
        if (!plain) return from("ab #@=:\\\n\t\"'x;", pick(16));
        static const char* const kLines[] = {
            "executable = /bin/evil", "queue 1000", "@end", "@end1", "if true", "endif", "include : /etc/passwd"};
        std::string text;
        const size_t lines = pick(4);
        for (size_t i = 0; i < lines; ++i) {
            if (i > 0) text += '\n';
            if (pick(3) == 0) {
                text += kLines[pick(7)];
                continue;
            }
            const size_t words = 1 + pick(3);
            for (size_t w = 0; w < words; ++w) {
                if (w > 0) text += ' ';
                text += from("abcXYZ@", 1) + from("abcXYZ019#@=:;\"'(){}.,", pick(6));
            }
        }
        return text;
    }

    std::mt19937 rng_;
};

// Every name the read-back engine holds of its own (no defaults), folded.
std::set<std::string> names_held(SubmitHash& engine) {
    std::set<std::string> names;
    MacroSetIterator it(engine.macroSet(), MACRO_ITER_NO_DEFAULTS);
    for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
        names.insert(RandomDescription::folded(macro_iter_key(it)));
    }
    return names;
}

TEST_F(SubmitDigestTest, RandomNamesAndValuesReadBackExactlyOrFailNamingTheKey) {
    std::map<RandomDescription::Kind, int> rounds_of;
    for (unsigned round = 0; round < 800; ++round) {
        RandomDescription random(112000u + round);
        RandomDescription::Kind kind;
        const std::vector<RandomDescription::Entry> entries = random.entries(kind);
        ++rounds_of[kind];
        SubmitHash engine;
        MacroSource source{};
        engine.initialize();
        engine.addSource("job.sub", source);
        engine.setParam("executable", "/bin/true");
        std::string shown = "round " + std::to_string(round) + ":";
        for (const auto& entry : entries) {
            engine.setParam(entry.key.c_str(), entry.value.c_str());
            shown += " [" + entry.key + "] = [" + entry.value + "]";
        }
        SCOPED_TRACE(shown);
        StringList none;
        std::string out;
        const char* text = engine.buildFactoryDigest(out, 5, none, 0);
        const std::string errors = engine.errorStack()->joinedText(true);
        if (kind == RandomDescription::Kind::kRefusedName) {
            EXPECT_EQ(text, nullptr) << out;
        }
        if (kind == RandomDescription::Kind::kPlain) {
            ASSERT_NE(text, nullptr) << errors;
        }
        if (text == nullptr) {
            EXPECT_NE(errors.find("cannot be written into the submit digest"), std::string::npos) << errors;
            continue;
        }
        ReadBack back(out);
        ASSERT_EQ(back.result, 0) << out;
        EXPECT_TRUE(back.handed_on.empty()) << back.handed_on.front() << "\n" << out;
        std::set<std::string> expected{"executable"};
        for (const auto& entry : entries) {
            const std::string key = entry.key[0] == '+' ? "MY." + entry.key.substr(1) : entry.key;
            expected.insert(RandomDescription::folded(key));
            EXPECT_EQ(back.raw(key.c_str()), entry.value) << out;
        }
        EXPECT_EQ(back.raw("executable"), "/bin/true") << out;
        EXPECT_EQ(names_held(back.engine), expected) << out;
    }
    // Every kind of round came up often.
    for (auto kind : {RandomDescription::Kind::kPlain, RandomDescription::Kind::kHostileValues,
                      RandomDescription::Kind::kRefusedName}) {
        EXPECT_GT(rounds_of[kind], 100) << static_cast<int>(kind);
    }
}

TEST_F(SubmitDigestTest, AReferenceLoopFailsTheDigestNotTheProcess) {
    ASSERT_EQ(parse("ping = $(pong)\npong = $(ping)\narguments = $(ping)\n"), 0);
    EXPECT_EQ(digest(1), "(failed)");
    EXPECT_NE(errors().find("for the submit digest"), std::string::npos) << errors();
    EXPECT_NE(hash_.abortCode, 0);
}

}  // namespace
}  // namespace submit_test
