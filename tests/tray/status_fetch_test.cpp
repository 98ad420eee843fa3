#include "src/tray/status_poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "src/platform/http/http_client.h"
#include "tests/tray/alerts_test_support.h"
#include "tests/tray/loopback_http_server.h"

namespace nimbel::tray {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::eventually;

constexpr const char* valid_body = R"({"has_problems":true,"problem_domains":["a.example"]})";

TEST(FetchStatus, AnswersByStatus) {
    LoopbackHttpServer server;
    struct Case {
        int status;
        std::string body;
        bool ok;
    };
    // Success ends between 399 and 400, not after 299: a 3xx answer with a valid body still
    // counts. From 400 on, even a valid body is refused. At 200, a body without has_problems, an
    // empty one and HTML are errors, not a default status.
    const std::vector<Case> cases = {
        {200, valid_body, true},
        {299, valid_body, true},
        {399, valid_body, true},
        {400, valid_body, false},
        {404, valid_body, false},
        {500, valid_body, false},
        {503, valid_body, false},
        {200, R"({"problem_domains":[]})", false},
        {200, "", false},
        {200, "<html>busy</html>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server.set_reply({c.status, c.body});
        auto result = fetch_status(server.url());
        // A mismatch may also be an unexpected success, which has no error to read, hence the
        // choice of text.
        EXPECT_EQ(static_cast<bool>(result), c.ok) << (result ? "" : result.error());
        if (result) {
            EXPECT_TRUE(result.value().has_problems);
            EXPECT_EQ(result.value().problem_domains, std::vector<std::string>{"a.example"});
        }
    }
}

TEST(FetchStatus, PlainGetOnAFreshConnectionEachTime) {
    LoopbackHttpServer server;
    server.set_reply({200, valid_body});
    ASSERT_TRUE(fetch_status(server.url()));
    ASSERT_TRUE(fetch_status(server.url()));
    // Two calls need two connections, although the request itself says Keep-Alive.
    EXPECT_EQ(server.connections(), 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The HTTP library's own headers only: nothing of ours, no content coding.
    const std::string expected = "GET /api/tray-status HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: 127.0.0.1:" +
                                 std::to_string(server.port()) + "\r\n\r\n";
    // Compared as a whole, so one extra header or a different header order fails here.
    EXPECT_EQ(requests[0], expected);
    EXPECT_EQ(requests[1], expected);
}

TEST(FetchStatus, EnvironmentProxyIsNotUsed) {
    LoopbackHttpServer server;
    server.set_reply({200, valid_body});
    // Nothing listens on port 1: a request routed through the proxy would fail.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, "http://127.0.0.1:1", 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto result = fetch_status(server.url());
    // Removed before the check, so later tests in this process do not inherit a dead proxy.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    EXPECT_TRUE(result) << (result ? "" : result.error());
}

TEST(FetchStatus, SlowAnswerTimesOutAfterFiveSeconds) {
    LoopbackHttpServer server;
    server.set_reply({200, valid_body, 30s});
    const auto start = std::chrono::steady_clock::now();
    auto result = fetch_status(server.url());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result);
    // Five seconds, with room on the late side for a loaded machine; a
    // request given up a second later fails.
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 5900ms);
}

TEST(FetchStatus, RefusedConnectionIsAnError) {
    std::uint16_t port;
    {
        // The block's end destroys the server and gives up its port, so the request below finds no
        // listener there.
        LoopbackHttpServer closed;
        port = closed.port();
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = fetch_status(status_url(port));
    EXPECT_FALSE(result);
    // Four seconds is below the five-second time-out: a refusal has to be reported as such, not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// The peer is asked about once connected, before anything goes out: one it
// may not have gets a connection with nothing on it, and the fetch fails.
TEST(FetchStatus, APeerRefusedOnceConnectedGetsNoRequest) {
    LoopbackHttpServer server;
    server.set_reply({200, R"({"has_problems":false})"});
    int asked = 0;
    auto refused = fetch_status(server.url(), [&] {
        ++asked;
        return false;
    });
    EXPECT_FALSE(refused);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
    auto allowed = fetch_status(server.url(), [&] {
        ++asked;
        return true;
    });
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(asked, 2);
    // The server takes one connection at a time: the first had ended
    // without a request before the second was read.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /api/tray-status HTTP/1.1\r\n", 0), 0u) << requests[0];
}

TEST(FetchStatus, OversizedBodyIsCutOff) {
    LoopbackHttpServer server;
    std::string huge = R"({"has_problems":true,"padding":")" + std::string(3 * 1024 * 1024, 'x') + "\"}";
    // Without Content-Length the size is known only by counting the bytes as they arrive, so both
    // forms need the limit.
    for (bool send_length : {true, false}) {
        SCOPED_TRACE(send_length ? "with Content-Length" : "until close");
        server.set_reply({200, huge, 0ms, send_length});
        auto result = fetch_status(server.url());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("larger than"), std::string::npos) << result.error();
    }
    // Right at the limit is still read.
    std::string fitting = R"({"has_problems":true,"padding":")";
    // The 2 is the closing quote and brace. The opening part has 32 characters, so 32 + (limit -
    // 34) + 2 gives exactly the limit.
    fitting += std::string(status_body_limit - fitting.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fitting.size(), status_body_limit);
    server.set_reply({200, fitting, 0ms, false});
    auto result = fetch_status(server.url());
    EXPECT_TRUE(result) << (result ? "" : result.error());
}

