// Shared set-up of the security manager's tests: the injected clock and
// captured log of LoggedTest, a clean process-wide security state, a
// configuration with no security keys, and helpers to read records.
#ifndef TESTS_VARKEL_IO_SECURITY_SECURITY_TEST_SUPPORT_H
#define TESTS_VARKEL_IO_SECURITY_SECURITY_TEST_SUPPORT_H

#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/varkel_auth_base.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/record/compat_lodax.h"

// Puts the providers of the given methods aside while it lives and back
// when it goes: the program's start-up registered the library's methods
// once, so a test that removes or replaces one must leave it as it was.
class MethodProvidersSetAside {
public:
    explicit MethodProvidersSetAside(std::initializer_list<int> method_bits) {
        for (int bit : method_bits) saved_.emplace_back(bit, set_auth_method_services(bit, AuthMethodProvider{}));
    }
    ~MethodProvidersSetAside() {
        for (const auto& entry : saved_) set_auth_method_services(entry.first, entry.second);
    }
    MethodProvidersSetAside(const MethodProvidersSetAside&) = delete;
    MethodProvidersSetAside& operator=(const MethodProvidersSetAside&) = delete;

private:
    std::vector<std::pair<int, AuthMethodProvider>> saved_;
};

class SecManTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY:2"; }
    void SetUp() override {
        LoggedTest::SetUp();
        unsetenv("VARKEL_PARENT_ID");
        SecMan::resetProcessStateForTests();
    }
    void TearDown() override {
        SecMan::resetProcessStateForTests();
        LoggedTest::TearDown();
    }

    static std::set<std::string> names_of(const lodax::Lodax& record) {
        std::set<std::string> names;
        for (const auto& attribute : record) names.insert(attribute.first);
        return names;
    }
    static std::string text_of(const lodax::Lodax& record, const char* name) {
        std::string value;
        return record.EvalAttributeText(name, value) ? value : "<none>";
    }
    static long long int_of(const lodax::Lodax& record, const char* name) {
        long long value = -12345;
        record.EvalAttributeInt(name, value);
        return value;
    }
};

#endif
