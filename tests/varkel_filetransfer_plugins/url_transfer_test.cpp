// Tests of the per-URL transfer that need the clock seam (the pauses are
// recorded, not slept): the tries and pauses against a port that refuses
// connections, a request that names no destination, and hostile servers
// that answer a resumed try with the wrong bytes, redirect without end or
// never answer; the schemes a try may reach; and the input file's reading.
// Ordinary transfers against real servers are driven through the program
// by the Python tests.
#include "varkel_filetransfer_plugins/internal/multifetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "platform/clock_seam.h"
#include "scripted_http_server.h"

namespace {

// Milliseconds of each pause asked for through the clock seam, in order. It is shared by the whole
// process, so SetUp empties it, and tests that loop over cases empty it again before a case whose
// pauses they compare.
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
        // The port in `addr` is still zero, so the kernel picks a free one at the bind and
        // getsockname reads it back. A failure at any step leaves `port_` at 0, which the test
        // checks before building a URL from it.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~RefusedPort() {
        // Closing the socket gives the port back, so the object has to outlive the transfer that
        // is meant to be refused.
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// googletest builds a new fixture object for each test, so plugin, record and destination path
// start afresh; only the pause list and the installed clock services outlive a test.
class UrlTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_pauses.clear();
        // Only the sleep is replaced; the other services stay as system_clock_services() gives
        // them. A recorded pause therefore takes no real time, while waiting on a silent server
        // still does.
        ClockSeam seam = system_clock_services();
        seam.sleep_ms = record_pause;
        set_clock_services(seam);
        // A failed ASSERT in SetUp makes googletest skip the test body but still run TearDown, so
        // the clock services are put back in that case too.
        ASSERT_EQ(plugin_.Setup(), 0);
        ASSERT_TRUE(plugin_.HasHandle());
        // Of this process alone: ctest runs the cases of this file side by side.
        destination_ = ::testing::TempDir() + "url_transfer_test." + std::to_string(::getpid()) + ".out";
        ::unlink(destination_.c_str());
    }
    void TearDown() override {
        // The services were set for the process, not for the fixture, so without this a later test
        // would go on recording its sleeps instead of sleeping.
        reset_clock_services();
        ::unlink(destination_.c_str());
    }

    // Reads an integer attribute of `record_`. A missing or wrongly typed one is reported without
    // ending the test, and the odd start value is then returned, so the caller's comparison fails
    // as well.
    long long integer(const char* name) {
        lodax::Value value;
        long long out = -12345;
        EXPECT_TRUE(record_.EvalAttribute(name, value)) << name;
        EXPECT_TRUE(value.IsIntegerValue(out)) << name;
        return out;
    }
    // Returns the empty string when the attribute is missing or no string, so checks for a
    // non-empty text or for a found word fail along with the ones in here.
    std::string text(const char* name) {
        lodax::Value value;
        std::string out;
        EXPECT_TRUE(record_.EvalAttribute(name, value)) << name;
        EXPECT_TRUE(value.IsStringValue(out)) << name;
        return out;
    }
    bool success() {
        lodax::Value value;
        // Starts as true so that a missing attribute also fails the callers that expect a failed
        // transfer; for callers that expect success the two checks below report it.
        bool out = true;
        EXPECT_TRUE(record_.EvalAttribute("TransferSuccess", value));
        EXPECT_TRUE(value.IsBooleanValue(out));
        return out;
    }

    // A plugin of its own with the given limits, set up.
    static std::unique_ptr<Multifetch> Plugin(const TransferLimits& limits) {
        // Limits are given at construction, so a test that needs its own cannot adjust `plugin_`.
        // The plugin is returned even if Setup failed, since EXPECT only records the failure.
        auto plugin = std::make_unique<Multifetch>(false, limits);
        EXPECT_EQ(plugin->Setup(), 0);
        return plugin;
    }

    Multifetch plugin_{false};
    // Filled by TransferUrl. Loops clear it between cases, or an attribute left by one case could
    // satisfy a check of the next.
    lodax::Lodax record_;
    std::string destination_;
};

