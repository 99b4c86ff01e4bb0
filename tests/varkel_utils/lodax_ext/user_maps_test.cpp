// The named user maps over real map files and configuration text: loading,
// reloading by modification time, dropping, lookups by map and method, and
// userMap() over a loaded map.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdio>
#include <string>

#include "../../lodax/builtin_eval.h"
#include "logged_config_fixture.h"
#include "varkel_utils/lodax_ext/map_file.h"
#include "varkel_utils/lodax_ext/internal/record_builtins.h"
#include "varkel_utils/lodax_ext/internal/user_maps.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// These tests load named user maps from text and from files, then read the effect back through
// lookups, the userMap() builtin, the map count and the log. The fixture registers the record
// builtins after the base set-up, because userMap() expressions are evaluated as well as direct
// lookups. The maps outlive a single call: reloads and drops act on what earlier steps left
// behind, so the order of statements within a test matters. The drop test expects a count of zero
// after its failed load, so it has to start with no maps loaded.
class UserMapsTest : public LoggedConfigTest {
protected:
    void SetUp() override {
        LoggedConfigTest::SetUp();
        lodax_ext::register_record_builtins();
    }

    // Sets the file's modification time, whole seconds.
    static void set_mtime(const std::string& path, time_t when) {
        // utimes takes the access time first and the modification time second; both get zero
        // microseconds, so the time is exactly the whole second that the log prints as ts.
        struct timeval times[2] = {{when, 0}, {when, 0}};
        // A fatal assertion in a helper returns from the helper alone; the calling test carries
        // on.
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    static std::string mapped(const char* reference, const char* input) {
        std::string out;
        // The call fills out before out is read. A user mapped to empty text would give "", which
        // stays distinct from a miss.
        return lodax_ext::map_through_user_map(reference, input, out) ? out : "(none)";
    }
};

TEST_F(UserMapsTest, LookupsByMapAndMethod) {
    // Each line holds a method, a user or a /pattern/, and the result. In the pattern line, \1 is
    // the captured text: carol@lab captures "carol" and becomes lab_carol.
    ASSERT_EQ(lodax_ext::load_user_map_text("Groups",
                                            "# accounting groups\n"
                                            "* alice   group_a,group_b\n"
                                            "* /^(.*)@lab$/ lab_\\1\n"
                                            "KERB bob \"group k\"\n"),
              0);
    struct {
        const char* reference;
        const char* input;
        const char* want;
    } cases[] = {
        {"Groups", "alice", "group_a,group_b"},
        {"groups", "alice", "group_a,group_b"},
        {"Groups", "carol@lab", "lab_carol"},
        {"Groups", "carol@home", "(none)"},
        {"Groups", "bob", "(none)"},
        {"Groups.kerb", "bob", "group k"},
        {"Groups.other", "alice", "(none)"},
        {"NoSuchMap", "alice", "(none)"},
    };
    // Map and method names match in any case. A plain map name does not reach the KERB line, so
    // bob misses until "Groups.kerb" is asked for, and an unlisted method such as "Groups.other"
    // does not fall back to the * lines.
    for (const auto& c : cases) EXPECT_EQ(mapped(c.reference, c.input), c.want) << c.reference << " " << c.input;
}

TEST_F(UserMapsTest, UserMapFunctionOverALoadedMap) {
    ASSERT_EQ(lodax_ext::load_user_map_text("Groups", "* alice Group_A,group_b\n* dave \"\"\n"), 0);
    // The third argument picks one group from the list without regard to case, and the result
    // keeps the map's spelling: "group_a" gives Group_A. An undefined third argument takes the
    // first group, and a number matches nothing. The fourth argument replaces an undefined result,
    // whether the preferred group is absent, the list is empty (dave) or the user is unknown
    // (erin).
    const lodax_test::Case cases[] = {
        {"userMap(\"Groups\", \"alice\")", "S:Group_A,group_b"},
        {"userMap(\"Groups\", \"alice\", \"group_a\")", "S:Group_A"},
        {"userMap(\"Groups\", \"alice\", \"GROUP_B\")", "S:group_b"},
        {"userMap(\"Groups\", \"alice\", \"group_c\")", "UNDEFINED"},
        {"userMap(\"Groups\", \"alice\", \"group_c\", \"none\")", "S:none"},
        {"userMap(\"Groups\", \"alice\", undefined)", "S:Group_A"},
        {"userMap(\"Groups\", \"alice\", 5)", "UNDEFINED"},
        {"userMap(\"Groups\", \"alice\", 5, \"d\")", "S:d"},
        {"userMap(\"Groups\", \"dave\", undefined)", "UNDEFINED"},
        {"userMap(\"Groups\", \"dave\", undefined, \"d\")", "S:d"},
        {"userMap(\"Groups\", \"erin\", undefined, \"d\")", "S:d"},
    };
    for (const auto& c : cases) EXPECT_EQ(lodax_test::Eval(c.expr), c.want) << c.expr;
}

TEST_F(UserMapsTest, ReloadFollowsTheConfigurationAndTheFileTime) {
    const std::string path = tree_.file("groups.map", "* alice one\n");
    // File times are pinned by hand because two writes within the same second would otherwise look
    // unchanged.
    set_mtime(path, 1700000000);
    // The names are split at the comma and the blank after it; each name is then the suffix of its
    // MAPFILE or MAPDATA key.
    param_store("TOOL_LODAX_USER_MAP_NAMES", "Groups, Inline");
    param_store("LODAX_USER_MAPFILE_Groups", path.c_str());
    param_store("LODAX_USER_MAPDATA_Inline", "* bob two");

    // In each step of this test the result equals the number of maps still held, including those
    // kept without being read again.
    EXPECT_EQ(lodax_ext::reload_user_maps(), 2);
    EXPECT_EQ(lodax_ext::reload_user_maps(), 2);
    // One line after two reloads shows that the second one skipped the file, whose time had not
    // changed.
    EXPECT_EQ(logged("Loading lodax userMap 'Groups' ts=1700000000 from " + path), 1u);
    // Text from the configuration is parsed again every time.
    EXPECT_EQ(logged("Loading lodax userMap 'Inline' ts=0 from knob"), 2u);
    EXPECT_EQ(mapped("Inline", "bob"), "two");

    // A changed file with a later time is read again.
    tree_.file("groups.map", "* alice uno\n");
    set_mtime(path, 1700000001);
    EXPECT_EQ(lodax_ext::reload_user_maps(), 2);
    EXPECT_EQ(logged("Loading lodax userMap 'Groups' ts=1700000001"), 1u);
    EXPECT_EQ(mapped("Groups", "alice"), "uno");

    // A bad line of an edit is logged and skipped; the rest loads.
    tree_.file("groups.map", "* alice\n* bob dos\n");
    set_mtime(path, 1700000002);
    EXPECT_EQ(lodax_ext::reload_user_maps(), 2);
    EXPECT_EQ(logged("ERROR: Error parsing line 1 of " + path), 1u);
    EXPECT_EQ(mapped("Groups", "alice"), "(none)");
    EXPECT_EQ(mapped("Groups", "bob"), "dos");

    // A file that cannot be read leaves no map of that name, and says so.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(lodax_ext::reload_user_maps(), 1);
    EXPECT_EQ(logged("PARSE ERROR -1 in lodax userMap 'Groups' from file " + path), 1u);
    EXPECT_EQ(mapped("Groups", "bob"), "(none)");

    // A listed name with neither key keeps what it had; an unlisted one goes.
    param_store("LODAX_USER_MAPDATA_Inline", "");
    // The count is Inline alone: Groups is still listed, but its file is still missing.
    EXPECT_EQ(lodax_ext::reload_user_maps(), 1);
    EXPECT_EQ(mapped("Inline", "bob"), "two");
    param_store("TOOL_LODAX_USER_MAP_NAMES", "Groups");
    EXPECT_EQ(lodax_ext::reload_user_maps(), 0);
    EXPECT_EQ(mapped("Inline", "bob"), "(none)");

    // Without the names key every map goes.
    param_store("TOOL_LODAX_USER_MAP_NAMES", "Inline");
    param_store("LODAX_USER_MAPDATA_Inline", "* bob three");
    EXPECT_EQ(lodax_ext::reload_user_maps(), 1);
    param_store("TOOL_LODAX_USER_MAP_NAMES", "");
    EXPECT_EQ(lodax_ext::reload_user_maps(), 0);
    EXPECT_EQ(lodax_ext::user_map_count(), 0);
}

TEST_F(UserMapsTest, LoadingAndDropping) {
    // A failed load returns -1, logs both the open error and the parse error, and registers no
    // empty map under the name.
    EXPECT_EQ(lodax_ext::load_user_map("Missing", tree_.path("none.map").c_str(), nullptr), -1);
    EXPECT_NE(log_text().find("ERROR: Could not open canonicalization file '" + tree_.path("none.map") + "'"),
              std::string::npos);
    EXPECT_EQ(logged("PARSE ERROR -1 in lodax userMap 'Missing' from file " + tree_.path("none.map")), 1u);
    EXPECT_EQ(lodax_ext::user_map_count(), 0);
    // Bad lines of map text are logged and skipped; the rest loads.
    EXPECT_EQ(lodax_ext::load_user_map_text("Bad", "* a b\n* \"unclosed b\n* /(/ x\n"), 0);
    EXPECT_EQ(logged("ERROR: Error parsing line 2 of Bad."), 1u);
    EXPECT_EQ(logged("ERROR: Error compiling expression '('"), 1u);
    EXPECT_EQ(mapped("Bad", "a"), "b");
    EXPECT_EQ(lodax_ext::user_map_count(), 1);

    // The same user has a different value in each map, so a later lookup proves which map
    // survived.
    ASSERT_EQ(lodax_ext::load_user_map_text("A", "* x 1"), 0);
    ASSERT_EQ(lodax_ext::load_user_map_text("B", "* x 2"), 0);
    ASSERT_EQ(lodax_ext::load_user_map_text("C", "* x 3"), 0);
    // The result is the number of maps removed, and "b" matches B because names ignore case.
    EXPECT_EQ(lodax_ext::drop_user_map("b"), 1);
    EXPECT_EQ(lodax_ext::drop_user_map("b"), 0);
    // The list names what to keep: A and Bad go, and C stays although it is listed as "c".
    StringList keep("c");
    lodax_ext::drop_user_maps(&keep);
    EXPECT_EQ(lodax_ext::user_map_count(), 1);
    EXPECT_EQ(mapped("C", "x"), "3");
    StringList none("");
    lodax_ext::drop_user_maps(&none);
    EXPECT_EQ(lodax_ext::user_map_count(), 0);

    // No path and no file both give 0, the same ts that the log shows for maps loaded from text.
    EXPECT_EQ(lodax_ext::file_mtime(nullptr), 0);
    EXPECT_EQ(lodax_ext::file_mtime(tree_.path("none.map").c_str()), 0);
}

}  // namespace
