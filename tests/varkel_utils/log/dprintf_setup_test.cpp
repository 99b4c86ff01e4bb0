// Set-up of the debug log: size and time values, daemon settings from
// configuration keys, installation (shared paths, first-set-up truncation,
// unopenable and planted-link outputs), each setting looked up once.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "varkel_utils/log/debug_log_fixture.h"
#include "varkel_utils/log/log_settings.h"

namespace {

// One row of the parser table. A row with ok false has only filler in value and is_time, because
// the loop compares them only after a parse that was meant to succeed and did.
struct SizeCase {
    const char* text;
    bool ok;
    int64_t value;
    bool is_time;
};

TEST(SizeOrTime, UnitTable) {
    // Case and spelling choose the unit: "10M" is 10 << 20 = 10485760 bytes, while "10m", "10 Mi"
    // and "10 Min" are 10 * 60 = 600 seconds, and a B after the M ("10 mb", "10 MiB") makes it
    // bytes again. An unknown letter as in "10 X" leaves the bare number, but a second word or a
    // digit after the unit refuses the text. The last row is refused because 99999999999 << 40
    // does not fit in 64 bits.
    const SizeCase cases[] = {
        {"", false, 0, false},
        {"   ", false, 0, false},
        {"abc", false, 0, false},
        {"  10", true, 10, false},
        {"-5", true, -5, false},
        {"+7k", true, 7 << 10, false},
        {"10 B", true, 10, false},
        {"10 KB", true, 10 << 10, false},
        {"10Kbytes", true, 10 << 10, false},
        {"10K!!", true, 10 << 10, false},
        {"10 K B", false, 0, false},
        {"10 KB trailing", false, 0, false},
        {"10M", true, 10 << 20, false},
        {"10 M ", true, 10 << 20, false},
        {"10m", true, 600, true},
        {"10 MB", true, 10 << 20, false},
        {"10 mb", true, 10 << 20, false},
        {"10 MiB", true, 10 << 20, false},
        {"10 Min", true, 600, true},
        {"10 minutes", true, 600, true},
        {"10 Mi", true, 600, true},
        {"10 M2", false, 0, false},
        {"10Mx", false, 0, false},
        {"10M\t", false, 0, false},
        {"2 G", true, int64_t{2} << 30, false},
        {"1 TB", true, int64_t{1} << 40, false},
        {"30 S", true, 30, true},
        {"1 Hr", true, 3600, true},
        {"1 Hours", true, 3600, true},
        {"2 d", true, 172800, true},
        {"1 W", true, 604800, true},
        {"10 X", true, 10, false},
        {"99999999999 T", false, 0, false},
    };
    for (const SizeCase& c : cases) {
        int64_t value = -1;
        bool is_time = false;
        bool ok = parse_size_or_time(c.text, &value, &is_time);
        // Names the row in a failure message, since the expectations below are the same lines for
        // the whole table.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ok, c.ok);
        // On a refused text the test makes no claim about what the two outputs hold, so callers
        // should look at the return value first.
        if (ok && c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(is_time, c.is_time);
        }
    }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own while dir_, path()
// and the buffer helpers come from DebugLogTest.
class DebugSetupTest : public DebugLogTest {};

TEST_F(DebugSetupTest, DaemonSettingsFromConfiguration) {
    param_table_set("LOG", dir_.c_str());
    param_table_set("NEGOTIATOR_DEBUG", "D_SECURITY:2");
    param_table_set("MAX_DEFAULT_LOG", "5 MB");
    std::string sec = path("SecLog");
    param_table_set("NEGOTIATOR_SECURITY_LOG", sec.c_str());
    // The same file as the security level, so the two levels must end up in one entry, s[2], whose
    // mask has both bits. That is why three keyed levels give only two entries after s[0] and
    // s[1].
    param_table_set("NEGOTIATOR_NETWORK_LOG", sec.c_str());
    param_table_set("MAX_NEGOTIATOR_SECURITY_LOG", "1 Hr");
    param_table_set("MAX_NUM_NEGOTIATOR_SECURITY_LOG", "3");
    param_table_set("NEGOTIATOR_AUDIT_LOG", path("AuditLog").c_str());
    // No match log: the compiled default would add one more output.
    param_table_set("NEGOTIATOR_MATCH_LOG", "");

    DebugOutputSettings s[8];
    int n = configure_debug_log("NEGOTIATOR", s, 8);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(s[0].path, path("NegotiatorLog"));
    // "D_SECURITY:2" sets the level's bit twice, once in the category mask next to bits 0 and 1,
    // and once in the verbose mask for the ":2".
    EXPECT_EQ(s[0].category_mask, 3u | (1u << D_SECURITY));
    EXPECT_EQ(s[0].verbose_mask, 1u << D_SECURITY);
    EXPECT_TRUE(s[0].takes_all);
    // There is no MAX_NEGOTIATOR_LOG here, so the main log takes MAX_DEFAULT_LOG: 5 << 20 =
    // 5242880 bytes.
    EXPECT_EQ(s[0].limit, 5 << 20);
    EXPECT_EQ(s[0].rotation_count, 1);

    EXPECT_EQ(s[1].path, "");  // every level without a key of its own
    EXPECT_EQ(s[2].path, sec);
    EXPECT_EQ(s[2].category_mask, (1u << D_SECURITY) | (1u << D_NETWORK));
    // "1 Hr" becomes 3600, and by_time is what tells seconds from bytes; the two fields have to be
    // read together.
    EXPECT_EQ(s[2].limit, 3600);
    EXPECT_TRUE(s[2].by_time);
    EXPECT_EQ(s[2].rotation_count, 3);
    EXPECT_EQ(s[3].path, path("AuditLog"));
    // The audit output carries D_IDENT although no key above asks for a header field.
    EXPECT_EQ(s[3].header_options, static_cast<uint32_t>(D_IDENT));
    EXPECT_EQ(s[3].limit, 5 << 20);
}

// A settings table that counts the lookups of each key and answers from the
// configuration's table.
namespace counted {
// The table that was active before the counting one. It has to be saved before the counting table
// is installed: saved afterwards, it would hold the functions below and they would call themselves
// without end.
LogSettings g_real;
// Shared by the three functions, so a key read once as a string and once as an integer counts as
// two lookups.
std::map<std::string, int> g_reads;
char* get_string(const char* name) {
    ++g_reads[name];
    return g_real.get_string(name);
}
bool get_bool(const char* name, bool default_value) {
    ++g_reads[name];
    return g_real.get_bool(name, default_value);
}
int get_int(const char* name, int default_value, int min_value, int max_value) {
    ++g_reads[name];
    return g_real.get_int(name, default_value, min_value, max_value);
}
}  // namespace counted

// Each key is looked up once per set-up: two lookups of one key may answer
// differently (a reconfiguration between them), and the second one decides.
TEST_F(DebugSetupTest, EachSettingIsLookedUpOnce) {
    param_table_set("LOG", dir_.c_str());
    // The lock path is checked further down by its effect, the lock file that appears once a
    // message is written.
    param_table_set("TOVRIN_LOCK", path("TovrinLock").c_str());
    param_table_set("MAX_NUM_TOVRIN_LOG", "2");
    param_table_set("TOVRIN_JOB_LOG", path("JobLog").c_str());
    // Shares JobLog with the job level, but has no count key of its own; the merged entry must
    // keep the 4 that the job level brings.
    param_table_set("TOVRIN_NETWORK_LOG", path("JobLog").c_str());
    param_table_set("MAX_NUM_TOVRIN_JOB_LOG", "4");
    param_table_set("TOVRIN_SECURITY_LOG", path("SecLog").c_str());

    counted::g_real = log_settings();
    counted::g_reads.clear();
    // Starts from a copy so that whatever else the table holds keeps its real value and only the
    // three lookups are replaced.
    LogSettings counting = counted::g_real;
    counting.get_string = counted::get_string;
    counting.get_bool = counted::get_bool;
    counting.get_int = counted::get_int;
    set_log_settings(counting);
    DebugOutputSettings s[8];
    int n = configure_debug_log("TOVRIN", s, 8);
    // Put back before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the counting table active for the tests after it.
    set_log_settings(counted::g_real);

    // Without this check the loop below would pass on an empty map, that is, if the set-up had not
    // used the counting table at all.
    ASSERT_FALSE(counted::g_reads.empty());
    for (const auto& read : counted::g_reads) EXPECT_EQ(read.second, 1) << read.first;
    EXPECT_EQ(counted::g_reads.count("TOVRIN_LOCK"), 1u);
    // The count of the network level is looked up even though its output is shared and the answer
    // does not change s[2].
    EXPECT_EQ(counted::g_reads.count("MAX_NUM_TOVRIN_NETWORK_LOG"), 1u);

    // The values still arrive: the lock and the counts, where an output
    // taken by two levels keeps the count its first level set.
    ASSERT_EQ(n, 4);
    EXPECT_EQ(s[0].rotation_count, 2);
    EXPECT_EQ(s[2].path, path("JobLog"));
    EXPECT_EQ(s[2].rotation_count, 4);
    EXPECT_EQ(s[3].path, path("SecLog"));
    // No count key is set for the security log, and 1 is what an output gets then.
    EXPECT_EQ(s[3].rotation_count, 1);
    install_debug_outputs(s, n);
    dprintf(D_ALWAYS, "locked\n");
    EXPECT_TRUE(exists(path("TovrinLock")));
}

TEST_F(DebugSetupTest, MainLogNameFromProgramNameAndSyslog) {
    param_table_set("LOG", dir_.c_str());
    // Without a configured path of its own the main log is named after the
    // program (the compiled default would name it).
    param_table_set("COLLECTOR_LOG", "");
    // Blanks and underscores separate words; they are dropped and each word gets a capital:
    // "foo_bar baz" gives FooBarBaz, and "Log" is appended.
    param_table_set("SUBSYSTEM", "foo_bar baz");
    DebugOutputSettings s[4];
    configure_debug_log("COLLECTOR", s, 4);
    EXPECT_EQ(s[0].path, path("FooBarBazLog"));

    // With SUBSYSTEM unset the name passed to the call is used instead, so COLLECTOR gives
    // CollectorLog.
    param_table_set("SUBSYSTEM", nullptr);
    configure_debug_log("COLLECTOR", s, 4);
    EXPECT_EQ(s[0].path, path("CollectorLog"));

    // The switch wins over configured paths: COLLECTOR_JOB_LOG names a file below, yet no entry
    // for that file is expected.
    param_table_set("LOG_TO_SYSLOG", "true");
    param_table_set("COLLECTOR_JOB_LOG", path("JobLog").c_str());
    // Every keyed level now names "SYSLOG" too, so it joins the main entry.
    ASSERT_EQ(configure_debug_log("COLLECTOR", s, 4), 2);
    EXPECT_EQ(s[0].path, "SYSLOG");
    EXPECT_EQ(s[0].category_mask, 3u | (1u << D_JOB));
}

// Both limits are refused for different reasons: "10 K B" does not parse, and "1 Hr" parses but is
// a time, which a single log may have as its limit and MAX_DEFAULT_LOG may not. What remains is 10
// * 1024 * 1024 = 10485760 bytes.
TEST_F(DebugSetupTest, BadLimitIsReportedAndIgnored) {
    param_table_set("LOG", dir_.c_str());
    param_table_set("MAX_NEGOTIATOR_LOG", "10 K B");
    param_table_set("MAX_DEFAULT_LOG", "1 Hr");
    DebugOutputSettings s[4];
    configure_debug_log("NEGOTIATOR", s, 4);
    EXPECT_EQ(s[0].limit, 10485760);
    EXPECT_FALSE(s[0].by_time);

    // The complaints were made while no output was installed, so they waited in the queue;
    // installing the buffer replays them. Their order shows that the default limit is examined
    // before the log's own.
    install_buffer(0, 3, 0);
    EXPECT_EQ(buffer_text(),
              "11/14/23 22:13:20 Invalid config. MAX_DEFAULT_LOG must be a size, not a time in "
              "this version of Varkel.\n"
              "11/14/23 22:13:20 Invalid config MAX_NEGOTIATOR_LOG = 10 K B: MAX_NEGOTIATOR_LOG "
              "must be an integer literal >= 0 and may be followed by a units value\n");
}

// The compiled default of MAX_DEFAULT_LOG is the expression "10*1024*1024":
// a limit that is not a number with a unit is evaluated as an integer.
TEST_F(DebugSetupTest, LimitsGivenAsIntegerExpressions) {
    param_table_set("LOG", dir_.c_str());
    // "2*1024" is no number with a unit, so it is evaluated: 2048 bytes, and by_time stays false.
    param_table_set("MAX_NEGOTIATOR_LOG", "2*1024");
    DebugOutputSettings s[4];
    configure_debug_log("NEGOTIATOR", s, 4);
    EXPECT_EQ(s[0].limit, 2048);
    EXPECT_FALSE(s[0].by_time);

    // Removing the log's own key lets MAX_DEFAULT_LOG through, which is evaluated the same way: 3
    // * 1024 = 3072.
    param_table_set("MAX_NEGOTIATOR_LOG", nullptr);
    param_table_set("MAX_DEFAULT_LOG", "3*1024");
    configure_debug_log("NEGOTIATOR", s, 4);
    EXPECT_EQ(s[0].limit, 3072);

    // Unset: the compiled default answers, quietly.
    param_table_set("MAX_DEFAULT_LOG", nullptr);
    configure_debug_log("NEGOTIATOR", s, 4);
    EXPECT_EQ(s[0].limit, 10485760);
    // Replays anything queued by the three set-ups above; an empty buffer shows that neither
    // expressions nor unset keys are reported as bad limits.
    install_buffer(0, 3, 0);
    EXPECT_EQ(buffer_text(), "");

    // An expression that gives no integer, here because the name is unknown, falls back to the
    // default limit instead of becoming 0.
    param_table_set("MAX_NEGOTIATOR_LOG", "NoSuchAttr * 2");
    configure_debug_log("NEGOTIATOR", s, 4);
    EXPECT_EQ(s[0].limit, 10485760);
}

TEST_F(DebugSetupTest, SamePathTwiceIsOneOutputWithTheUnionMask) {
    std::string log = path("Shared");
    DebugOutputSettings s[2];
    s[0].path = log;
    s[0].category_mask = 1u << D_JOB;
    s[1].path = log;
    s[1].category_mask = 1u << D_NETWORK;
    install_debug_outputs(s, 2);
    dprintf(D_JOB, "job\n");
    dprintf(D_NETWORK, "net\n");
    // In neither of the two masks, so it must be missing from the file: merging gives the union of
    // the masks, not every category.
    dprintf(D_SECURITY, "sec\n");
    EXPECT_EQ(read_file(log), "11/14/23 22:13:20 job\n11/14/23 22:13:20 net\n");
    std::set<int> fds;
    EXPECT_FALSE(debug_open_descriptors(fds));  // closed between writes
}

TEST_F(DebugSetupTest, OnlyTheFirstSetUpTruncates) {
    std::string log = path("TruncLog");
    write_file(log, "old content\n");
    DebugOutputSettings s;
    s.path = log;
    s.category_mask = 3;
    s.takes_all = true;
    s.truncate_on_open = true;
    // The old content goes at installation, before any message is written.
    install_debug_outputs(&s, 1);
    EXPECT_EQ(read_file(log), "");
    dprintf(D_ALWAYS, "one\n");
    // The settings still ask for truncation, but a repeated set-up in the same process has to keep
    // what the process has already logged; otherwise each reconfiguration would erase the log.
    install_debug_outputs(&s, 1);
    EXPECT_EQ(read_file(log), "11/14/23 22:13:20 one\n");
}

TEST_F(DebugSetupTest, UnopenableMainLogIsFatalUnlessToldToContinue) {
    DebugOutputSettings s;
    s.path = path("missing-dir/Log");
    s.category_mask = 3;
    s.takes_all = true;
    // EXPECT_EXIT runs the call in a child process, so the exit with status 4 and any state
    // changed there do not reach the rest of the test.
    EXPECT_EXIT(install_debug_outputs(&s, 1), ::testing::ExitedWithCode(4), "Cannot open log file");
    // From here on the same failure lets the call return, and the message for the missing output
    // is dropped without creating the file.
    set_debug_continue_on_open_failure(1);
    install_debug_outputs(&s, 1);
    dprintf(D_ALWAYS, "skipped\n");
    EXPECT_FALSE(exists(s.path));
}

TEST_F(DebugSetupTest, PlantedSymlinkAtLogPathIsNotWrittenThrough) {
    std::string target = path("victim");
    write_file(target, "precious\n");
    std::string log = path("LinkLog");
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    DebugOutputSettings s;
    s.path = log;
    s.category_mask = 3;
    s.takes_all = true;
    // Truncation makes the test stricter: an open that followed the link would empty the target
    // even before the first message.
    s.truncate_on_open = true;
    EXPECT_EXIT(install_debug_outputs(&s, 1), ::testing::ExitedWithCode(4), "Cannot open log file");
    // Continuing after the failure must not turn into following the link, so the target is
    // compared after a set-up and a message in this mode too.
    set_debug_continue_on_open_failure(1);
    install_debug_outputs(&s, 1);
    dprintf(D_ALWAYS, "must not land in the victim\n");
    EXPECT_EQ(read_file(target), "precious\n");
}

}  // namespace