TEST_F(UrlTransferTest, RefusedConnectionIsTriedTwentyOneTimesWithGrowingPauses) {
    RefusedPort port;
    ASSERT_NE(port.port(), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/file";
    EXPECT_EQ(plugin_.TransferUrl(url, &destination_, record_), 7);

    // A pause comes before every try, the first included, and grows by a second each time: 0,
    // 1000, 2000 and so on to 20000. That makes 21 entries for 21 tries, 210 seconds in all if
    // they were slept.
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
    // Lookup gives null for an attribute that is not in the record: with every connection refused
    // there was no response whose code could be stored.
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
        // The single zero is the pause before the first try. A second entry would mean that the
        // failure had been retried.
        EXPECT_EQ(g_pauses, std::vector<int>{0}) << c.url;
        EXPECT_EQ(integer("TransferTries"), 1) << c.url;
        EXPECT_FALSE(success()) << c.url;
    }
}

TEST_F(UrlTransferTest, RequestWithoutDestinationFailsWithoutATry) {
    std::string url = "file:///etc/hostname";
    EXPECT_EQ(plugin_.TransferUrl(url, nullptr, record_), Multifetch::kDestinationUnusable);
    // Not even the zero pause of a first try is recorded: the missing destination is found before
    // the loop of tries begins, which is also why the record has no TransferTries.
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_FALSE(success());
    EXPECT_EQ(record_.Lookup("TransferTries"), nullptr);
    EXPECT_NE(text("TransferError").find("DownloadFileName"), std::string::npos);
    EXPECT_EQ(text("TransferProtocol"), "file");
}

TEST_F(UrlTransferTest, UnopenableDestinationIsNotRetriedNorCounted) {
    std::string missing_dir = ::testing::TempDir() + "no/such/dir/out";
    EXPECT_EQ(plugin_.TransferUrl("file:///etc/hostname", &missing_dir, record_), Multifetch::kDestinationUnusable);
    // Unlike a missing destination name, this failure shows up after the first pause, so one zero
    // is recorded. The result code is the same, but the record gets neither a count of tries nor
    // an error text.
    EXPECT_EQ(g_pauses, std::vector<int>{0});
    EXPECT_FALSE(success());
    EXPECT_EQ(record_.Lookup("TransferTries"), nullptr);
    EXPECT_EQ(record_.Lookup("TransferError"), nullptr);
    EXPECT_EQ(record_.Lookup("TransferReturnCode"), nullptr);
}

std::string resource(size_t size) {
    std::string body(size, '\0');
    // The pattern repeats every 251 bytes, so a body put at the wrong offset shows. At 40000 the
    // right byte is 91 (40000 = 159 * 251 + 91), whereas a body wrongly restarted there would
    // begin with 0.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
    return body;
}

