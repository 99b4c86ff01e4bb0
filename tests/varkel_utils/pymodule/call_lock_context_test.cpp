// The module call lock's apply and restore steps, against the real global
// configuration, the real session caches and the real environment: what a
// thread's security context puts in force during a guarded call, that
// everything comes back afterwards (also when the call throws), and the
// order in which the interpreter lock and the critical section are let go
// and taken back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "varkel_utils/config/config_lock.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/pymodule/internal/config_override_map.h"
#include "varkel_utils/pymodule/module_call_lock.h"
#include "varkel_utils/pymodule/thread_context.h"
#include "varkel_utils/security/key_cache.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// What the fake interpreter saw: each event with whether the thread held
// the critical section at that moment.
std::vector<std::string> g_events;
int g_thread_state = 0;

void* release() {
    g_events.push_back(ModuleCallLock::held_by_this_thread() ? "release-in-section" : "release");
    return &g_thread_state;
}
void restore(void* state) {
    EXPECT_EQ(state, &g_thread_state);
    g_events.push_back(ModuleCallLock::held_by_this_thread() ? "restore-in-section" : "restore");
}
// Release, telling a thread that waits for the interpreter to be let go.
std::atomic<bool> g_released{false};
void* release_and_tell() {
    g_released = true;
    return release();
}
std::string current_tag() { return SecMan::currentTag(); }
void select_tag(const std::string& tag) { SecMan::selectSessionCache(tag); }

std::optional<std::string> expanded(const char* name) {
    std::unique_ptr<char, decltype(&free)> value(param_get_string(name), &free);
    return value ? std::optional<std::string>(value.get()) : std::nullopt;
}

bool key_exists(const char* name) {
    MyString used;
    return param_lookup_with_origin(name, nullptr, nullptr, used) != nullptr;
}

std::optional<std::string> proxy_variable() {
    const char* value = getenv("X509_USER_PROXY");
    return value ? std::optional<std::string>(value) : std::nullopt;
}

class CallLockTest : public testing::Test {
protected:
    void SetUp() override {
        ModuleCallLock::initialize();
        saved_ = module_lock_services();
        set_module_lock_services({release, restore, param_exchange_raw, current_tag, select_tag, config_mutex});
        g_events.clear();
        param_table_clear();
        process_key_cache_reset_for_tests();
        set_x509_user_proxy(std::nullopt);
        set_pool_password("");
    }
    void TearDown() override {
        set_thread_context(nullptr);
        set_module_lock_services(saved_);
        set_x509_user_proxy(std::nullopt);
        set_pool_password("");
        process_key_cache_reset_for_tests();
        param_table_clear();
    }

    static std::shared_ptr<ModuleThreadContext> FullContext() {
        auto context = std::make_shared<ModuleThreadContext>();
        context->tag = "tagged";
        context->pool_password = "secret";
        context->credential_path = "/tmp/proxy.pem";
        context->overrides.set("FOO", "1");
        context->overrides.set("bar", "two");
        return context;
    }

    ModuleLockServices saved_{};
};

TEST(ConfigOverrideMap, OwningCopiesAndBorrowingKeepsPointers) {
    ConfigOverrideMap owning(true);
    std::string text = "value";
    EXPECT_EQ(owning.set("Key", text.c_str()), nullptr);
    text = "changed";
    EXPECT_STREQ(owning.value("KEY"), "value");  // a copy, found without regard to case
    EXPECT_EQ(owning.set("key", nullptr), nullptr);
    EXPECT_EQ(owning.size(), 1u);
    EXPECT_EQ(owning.value("key"), nullptr);

    ConfigOverrideMap borrowing(false);
    const char* first = "first";
    const char* second = "second";
    EXPECT_EQ(borrowing.set("A", first), nullptr);
    EXPECT_EQ(borrowing.set("a", second), first);
    EXPECT_EQ(borrowing.value("A"), second);
    borrowing.clear();
    EXPECT_TRUE(borrowing.empty());
}

