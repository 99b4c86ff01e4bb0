// Tests of the per-URL transfer that need the clock seam: the tries and
// pauses against a port that refuses connections (the pauses are recorded,
// not slept), and a request that names no destination.  Transfers against
// real servers are driven through the program by the Python tests.
#include "varkel_filetransfer_plugins/multifetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "lodax/value.h"
#include "platform/clock_seam.h"

namespace {

std::vector<int> g_pauses;

void record_pause(int milliseconds) { g_pauses.push_back(milliseconds); }

// A loopback port bound but not listening: every connection is refused, and
// no other process can take the port while the test holds it.
class RefusedPort {
public:
    RefusedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~RefusedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class UrlTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_pauses.clear();
        ClockSeam seam = system_clock_seam();
        seam.sleep_ms = record_pause;
        set_clock_seam(seam);
        ASSERT_EQ(plugin_.Setup(), 0);
        ASSERT_TRUE(plugin_.HasHandle());
        destination_ = ::testing::TempDir() + "url_transfer_test.out";
        ::unlink(destination_.c_str());
    }
    void TearDown() override {
        reset_clock_seam();
        ::unlink(destination_.c_str());
    }

    long long integer(const char* name) {
        lodax::Value value;
        long long out = -12345;
        EXPECT_TRUE(record_.EvalAttribute(name, value)) << name;
        EXPECT_TRUE(value.IsIntegerValue(out)) << name;
        return out;
    }
    std::string text(const char* name) {
        lodax::Value value;
        std::string out;
        EXPECT_TRUE(record_.EvalAttribute(name, value)) << name;
        EXPECT_TRUE(value.IsStringValue(out)) << name;
        return out;
    }
    bool success() {
        lodax::Value value;
        bool out = true;
        EXPECT_TRUE(record_.EvalAttribute("TransferSuccess", value));
        EXPECT_TRUE(value.IsBooleanValue(out));
        return out;
    }

    Multifetch plugin_{false};
    lodax::Lodax record_;
    std::string destination_;
};

TEST_F(UrlTransferTest, RefusedConnectionIsTriedTwentyOneTimesWithGrowingPauses) {
    RefusedPort port;
    ASSERT_NE(port.port(), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/file";
    EXPECT_EQ(plugin_.TransferUrl(url, &destination_, record_), 7);

    std::vector<int> expected;
    for (int k = 0; k < 21; ++k) expected.push_back(k * 1000);
    EXPECT_EQ(g_pauses, expected);
    EXPECT_EQ(integer("TransferTries"), 21);
    EXPECT_FALSE(success());
    EXPECT_NE(text("TransferError"), "");
    EXPECT_EQ(text("TransferProtocol"), "http");
    EXPECT_EQ(text("TransferHostName"), "127.0.0.1:" + std::to_string(port.port()));
    EXPECT_EQ(text("TransferType"), "download");
    EXPECT_EQ(text("TransferUrl"), url);
    EXPECT_EQ(record_.Lookup("TransferReturnCode"), nullptr);
}

TEST_F(UrlTransferTest, FailuresOutsideTheRetriedSetEndTheTriesAtOnce) {
    struct Case {
        std::string url;
        int result;
    } cases[] = {
        {"file:///nonexistent/varkel/input", 37},
        {"nosuchscheme://127.0.0.1/x", 1},
        {"http://[::1", 3},
    };
    for (const Case& c : cases) {
        g_pauses.clear();
        record_.Clear();
        EXPECT_EQ(plugin_.TransferUrl(c.url, &destination_, record_), c.result) << c.url;
        EXPECT_EQ(g_pauses, std::vector<int>{0}) << c.url;
        EXPECT_EQ(integer("TransferTries"), 1) << c.url;
        EXPECT_FALSE(success()) << c.url;
    }
}

TEST_F(UrlTransferTest, RequestWithoutDestinationFailsWithoutATry) {
    std::string url = "file:///etc/hostname";
    EXPECT_EQ(plugin_.TransferUrl(url, nullptr, record_), Multifetch::kDestinationUnusable);
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_FALSE(success());
    EXPECT_EQ(record_.Lookup("TransferTries"), nullptr);
    EXPECT_NE(text("TransferError").find("DownloadFileName"), std::string::npos);
    EXPECT_EQ(text("TransferProtocol"), "file");
}

TEST_F(UrlTransferTest, UnopenableDestinationIsNotRetriedNorCounted) {
    std::string missing_dir = ::testing::TempDir() + "no/such/dir/out";
    EXPECT_EQ(plugin_.TransferUrl("file:///etc/hostname", &missing_dir, record_),
              Multifetch::kDestinationUnusable);
    EXPECT_EQ(g_pauses, std::vector<int>{0});
    EXPECT_FALSE(success());
    EXPECT_EQ(record_.Lookup("TransferTries"), nullptr);
    EXPECT_EQ(record_.Lookup("TransferError"), nullptr);
    EXPECT_EQ(record_.Lookup("TransferReturnCode"), nullptr);
}

}  // namespace