std::string file_text(const std::string& path) {
    // A file that cannot be opened reads as empty, so this does not tell a missing file from an
    // empty one; a test that needs the difference asks access().
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The records in an output text, read back as the file-transfer side does.
size_t lodax_records(const std::string& output) {
    lodax::LodaxParser parser;
    size_t count = 0;
    // The parser moves the offset past each record it reads. Counting ends at the end of the text
    // or at the first piece that does not parse, so damaged output shows as too small a count.
    int offset = 0;
    lodax::Lodax record;
    while (static_cast<size_t>(offset) < output.size() && parser.ParseRecordText(output, record, offset)) ++count;
    return count;
}

const size_t kResourceBytes = 100000;
// The resume test spells this offset out as 40000 in its expected Range header, in one
// Content-Range and in the error text, so a change here has to be made there too.
const size_t kCutAt = 40000;

// The first answer is cut short; the "0-0" probe gets a 206, so the next
// try resumes; the resumed request is answered as `resumed` says.
ScriptedHttpServer::Script cut_then(std::function<std::string(const std::string& body)> resumed) {
    // `resumed` is captured by value because the script is called on the server's thread long
    // after cut_then has returned. What `resumed` itself refers to must still outlive the server.
    return [resumed](const ScriptedRequest& request) {
        const std::string body = resource(kResourceBytes);
        const std::string total = std::to_string(kResourceBytes);
        ScriptedAnswer answer;
        if (request.range.empty()) {
            // Content-Length announces 100000 bytes but only 40000 follow before the connection
            // closes, so the client can tell that the body was cut.
            answer.bytes =
                ScriptedHttpServer::Answer("200 OK", "", body.substr(0, kCutAt), static_cast<long long>(body.size()));
        } else if (request.range == "bytes=0-0") {
            answer.bytes = ScriptedHttpServer::Answer("206 Partial Content",
                                                      "Content-Range: bytes 0-0/" + total + "\r\n", body.substr(0, 1));
        } else {
            // Any other range lands here, whatever its offset; the test checks the offset
            // afterwards in the server's log.
            answer.bytes = resumed(body);
        }
        return answer;
    };
}

TEST_F(UrlTransferTest, ResumedTryKeepsOnlyARangeThatStartsAtTheFilesEnd) {
    const std::string total = std::to_string(kResourceBytes);
    const std::string end = std::to_string(kResourceBytes - 1);
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> resumed;
        int result;
        bool whole;  // the destination ends equal to the resource; else it is not made
    } cases[] = {
        {"206 from the file's end",
         [&](const std::string& body) {
             // The matching answer: bytes 40000-99999 of 100000, with the 60000 bytes that are
             // still lacking.
             return ScriptedHttpServer::Answer("206 Partial Content",
                                               "Content-Range: bytes 40000-" + end + "/" + total + "\r\n",
                                               body.substr(kCutAt));
         },
         0, true},
        {"200 with the whole body",
         [](const std::string& body) { return ScriptedHttpServer::Answer("200 OK", "", body); }, 0, true},
        {"206 from the resource's start",
         [&](const std::string& body) {
             // The header honestly says the body starts at 0. Appended to the 40000 bytes already
             // there it would make a file of 140000 bytes, so the try has to fail.
             return ScriptedHttpServer::Answer("206 Partial Content",
                                               "Content-Range: bytes 0-" + end + "/" + total + "\r\n", body);
         },
         23, false},
        {"206 without a Content-Range",
         [](const std::string& body) {
             // These are the right bytes, but nothing in the answer says where they start, so they
             // have to be refused as well.
             return ScriptedHttpServer::Answer("206 Partial Content", "", body.substr(kCutAt));
         },
         23, false},
    };
    for (const Case& c : cases) {
        // A server for each case starts with an empty log, so the ranges below can be compared as
        // a whole list.
        ScriptedHttpServer server(cut_then(c.resumed));
        ASSERT_NE(server.port(), 0);
        g_pauses.clear();
        record_.Clear();
        ::unlink(destination_.c_str());
        EXPECT_EQ(plugin_.TransferUrl(server.url("/resource"), &destination_, record_), c.result) << c.name;

        std::vector<std::string> ranges;
        for (const ScriptedRequest& request : server.requests()) ranges.push_back(request.range);
        // The first request asks for everything and is cut, the second probes whether ranges are
        // served, and the third resumes at the cut. The probe counts as no try and has no pause:
        // three requests, but two pauses and two tries.
        EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=0-0", "bytes=40000-"})) << c.name;
        EXPECT_EQ(g_pauses, (std::vector<int>{0, 1000})) << c.name;
        EXPECT_EQ(integer("TransferTries"), 2) << c.name;
        const std::string body = resource(kResourceBytes);
        if (c.whole) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the file's size and not 100000
            // raw bytes.
            EXPECT_TRUE(file_text(destination_) == body) << c.name << ": " << file_text(destination_).size();
            EXPECT_TRUE(success()) << c.name;
            EXPECT_EQ(integer("TransferFileBytes"), static_cast<long long>(kResourceBytes)) << c.name;
        } else {
            // The cut bytes stayed in the partial file, which goes with the
            // failure: the destination is as it was before (here: none).
            EXPECT_NE(::access(destination_.c_str(), F_OK), 0) << c.name << ": " << file_text(destination_).size();
            EXPECT_FALSE(success()) << c.name;
            EXPECT_NE(text("TransferError").find("40000"), std::string::npos) << c.name;
        }
    }
}