TEST_F(CallLockTest, ApplyPutsValuesInForceAndTheSavedMapPutsThemBack) {
    param_table_set("FOO", "old");
    ConfigOverrideMap overrides(true);
    overrides.set("foo", "new");
    overrides.set("NEVER_SET_BEFORE", "made");
    ConfigOverrideMap saved(false);
    overrides.apply(&saved);
    EXPECT_EQ(expanded("FOO"), "new");
    EXPECT_EQ(expanded("NEVER_SET_BEFORE"), "made");
    EXPECT_EQ(saved.size(), 2u);

    saved.apply();
    EXPECT_EQ(expanded("FOO"), "old");
    // A key made for the override stays, with an empty value.
    EXPECT_TRUE(key_exists("NEVER_SET_BEFORE"));
    EXPECT_EQ(expanded("NEVER_SET_BEFORE"), std::nullopt);
}

TEST_F(CallLockTest, SavingIntoAnOwningMapIsAProgrammingError) {
    ConfigOverrideMap overrides(true);
    overrides.set("FOO", "1");
    ConfigOverrideMap owning(true);
    EXPECT_EXIT(overrides.apply(&owning), testing::ExitedWithCode(4), "!old->auto_free");
}

TEST_F(CallLockTest, ContextIsInForceDuringTheCallAndRestoredAfter) {
    param_table_set("BAR", "before");
    set_thread_context(FullContext());
    {
        ModuleCallLock lock;
        EXPECT_TRUE(lock.releases_interpreter());
        EXPECT_EQ(expanded("FOO"), "1");
        EXPECT_EQ(expanded("BAR"), "two");
        EXPECT_EQ(SecMan::currentTag(), "tagged");
        EXPECT_EQ(&current_session_cache(), &session_cache_of_tag("tagged"));
        EXPECT_EQ(pool_password(), "secret");
        EXPECT_EQ(proxy_variable(), "/tmp/proxy.pem");
        EXPECT_EQ(x509_user_proxy(), "/tmp/proxy.pem");
    }
    EXPECT_TRUE(key_exists("FOO"));
    EXPECT_EQ(expanded("FOO"), std::nullopt);
    EXPECT_EQ(expanded("BAR"), "before");
    EXPECT_EQ(SecMan::currentTag(), "");
    EXPECT_EQ(&current_session_cache(), &process_key_cache());
    EXPECT_EQ(pool_password(), "");
    EXPECT_EQ(proxy_variable(), std::nullopt);
    EXPECT_EQ(g_events, (std::vector<std::string>{"release", "restore"}));
}

TEST_F(CallLockTest, AThrowingCallRestoresEverything) {
    setenv("X509_USER_PROXY", "/tmp/earlier.pem", 1);
    set_x509_user_proxy("/tmp/earlier.pem");
    SecMan::selectSessionCache("earlier");
    set_thread_context(FullContext());
    EXPECT_THROW(
        {
            ModuleCallLock lock;
            throw std::runtime_error("the library failed");
        },
        std::runtime_error);
    EXPECT_EQ(proxy_variable(), "/tmp/earlier.pem");
    EXPECT_EQ(SecMan::currentTag(), "earlier");
    EXPECT_EQ(pool_password(), "");
    EXPECT_EQ(expanded("BAR"), std::nullopt);
    EXPECT_FALSE(ModuleCallLock::held_by_this_thread());
    EXPECT_EQ(g_events, (std::vector<std::string>{"release", "restore"}));
}

TEST_F(CallLockTest, WithoutAContextNothingChanges) {
    param_table_set("FOO", "kept");
    SecMan::selectSessionCache("mine");
    {
        ModuleCallLock lock;
        EXPECT_EQ(expanded("FOO"), "kept");
        EXPECT_EQ(SecMan::currentTag(), "mine");
        EXPECT_EQ(proxy_variable(), std::nullopt);
    }
    // An empty context changes nothing either.
    set_thread_context(std::make_shared<ModuleThreadContext>());
    { ModuleCallLock lock; }
    EXPECT_EQ(expanded("FOO"), "kept");
    EXPECT_EQ(SecMan::currentTag(), "mine");
    EXPECT_EQ(pool_password(), "");
}

