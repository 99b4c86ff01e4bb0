// Test helper: a fixed time zone (a POSIX TZ rule, so no zone database is
// needed) for the lifetime of one object.  The previous TZ, or its absence,
// comes back when the object goes, so tests that need a zone leave the
// process as they found it.
#ifndef TESTS_LODAX_SCOPED_TIME_ZONE_H
#define TESTS_LODAX_SCOPED_TIME_ZONE_H

#include <cstdlib>
#include <ctime>
#include <string>

namespace lodax_test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        had_old_ = old != nullptr;
        if (old) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_old_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_old_ = false;
    std::string old_;
};

}  // namespace lodax_test

#endif