TEST_F(UrlTransferTest, RedirectsStopAtTheConfiguredCount) {
    ScriptedHttpServer server([](const ScriptedRequest& request) {
        ScriptedAnswer answer;
        // Each answer points to a target not used before, because the index counts all requests of
        // the server. The chain is thus endless without ever returning to the same URL, and only
        // the count can stop it.
        answer.bytes =
            ScriptedHttpServer::Answer("302 Found", "Location: /loop" + std::to_string(request.index + 1) + "\r\n", "");
        return answer;
    });
    ASSERT_NE(server.port(), 0);
    // The first request is not a redirect, so a limit of 3 gives 4 requests and a limit of 0 gives
    // 1. The last row pins the default limit at 10, through its 11 requests.
    const struct {
        long max_redirects;
        size_t requests;
    } cases[] = {{3, 4}, {0, 1}, {TransferLimits().max_redirects, 11}};
    for (const auto& c : cases) {
        // One server serves all the cases and its log keeps growing, so each case counts from
        // where the one before ended.
        const size_t before = server.requests().size();
        g_pauses.clear();
        record_.Clear();
        TransferLimits limits;
        limits.max_redirects = c.max_redirects;
        auto plugin = Plugin(limits);
        EXPECT_EQ(plugin->TransferUrl(server.url("/loop0"), &destination_, record_), 47) << c.max_redirects;
        EXPECT_EQ(server.requests().size() - before, c.requests) << c.max_redirects;
        EXPECT_EQ(g_pauses, std::vector<int>{0}) << c.max_redirects;
        EXPECT_FALSE(success());
        EXPECT_NE(text("TransferError").find("redirect"), std::string::npos) << text("TransferError");
    }
}

// A server that takes the request and never answers fails each try after
// the stall time; the tries and pauses of the URL stop once its time
// (MULTIFETCH_URL_TIMEOUT) is spent, long before the 21 tries, and say so.
TEST_F(UrlTransferTest, ServerThatNeverAnswersCostsTheUrlTimeAtMost) {
    ScriptedHttpServer server([](const ScriptedRequest&) {
        ScriptedAnswer answer;
        answer.silent = true;
        return answer;
    });
    ASSERT_NE(server.port(), 0);
    // With url_seconds at 0 the budget is derived, and at a stall time of one second it comes to
    // kUrlTimeoutStalls seconds; a positive value is taken as it stands.
    const struct {
        long url_seconds;
        long budget_seconds;  // what the URL may take
    } cases[] = {{0, TransferLimits::kUrlTimeoutStalls}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url_seconds);
        g_pauses.clear();
        record_.Clear();
        const size_t before = server.requests().size();
        TransferLimits limits;
        limits.stall_seconds = 1;
        limits.url_seconds = c.url_seconds;
        EXPECT_EQ(limits.UrlSeconds(), c.budget_seconds);
        auto plugin = Plugin(limits);
        EXPECT_EQ(plugin->TransferUrl(server.url("/silent"), &destination_, record_), 28);
        // Each try costs a second at least, and the pauses grow by one.
        int paused_ms = 0;
        for (int pause : g_pauses) paused_ms += pause;
        const size_t tries = server.requests().size() - before;
        EXPECT_GE(tries, 1u);
        // Pauses are only recorded, so their length is added by hand, with one second of slack.
        // For a budget of 3, two tries with pauses of 0 and 1000 come to 3000, within the 4000
        // allowed; one more pause of 2000 would already exceed it.
        EXPECT_LE(static_cast<long>(tries) * 1000 + paused_ms, c.budget_seconds * 1000 + 1000);
        // The server logs a request before it falls silent, so its log counts the tries
        // independently of the plugin's own count.
        EXPECT_EQ(integer("TransferTries"), static_cast<long long>(tries));
        EXPECT_FALSE(success());
        EXPECT_NE(text("TransferError").find("seconds MULTIFETCH_URL_TIMEOUT allows one URL"), std::string::npos)
            << text("TransferError");
        EXPECT_EQ(file_text(destination_), "");
    }
}

