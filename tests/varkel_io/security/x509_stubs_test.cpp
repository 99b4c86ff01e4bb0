// The GSI stubs (each records the one error text and fails), the transfer
// URL test and the contact splitter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "varkel_io/security/x509_stubs.h"

namespace {

// The text is empty until a stub runs, and the default file name is no stub
// that records it.  Checked in a freshly started copy of this program, since
// other tests (the handshake's GSI exclusion) run stubs in this process.
TEST(X509Stubs, TextIsEmptyUntilAStubRuns) {
    // The threadsafe style starts the program anew for the child. The fast style would only fork,
    // and the child would inherit a text recorded by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The three checks are folded into the exit code, because a failed expectation inside the
    // child would not count in the parent.
    EXPECT_EXIT(
        {
            bool empty = std::strcmp(x509_error_string(), "") == 0;
            bool no_default = x509_proxy_default_filename() == nullptr;
            bool still_empty = std::strcmp(x509_error_string(), "") == 0;
            std::exit(empty && no_default && still_empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(X509Stubs, EveryStubRecordsTheTextAndFails) {
    EXPECT_EQ(std::strlen(kX509UnsupportedText), 51u);

    EXPECT_EQ(x509_activate(), -1);
    EXPECT_STREQ(x509_error_string(), kX509UnsupportedText);

    // Overwritten before each further stub; otherwise the text left by the previous one would let
    // a stub that records nothing pass.
    set_x509_error_string("other");
    EXPECT_EQ(x509_proxy_expiry("/tmp/proxy"), -1);
    EXPECT_STREQ(x509_error_string(), kX509UnsupportedText);

    set_x509_error_string("other");
    void* state = nullptr;
    EXPECT_EQ(x509_receive_delegation("/tmp/p", nullptr, nullptr, nullptr, nullptr, &state), -1);
    EXPECT_STREQ(x509_error_string(), kX509UnsupportedText);

    set_x509_error_string("other");
    EXPECT_EQ(x509_receive_delegation_finish(nullptr, nullptr, state), -1);
    EXPECT_STREQ(x509_error_string(), kX509UnsupportedText);

    set_x509_error_string("other");
    EXPECT_EQ(x509_send_delegation("/tmp/p", 0, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(x509_error_string(), kX509UnsupportedText);
}

TEST(X509Stubs, SetTextKeepsEarlierTextsReadable) {
    set_x509_error_string("first text");
    const char* first = x509_error_string();
    set_x509_error_string("second text");
    // Reads through the pointer taken before the second set, so the setter may neither free nor
    // overwrite a text it has handed out.
    EXPECT_STREQ(first, "first text");
    EXPECT_STREQ(x509_error_string(), "second text");
    set_x509_error_string(nullptr);
    EXPECT_STREQ(x509_error_string(), "");
}

TEST(TransferUrl, PrefixesAreExactAndCaseSensitive) {
    const struct {
        const char* text;
        bool url;
    } cases[] = {
        {"http://a/b", true}, {"https://a", true},  {"ftp://a", true},    {"gsiftp://host/x", true},
        {"HTTP://a", false},  {" http://a", false}, {"file:///x", false}, {"http:/a", false},
        {"", false},          {nullptr, false},
    };
    for (const auto& c : cases) {
        // Both functions must give the same answer for every row, null included. A leading space
        // or a single slash after the colon is enough for a no.
        EXPECT_EQ(is_transfer_url(c.text), c.url) << (c.text ? c.text : "(null)");
        EXPECT_EQ(is_grid_transfer_url(c.text), c.url);
    }
}

TEST(ServiceContact, SplitsIntoFourParts) {
    // In "a:1/b:c/d" the port ends at the slash, the service at the next colon, and the subject
    // keeps its own slash. With no slash, as in "h:2:subj", the second colon starts the subject
    // and the service stays empty.
    const struct {
        const char* text;
        const char* host;
        const char* port;
        const char* service;
        const char* subject;
    } cases[] = {
        {"a:1/b:c/d", "a", "1", "b", "c/d"},
        {"host/service", "host", "", "service", ""},
        {"host", "host", "", "", ""},
        {"h:2:subj", "h", "2", "", "subj"},
        {"", "", "", "", ""},
        {nullptr, "", "", "", ""},
    };
    for (const auto& c : cases) {
        // Missing parts come back as empty strings, not null, even for null input. The caller owns
        // all four and releases each with free.
        char *host = nullptr, *port = nullptr, *service = nullptr, *subject = nullptr;
        split_service_contact(c.text, &host, &port, &service, &subject);
        EXPECT_STREQ(host, c.host);
        EXPECT_STREQ(port, c.port);
        EXPECT_STREQ(service, c.service);
        EXPECT_STREQ(subject, c.subject);
        std::free(host);
        std::free(port);
        std::free(service);
        std::free(subject);
    }
    char* only_subject = nullptr;
    // A null output pointer skips that part, and the subject is still found behind the three that
    // were not asked for.
    split_service_contact("x:1/y:z", nullptr, nullptr, nullptr, &only_subject);
    EXPECT_STREQ(only_subject, "z");
    std::free(only_subject);
}

}  // namespace