TEST_F(CallLockTest, AnotherThreadsLaterCallSeesTheOldValues) {
    param_table_set("FOO", "old");
    set_thread_context(FullContext());
    { ModuleCallLock lock; }
    std::optional<std::string> seen;
    std::thread other([&] {
        ModuleCallLock lock;
        seen = expanded("FOO");
    });
    other.join();
    EXPECT_EQ(seen, "old");
}

TEST_F(CallLockTest, TheContextIsCopiedWhenTheLockIsTaken) {
    auto context = FullContext();
    set_thread_context(context);
    ModuleCallLock lock;
    // The context's own thread may change it while the call runs; the live
    // configuration keeps pointing at the lock's copy.
    context->overrides.set("FOO", "changed");
    context->overrides.clear();
    EXPECT_EQ(expanded("FOO"), "1");
}

TEST_F(CallLockTest, HeldLockExcludesOtherThreadsAndReleasesForCallbacks) {
    ModuleCallLock lock;
    EXPECT_TRUE(ModuleCallLock::held_by_this_thread());
    bool other_got_it = true;
    std::thread([&] { other_got_it = ModuleCallLock::call_mutex().try_lock(); }).join();
    EXPECT_FALSE(other_got_it);

    // A callback into Python runs between release and acquire.
    lock.release();
    lock.release();  // no effect
    EXPECT_FALSE(ModuleCallLock::held_by_this_thread());
    std::thread([&] {
        other_got_it = ModuleCallLock::call_mutex().try_lock();
        if (other_got_it) ModuleCallLock::call_mutex().unlock();
    }).join();
    EXPECT_TRUE(other_got_it);
    lock.acquire();
    EXPECT_TRUE(ModuleCallLock::held_by_this_thread());
    EXPECT_EQ(g_events, (std::vector<std::string>{"release", "restore", "release"}));
}

// A wait stepped out of the section lets another thread's whole guarded
// call run, under that thread's own context, and the waiting call goes on
// under its own context again, with the interpreter lock let go all along.
TEST_F(CallLockTest, AWaitOutsideTheSectionLetsAnotherCallRunAndComesBackToItsContext) {
    param_table_set("FOO", "base");
    set_thread_context(FullContext());
    ModuleCallLock lock;
    std::optional<std::string> seen_by_other;
    std::string other_tag = "unset";
    g_events.clear();
    ModuleCallLock::outside_section([&] {
        EXPECT_FALSE(ModuleCallLock::held_by_this_thread());
        EXPECT_EQ(expanded("FOO"), "base");
        std::thread other([&] {
            auto context = std::make_shared<ModuleThreadContext>();
            context->overrides.set("FOO", "other");
            context->tag = "other-tag";
            set_thread_context(context);
            ModuleCallLock other_lock;
            seen_by_other = expanded("FOO");
            other_tag = SecMan::currentTag();
        });
        other.join();
    });
    EXPECT_TRUE(ModuleCallLock::held_by_this_thread());
    EXPECT_EQ(seen_by_other, "other");
    EXPECT_EQ(other_tag, "other-tag");
    EXPECT_EQ(expanded("FOO"), "1");
    EXPECT_EQ(SecMan::currentTag(), "tagged");
    EXPECT_EQ(pool_password(), "secret");
    // Only the other thread's lock let go of and took back the interpreter.
    EXPECT_EQ(g_events, (std::vector<std::string>{"release", "restore"}));
}