TEST_F(UrlTransferTest, OnlyTheServedSchemesAreFetchedAlsoAfterARedirect) {
    ScriptedHttpServer server([](const ScriptedRequest& request) {
        ScriptedAnswer answer;
        answer.bytes = ScriptedHttpServer::Answer("302 Found", "Location: " + request.target.substr(1) + "\r\n", "");
        return answer;
    });
    ASSERT_NE(server.port(), 0);
    const std::string port = std::to_string(server.port());
    const struct {
        std::string url;
        const char* scheme;  // named in the error
        // The gopher and dict URLs name this server's own port, and it also logs a request line
        // that is not HTTP. A wrongly attempted fetch would thus show as 1 instead of 0, or as 2
        // instead of 1 after the redirect.
        size_t requests;     // what the local server received
    } cases[] = {
        {"gopher://127.0.0.1:" + port + "/1x", "gopher", 0},
        {"dict://127.0.0.1:" + port + "/d:x", "dict", 0},
        {server.url("/gopher://127.0.0.1:" + port + "/1x"), "gopher", 1},
        {server.url("/file:///etc/hostname"), "file", 1},
    };
    for (const auto& c : cases) {
        const size_t before = server.requests().size();
        record_.Clear();
        ::unlink(destination_.c_str());
        EXPECT_EQ(plugin_.TransferUrl(c.url, &destination_, record_), 1) << c.url;
        EXPECT_EQ(server.requests().size() - before, c.requests) << c.url;
        EXPECT_FALSE(success()) << c.url;
        EXPECT_NE(text("TransferError").find(c.scheme), std::string::npos) << text("TransferError");
        // Needed for the redirect to a local file, which sends nothing to the server: had it been
        // followed, the content would be found here.
        EXPECT_EQ(file_text(destination_), "") << c.url;
    }
}

// The plugin's run over an input file of requests for local files.
class FetchAllTest : public UrlTransferTest {
protected:
    void SetUp() override {
        UrlTransferTest::SetUp();
        // The process id keeps cases that ctest runs side by side apart. The slash at the end
        // matters, since file names are appended directly.
        folder_ = ::testing::TempDir() + "fetch_all_test." + std::to_string(::getpid()) + "/";
        // The folder is removed before it is made, so files of an earlier process with the same id
        // cannot pass for results.
        ASSERT_EQ(::system(("rm -rf '" + folder_ + "' && mkdir -p '" + folder_ + "'").c_str()), 0);
        for (const char* name : {"a", "b"}) {
            std::ofstream(folder_ + name) << "content of " << name;
        }
    }
    void TearDown() override {
        ASSERT_EQ(::system(("rm -rf '" + folder_ + "'").c_str()), 0);
        UrlTransferTest::TearDown();
    }
    // One record that copies folder file `name` to `name`.out. `comment` is put between the two
    // attributes, so a test can place a comment inside a record.
    std::string request(const char* name, const std::string& comment = "") {
        return "[ Url = \"file://" + folder_ + name + "\"; " + comment + "DownloadFileName = \"" + folder_ + name +
               ".out\" ]";
    }
    int Run(Multifetch& plugin, const std::string& input) {
        const std::string path = folder_ + "requests.in";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before FetchAll opens it.
        std::ofstream(path) << input;
        return plugin.FetchAll(path.c_str());
    }
    // The files fetched, in the order of the names given.
    std::vector<std::string> fetched() {
        std::vector<std::string> out;
        // A file that was not fetched gives an empty entry, so the list has two entries whatever
        // happened.
        for (const char* name : {"a", "b"}) out.push_back(file_text(folder_ + name + ".out"));
        return out;
    }
    std::string folder_;
};

TEST_F(FetchAllTest, InputWithCommentsIsReadWhole) {
    const struct {
        const char* name;
        std::string input;
        // Records expected in the output. With 1, only "a" is fetched; the run still returns 0, so
        // text that ends the reading early is not reported as a failure.
        size_t records;
    } cases[] = {
        {"line and block comments between records",
         "// requests\n" + request("a") + "\n/* next */\n" + request("b", "/* inside */ ") + "\n// end", 2},
        {"a braced list with comments",
         "/* list */ {\n  " + request("a") + ", // first\n  /* second */ " + request("b") + "\n}\n", 2},
        {"comment right before the end of the file", request("a") + "/* unclosed", 1},
        {"reading stops at what is no record", request("a") + "\n# not a comment here\n" + request("b"), 1},
    };
    for (const auto& c : cases) {
        // Without this, the "b.out" of an earlier case would make it look as if a case that stops
        // after "a" had fetched both.
        for (const char* name : {"a", "b"}) ::unlink((folder_ + name + ".out").c_str());
        // A new plugin for each case, so that output() holds the records of this run alone.
        Multifetch plugin(false);
        ASSERT_EQ(plugin.Setup(), 0);
        EXPECT_EQ(Run(plugin, c.input), 0) << c.name;
        EXPECT_EQ(lodax_records(plugin.output()), c.records) << c.name << "\n" << plugin.output();
        std::vector<std::string> expected = {"content of a", c.records == 2 ? "content of b" : ""};
        EXPECT_EQ(fetched(), expected) << c.name;
    }
}