TEST(HttpGet, ReturnsStatusAndBodyOfErrorAnswers) {
    LoopbackHttpServer server;
    server.set_reply({404, "missing"});
    auto response = platform::http_get(server.url("/x"), 2s, 100);
    // At this level a 404 is a completed exchange; fetch_status is what turns it into an error.
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response.value().status, 404);
    EXPECT_EQ(response.value().body, "missing");
}

TEST(HttpGet, RedirectsAreAnswersNotFollowed) {
    LoopbackHttpServer server;
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.set_reply({status, "moved", 0ms, true, "/elsewhere"});
        auto response = platform::http_get(server.url("/x"), 2s, 100);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response.value().status, status);
        EXPECT_EQ(response.value().body, "moved");
    }
    // A followed redirect would show up here as a request for /elsewhere.
    for (const auto& request : server.requests()) EXPECT_EQ(request.rfind("GET /x ", 0), 0u) << request;
}

TEST(HttpGet, RejectsNonHttpSchemes) {
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "ws://127.0.0.1:1/", "127.0.0.1:1/",
                            ""}) {
        EXPECT_FALSE(platform::http_get(url, 2s, 1000)) << url;
    }
    // The explicit length keeps the embedded NUL: 19 characters of URL, the NUL, the x and the
    // literal's own terminator make 22. Built without it, the string would end at the slash and be
    // an ordinary http URL.
    EXPECT_FALSE(platform::http_get(std::string("http://127.0.0.1:1/\0x", 22), 2s, 1000));
}

// The whole path: the default fetch against a live endpoint.
class StopAfterFirstWait final : public sidecar::ShutdownSignal {
public:
    bool is_shutting_down() const override { return stopped_; }
    // Assigns and returns true, so the poller gets through one full poll before it sees the stop.
    bool wait_or_stop(std::chrono::nanoseconds) override { return stopped_ = true; }

private:
    bool stopped_ = false;
};

TEST(StatusPollerWithHttp, DefaultFetchReadsTheLiveEndpoint) {
    LoopbackHttpServer server;
    server.set_reply({200, valid_body});
    PollerState state;
    state.stop = std::make_shared<StopAfterFirstWait>();
    testing::TempDir data_dir;
    state.marker_dir = data_dir.path() / "release-notified";
    state.port = server.port();
    std::vector<TrayPicture> icons;
    // The fetch hook stays unset, which is what selects the default fetch.
    PollerHooks hooks;
    hooks.set_icon = [&](TrayPicture picture) { icons.push_back(picture); };
    run_status_poller(std::move(state), std::move(hooks));
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0], TrayPicture::problem);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /api/tray-status HTTP/1.1\r\n", 0), 0u);
}

}  // namespace
}  // namespace nimbel::tray