// Settings a lock is given join its context for its hold, win over the
// context's own, and step out with it: a wait outside the section leaves
// them out of what another thread's call sees.
TEST_F(CallLockTest, ExtraSettingsJoinTheContextAndStepOutWithIt) {
    param_table_set("FOO", "base");
    param_table_set("BAR", "base");
    set_thread_context(FullContext());
    std::optional<std::string> foo_seen_by_other, bar_seen_by_other;
    {
        ModuleCallLock lock({{"BAR", "extra"}, {"FOO", "extra"}});
        EXPECT_EQ(expanded("FOO"), "extra");
        EXPECT_EQ(expanded("BAR"), "extra");
        ModuleCallLock::outside_section([&] {
            std::thread other([&] {
                set_thread_context(nullptr);
                ModuleCallLock other_lock;
                foo_seen_by_other = expanded("FOO");
                bar_seen_by_other = expanded("BAR");
            });
            other.join();
        });
        EXPECT_EQ(expanded("BAR"), "extra");
    }
    EXPECT_EQ(foo_seen_by_other, "base");
    EXPECT_EQ(bar_seen_by_other, "base");
    EXPECT_EQ(expanded("FOO"), "base");
    EXPECT_EQ(expanded("BAR"), "base");
}

// Without a lock the wait runs in place, and touches neither the
// interpreter nor the section.
TEST_F(CallLockTest, AWaitOutsideALockRunsInPlace) {
    int ran = 0;
    ModuleCallLock::outside_section([&] {
        ++ran;
        EXPECT_FALSE(ModuleCallLock::held_by_this_thread());
    });
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(CallLockTest, LibraryGuardHoldsTheSectionWithoutTheInterpreter) {
    {
        LibraryGuard guard;
        bool other_got_it = true;
        std::thread([&] { other_got_it = ModuleCallLock::call_mutex().try_lock(); }).join();
        EXPECT_FALSE(other_got_it);
    }
    EXPECT_TRUE(g_events.empty());
    EXPECT_TRUE(ModuleCallLock::call_mutex().try_lock());
    ModuleCallLock::call_mutex().unlock();
}

// A guard that has to wait for another thread's guarded call lets go of
// the interpreter meanwhile and takes it back once it holds the section;
// one that finds the section free keeps the interpreter throughout.
TEST_F(CallLockTest, LibraryGuardWaitsWithoutTheInterpreter) {
    set_module_lock_services({release_and_tell, restore, param_exchange_raw, current_tag, select_tag, config_mutex});
    g_released = false;
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        ModuleCallLock::call_mutex().lock();
        holding = true;
        // The section is held until the guard lets go of the interpreter;
        // a guard that never does is let in after a generous deadline, and
        // the events below fail the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!g_released && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ModuleCallLock::call_mutex().unlock();
    });
    while (!holding) std::this_thread::yield();
    { LibraryGuard guard; }
    holder.join();
    EXPECT_EQ(g_events, (std::vector<std::string>{"release", "restore"}));
    g_events.clear();
    { LibraryGuard guard; }
    EXPECT_TRUE(g_events.empty());
}

TEST_F(CallLockTest, AConfigGuardSeesTheConfigurationItselfWhileAnotherThreadHoldsTheLock) {
    param_table_set("FOO", "base");
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, guard_done = false;
    std::optional<std::string> seen_inside_after;
    std::thread holder([&] {
        auto context = std::make_shared<ModuleThreadContext>();
        context->overrides.set("FOO", "overridden");
        set_thread_context(context);
        {
            ModuleCallLock lock;
            std::unique_lock<std::mutex> hold(mutex);
            inside = true;
            changed.notify_all();
            // Generous: only a guard that waits for this lock reaches it.
            changed.wait_for(hold, std::chrono::seconds(60), [&] { return guard_done; });
            seen_inside_after = expanded("FOO");
        }
        set_thread_context(nullptr);
    });
    {
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return inside; }));
    }
    {
        ConfigGuard guard;  // does not wait for the held lock
        EXPECT_EQ(expanded("FOO"), "base");
        param_store_unchecked("STORED_BESIDE", "kept");
        param_store_unchecked("FOO", "changed");
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        guard_done = true;
    }
    changed.notify_all();
    holder.join();
    // The override was put back for the rest of the call, and the call's
    // restoring kept what the guarded step stored.
    EXPECT_EQ(seen_inside_after, "overridden");
    EXPECT_EQ(expanded("FOO"), "changed");
    EXPECT_EQ(expanded("STORED_BESIDE"), "kept");
}

}  // namespace