TEST_F(FetchAllTest, RunGoesOnPastAURLThatRedirectsWithoutEnd) {
    ScriptedHttpServer server([](const ScriptedRequest& request) {
        ScriptedAnswer answer;
        if (request.target == "/loop") {
            answer.bytes = ScriptedHttpServer::Answer("302 Found", "Location: /loop\r\n", "");
        } else {
            answer.bytes = ScriptedHttpServer::Answer("200 OK", "", "after the loop");
        }
        return answer;
    });
    ASSERT_NE(server.port(), 0);
    // In the table's byte order: the file URL, the loop, then "/zz".
    const std::string input = request("a") + "[ Url = \"" + server.url("/loop") + "\"; DownloadFileName = \"" +
                              folder_ + "loop.out\" ]" + "[ Url = \"" + server.url("/zz") +
                              "\"; DownloadFileName = \"" + folder_ + "zz.out\" ]";
    // Every URL is reached; the status names the failure passed over.
    EXPECT_EQ(Run(plugin_, input), 47);
    EXPECT_EQ(lodax_records(plugin_.output()), 3u) << plugin_.output();
    EXPECT_EQ(fetched()[0], "content of a");
    EXPECT_EQ(file_text(folder_ + "zz.out"), "after the loop");
    const std::string output = plugin_.output();
    const size_t loop = output.find("TransferUrl = \"" + server.url("/loop") + "\"");
    ASSERT_NE(loop, std::string::npos) << output;
    // Searches backwards from the loop's URL, which relies on TransferSuccess being written before
    // TransferUrl within a record. The only record before the loop's is that of "a", which
    // succeeded, so a false found here belongs to the loop.
    EXPECT_NE(output.rfind("TransferSuccess = false", loop), std::string::npos) << output;
}

// A URL whose server never answers is given up after its time, and the run
// goes on to the next URL; the status reports the failure.
TEST_F(FetchAllTest, RunGoesOnPastADeadServerAfterTheUrlTime) {
    ScriptedHttpServer server([](const ScriptedRequest& request) {
        ScriptedAnswer answer;
        if (request.target == "/a-dead") {
            // The server handles one connection at a time, so "/b-good" can be answered only after
            // the plugin has given up and closed this connection.
            answer.silent = true;
        } else {
            answer.bytes = ScriptedHttpServer::Answer("200 OK", "", "after the dead one");
        }
        return answer;
    });
    ASSERT_NE(server.port(), 0);
    TransferLimits limits;
    limits.stall_seconds = 1;
    limits.url_seconds = 2;
    Multifetch plugin(false, limits);
    ASSERT_EQ(plugin.Setup(), 0);
    // "/a-dead" sorts before "/b-good", so the dead URL is tried first and the good file proves
    // that the run went on after it.
    const std::string input = "[ Url = \"" + server.url("/a-dead") + "\"; DownloadFileName = \"" + folder_ +
                              "dead.out\" ][ Url = \"" + server.url("/b-good") + "\"; DownloadFileName = \"" + folder_ +
                              "good.out\" ]";
    EXPECT_EQ(Run(plugin, input), 28);
    // The URL given up on gets a record too, and the check at the end finds the name of the limit
    // that stopped it.
    EXPECT_EQ(lodax_records(plugin.output()), 2u) << plugin.output();
    EXPECT_EQ(file_text(folder_ + "good.out"), "after the dead one");
    EXPECT_NE(plugin.output().find("MULTIFETCH_URL_TIMEOUT"), std::string::npos) << plugin.output();
}

}  // namespace
