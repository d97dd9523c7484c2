#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/Geocode.h"

using namespace std::chrono_literals;
using tarvelle::Geocode;
using tarvelle::GeocodeEntry;

namespace {

using Opt = std::optional<std::string>;
const std::string kExample = "Country: SOME TEXT (AB)\nCity: Springfield, ZZ";

// Only the parsed fields are checked, so the fixed address does not affect any case.
GeocodeEntry parsed(const std::string& reply) {
    GeocodeEntry e("192.0.2.1");
    Geocode::parseReply(reply, e);
    return e;
}

// Counts the requests; answers from a fixed reply, or fails.
struct FakeService {
    std::mutex lock;
    std::vector<std::string> urls;
    Opt reply = kExample;
    // The fetch captures this and ignores its timeout. reply is read under the lock at call time,
    // so a test can switch it between lookups.
    Geocode::Fetch fetch() {
        return [this](const std::string& url, std::chrono::milliseconds) {
            std::lock_guard l(lock);
            urls.push_back(url);
            return reply;
        };
    }
};

// A tiny HTTP server on 127.0.0.1, ephemeral port, for the libcurl path. It
// answers each connection with the canned response, or holds it silent.
class LoopbackHttp {
public:
    // Binding with port 0 lets the system choose a port, and getsockname reads it back for host().
    explicit LoopbackHttp(std::string response) : mResponse(std::move(response)) {
        mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(mListen, 8) != 0 ||
            getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "loopback server";
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    // Setting mStop ends the serve loop within one 10 ms poll, or after the request in hand,
    // before join.
    ~LoopbackHttp() {
        mStop = true;
        mThread.join();
        close(mListen);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(mPort); }
    std::vector<std::string> requestLines() {
        std::lock_guard l(mLock);
        return mLines;
    }

private:
    // Reads each request until the blank line after the headers, a one-second silence or a closed
    // peer, and records only its first line. It then writes the canned response and closes. With
    // an empty response the connection is held open unanswered, so the client must time out.
    void serve() {
        std::vector<int> held;
        for (int rounds = 0; !mStop && rounds < 1000; ++rounds) {  // bounded: ~10 s at most
            pollfd p {mListen, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const int c = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q {c, POLLIN, 0};
                if (poll(&q, 1, 1000) <= 0) break;
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard l(mLock);
                mLines.push_back(request.substr(0, request.find("\r\n")));
            }
            if (mResponse.empty()) {
                held.push_back(c);  // never answers
                continue;
            }
            (void)!write(c, mResponse.data(), mResponse.size());
            close(c);
        }
        // Held connections close only when serving ends, so a silent server never shows the client
        // an end of stream before its own timeout.
        for (int c : held) close(c);
    }

    std::string mResponse;
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStop {false};
    std::mutex mLock;
    std::vector<std::string> mLines;
    std::thread mThread;
};

// Content-Length and Connection: close tell the client where the body ends.
std::string httpOk(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class GeocodeLoopbackTest : public testing::Test {
protected:
    // Loopback only: no proxy from the environment may take the request.
    void SetUp() override { setenv("no_proxy", "*", 1); }
};

}  // namespace

TEST(GeocodeTest, ParseReplyByPosition) {
    const std::string longCity(250, 'a');
    const struct {
        const char* what;
        std::string reply;
        Opt country, city, state;
    } cases[] = {
        {"code, city, comma, space, state", kExample, "AB", "Springfield", "ZZ"},
        {"no line feed", "Springfield, ZZ", std::nullopt, "", std::nullopt},
        {"empty reply", "", std::nullopt, "", std::nullopt},
        {"two commas: state after the last", "X (US)\nCity: Portland, Maine, ME", "US", "Portland", "ME"},
        {"no comma: no state", "X (US)\nCity: Berlin", "US", "Berlin", std::nullopt},
        {"only 200 bytes count", "X (US)\nCity: " + longCity + ", CA", "US", std::string(200 - 13, 'a'), std::nullopt},
        {"first line too short", "S)\nCity: Oslo, NO", std::nullopt, "Oslo", "NO"},
        {"line feed first", "\nCity: Oslo", std::nullopt, "Oslo", std::nullopt},
        {"reply ends inside the label", "X (US)\nCity", "US", "", std::nullopt},
        {"reply ends at the city start", "X (US)\nCity: ", "US", "", std::nullopt},
        {"comma is the last byte", "X (US)\nCity: Rome,", "US", "Rome", ""},
        {"one byte after the comma", "X (US)\nCity: Rome,X", "US", "Rome", ""},
        {"comma at the city start stays in the city", "X (US)\nCity: ,Rome", "US", ",Rome", std::nullopt},
        {"text ends at a NUL", std::string("X (US)\nCity: Rome\0, XX", 22), "US", "Rome", std::nullopt},
    };
    // Only the first 200 bytes of a reply count. In the long-city case the prefix "X (US)\nCity: "
    // takes 13 bytes, leaving 187 letters of city and cutting off the comma, so no state is set.
    // Longitude and latitude stay unset in every case.
    for (const auto& c : cases) {
        const GeocodeEntry e = parsed(c.reply);
        EXPECT_EQ(e.country(), c.country) << c.what;
        EXPECT_EQ(e.city(), c.city) << c.what;
        EXPECT_EQ(e.state(), c.state) << c.what;
        EXPECT_EQ(e.longitude(), std::nullopt) << c.what;
        EXPECT_EQ(e.latitude(), std::nullopt) << c.what;
    }
}

TEST(GeocodeTest, RequestUrlOnlyForAHostAndAnIpv4Address) {
    const struct {
        const char* host;
        const char* address;
        Opt url;
    } cases[] = {
        {"geo.example", "192.0.2.1", "http://geo.example/get_html.php?ip=192.0.2.1"},
        {"http://geo.example:8080/", "192.0.2.1", "http://geo.example:8080/get_html.php?ip=192.0.2.1"},
        {"https://geo.example", "198.51.100.7", "https://geo.example/get_html.php?ip=198.51.100.7"},
        {"", "192.0.2.1", std::nullopt},
        {"http://", "192.0.2.1", std::nullopt},
        {"ftp://geo.example", "192.0.2.1", std::nullopt},
        {"geo example", "192.0.2.1", std::nullopt},
        {"geo.example", "192.0.2.1&ip=1.1.1.1", std::nullopt},
        {"geo.example", "2001:db8::1", std::nullopt},
        {"geo.example", "192.0.2", std::nullopt},
        {"geo.example", "", std::nullopt},
    };
    // A URL is built only for a bare, http or https host and a dotted four-part IPv4 address.
    // Every other host or address, including one carrying extra query text, gives nullopt.
    for (const auto& c : cases) EXPECT_EQ(Geocode::requestUrl(c.host, c.address), c.url) << c.host << " " << c.address;
}

TEST(GeocodeTest, OneRequestPerAddressFailuresIncluded) {
    FakeService service;
    Geocode geocoder(Geocode::Settings {}, service.fetch());
    geocoder.setServiceHost("geo.example");

    const auto first = geocoder.geocode("192.0.2.1");
    EXPECT_EQ(first->address(), "192.0.2.1");
    EXPECT_EQ(first->country(), "AB");
    // A repeat lookup returns the very same cached entry object, and the service sees only one
    // URL.
    EXPECT_EQ(geocoder.geocode("192.0.2.1"), first);
    ASSERT_EQ(service.urls.size(), 1u);
    EXPECT_EQ(service.urls[0], "http://geo.example/get_html.php?ip=192.0.2.1");

    service.reply = std::nullopt;  // time-out or refused
    const auto failed = geocoder.geocode("192.0.2.2");
    EXPECT_EQ(failed->city(), "");
    EXPECT_EQ(failed->country(), std::nullopt);
    EXPECT_EQ(failed->state(), std::nullopt);
    service.reply = kExample;
    // A failed lookup is cached too: with the service answering again, the same empty entry comes
    // back and no request is added.
    EXPECT_EQ(geocoder.geocode("192.0.2.2"), failed);
    EXPECT_EQ(service.urls.size(), 2u);

    // Not an address: nothing is sent.
    EXPECT_EQ(geocoder.geocode("geo.example/x?")->city(), "");
    EXPECT_EQ(service.urls.size(), 2u);
}

TEST(GeocodeTest, NoHostNoRequest) {
    FakeService service;
    Geocode geocoder(Geocode::Settings {}, service.fetch());
    // Without a service host, geocode answers an empty entry and fetches nothing. That result is
    // not kept, since after setServiceHost the same address is fetched.
    const auto unasked = geocoder.geocode("192.0.2.1");
    EXPECT_EQ(unasked->city(), "");
    EXPECT_EQ(unasked->country(), std::nullopt);
    EXPECT_TRUE(service.urls.empty());
    // Choosing a service later takes effect for that address.
    geocoder.setServiceHost("https://geo.example");
    EXPECT_EQ(geocoder.geocode("192.0.2.1")->city(), "Springfield");
    EXPECT_EQ(service.urls.size(), 1u);
}

// Two threads racing into getInstance must get the same object, the same one a later call returns.
TEST(GeocodeTest, OneGeocoderPerProcess) {
    Geocode* seen[2] = {};
    std::thread a([&] { seen[0] = &Geocode::getInstance(); });
    std::thread b([&] { seen[1] = &Geocode::getInstance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &Geocode::getInstance());
}

TEST_F(GeocodeLoopbackTest, LookupOverHttp) {
    LoopbackHttp server(httpOk(kExample));
    // The duration in Settings bounds each fetch. The real libcurl fetch is passed in place of the
    // fake.
    Geocode geocoder(Geocode::Settings {2000ms}, &Geocode::curlFetch);
    geocoder.setServiceHost(server.host());
    const auto entry = geocoder.geocode("192.0.2.9");
    EXPECT_EQ(entry->country(), "AB");
    EXPECT_EQ(entry->city(), "Springfield");
    EXPECT_EQ(entry->state(), "ZZ");
    // The repeat is answered from the cache, so the server records exactly one request line, with
    // the path and query from requestUrl.
    geocoder.geocode("192.0.2.9");
    const auto lines = server.requestLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "GET /get_html.php?ip=192.0.2.9 HTTP/1.1");
}

TEST_F(GeocodeLoopbackTest, FetchKeepsTheFirst200Bytes) {
    // A 100000-byte tail makes the body far longer than what curlFetch keeps; the reply must equal
    // the body's first 200 bytes.
    const std::string body = kExample + std::string(100000, 'x');
    LoopbackHttp server(httpOk(body));
    const auto reply = Geocode::curlFetch("http://" + server.host() + "/get_html.php?ip=192.0.2.1", 2000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, body.substr(0, 200));
}

TEST_F(GeocodeLoopbackTest, ErrorStatusAndSilenceAreFailures) {
    {
        // A 404 that has a body still fails: curlFetch answers nullopt, not the body.
        LoopbackHttp server("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
        EXPECT_EQ(Geocode::curlFetch("http://" + server.host() + "/get_html.php?ip=192.0.2.1", 2000ms), std::nullopt);
    }
    LoopbackHttp silent("");
    Geocode geocoder(Geocode::Settings {150ms}, &Geocode::curlFetch);
    geocoder.setServiceHost(silent.host());
    // The silent server never answers, so only the 150 ms timeout ends the fetch. The 2 s bound
    // checks that it did, and because the timeout is cached the server sees one request.
    const auto before = std::chrono::steady_clock::now();
    const auto entry = geocoder.geocode("192.0.2.1");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(entry->city(), "");
    EXPECT_EQ(entry->country(), std::nullopt);
    EXPECT_EQ(geocoder.geocode("192.0.2.1"), entry);  // the time-out is kept
    EXPECT_EQ(silent.requestLines().size(), 1u);
}
