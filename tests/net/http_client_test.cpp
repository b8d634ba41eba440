#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace nimbuswatch::net {
namespace {

using test::HttpsServer;

// Sets (or unsets) an environment variable for the scope and restores it.
using test::ScopedEnv;

constexpr const char* kSecretPath =
    "/api/webhooks/123456789012345678/SECRET-token_abcdefghijklmnop";

class HttpClientTest : public ::testing::Test {
  protected:
    HttpsServer server;
    ScopedEnv ca{kCaFileVariable, server.ca_file().string()};

    HttpRequest request(const std::string& path, const std::string& method = "GET") {
        HttpRequest r;
        r.method = method;
        r.url = server.url(path);
        return r;
    }
};

TEST_F(HttpClientTest, PostsBodyAndHeadersAndReportsStatus) {
    auto r = request(kSecretPath, "POST");
    r.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Nimbuswatch/1.0"}};
    r.body = R"({"embeds":[{"title":"\u00e9"}]})";
    const auto response = perform(r);
    ASSERT_TRUE(response.answered()) << response.error;
    EXPECT_TRUE(response.ok());
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.reason, "No Content");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, kSecretPath);
    EXPECT_EQ(seen[0].body, r.body);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Nimbuswatch/1.0");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(HttpClientTest, ErrorStatusesCarryReasonHeadersAndBody) {
    struct Case {
        int status;
        const char* reason;
    };
    for (const Case c : {Case{404, "Not Found"}, Case{500, "Internal Server Error"},
                         Case{429, "Too Many Requests"}, Case{400, "Bad Request"}}) {
        SCOPED_TRACE(c.status);
        server.enqueue_response(c.status, {{"Retry-After", "0.2"}}, "{\"message\":\"x\"}");
        const auto response = perform(request("/x", "POST"));
        ASSERT_TRUE(response.answered()) << response.error;
        EXPECT_FALSE(response.ok());
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.reason, c.reason);
        EXPECT_EQ(response.header("retry-after"), "0.2");
        EXPECT_EQ(response.body, "{\"message\":\"x\"}");
    }
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
    test::write_file(server.static_dir() / "manifest.json", "{\"version\":\"1.2.3\"}");
    auto r = request("/redirect/redirect/static/manifest.json");
    auto response = perform(r);
    ASSERT_TRUE(response.ok()) << response.error << " " << response.status;
    EXPECT_EQ(response.body, "{\"version\":\"1.2.3\"}");
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.header("Location"), "") << "headers are those of the final answer";

    r.follow_redirects = false;
    response = perform(r);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), "/redirect/static/manifest.json");
}

TEST_F(HttpClientTest, RefusesServerWhoseCaIsNotTrusted) {
    HttpsServer other;  // its own CA, not the one we trust
    HttpRequest r;
    r.url = other.url(kSecretPath);
    r.method = "POST";
    r.body = "{}";
    const auto response = perform(r);
    EXPECT_EQ(response.failure, HttpFailure::tls);
    EXPECT_TRUE(response.connect_failed());
    EXPECT_NE(response.error.find("certificate verify failed"), std::string::npos)
        << response.error;
    EXPECT_EQ(response.error.find("SECRET"), std::string::npos);
    EXPECT_EQ(response.error.find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpClientTest, CaEnvironmentOfOtherToolsChangesNothing) {
    // Without our own variable only the system bundle counts, even when the
    // usual variables all point at the test CA.
    ScopedEnv no_own{kCaFileVariable, std::nullopt};
    ScopedEnv a{"SSL_CERT_FILE", server.ca_file().string()};
    ScopedEnv b{"CURL_CA_BUNDLE", server.ca_file().string()};
    ScopedEnv c{"SSL_CERT_DIR", server.ca_file().parent_path().string()};
    EXPECT_EQ(ca_file(), kSystemCaBundle);
    const auto response = perform(request("/x"));
    EXPECT_EQ(response.failure, HttpFailure::tls) << response.error;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, UnreadableCaFileIsAClearFailure) {
    test::TempDir dir;
    ScopedEnv missing{kCaFileVariable, (dir / "none.pem").string()};
    const auto response = perform(request("/x"));
    EXPECT_EQ(response.failure, HttpFailure::tls);
    EXPECT_NE(response.error.find("NIMBUSWATCH_CA_FILE"), std::string::npos) << response.error;
}

TEST(HttpClientNoServer, ConnectionRefusedOnClosedPort) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    close(fd);  // bound but never listening: the port is closed

    HttpRequest r;
    r.method = "POST";
    r.url = "https://127.0.0.1:" + std::to_string(port) + kSecretPath;
    const auto response = perform(r);
    EXPECT_EQ(response.failure, HttpFailure::connect);
    EXPECT_TRUE(response.connect_failed());
    EXPECT_NE(response.error.find("Connection refused"), std::string::npos) << response.error;
    EXPECT_EQ(response.error.find("SECRET"), std::string::npos);
}

TEST(HttpClientNoServer, MalformedOrForeignAddressesAreRefused) {
    for (const char* url : {"", "discord.com/api/webhooks/1/SECRET", "ftp://127.0.0.1/SECRET",
                            "file:///etc/passwd", "https://"}) {
        SCOPED_TRACE(url);
        HttpRequest r;
        r.url = url;
        const auto response = perform(r);
        EXPECT_FALSE(response.answered());
        EXPECT_EQ(response.error.find("SECRET"), std::string::npos);
        EXPECT_EQ(response.error.find("passwd"), std::string::npos);
    }
}

TEST_F(HttpClientTest, SilentServerEndsInReadTimeout) {
    auto r = request(std::string("/slow/4") + kSecretPath, "POST");
    r.read_timeout = std::chrono::milliseconds(1000);
    const auto response = perform(r);
    EXPECT_EQ(response.failure, HttpFailure::read_timeout) << response.error;
    EXPECT_FALSE(response.connect_failed());
    EXPECT_EQ(response.error.find("SECRET"), std::string::npos);
}

// The read time-out is the time since the server last sent anything: 10 s
// against a server that stays silent for 20 s ends in a time-out (a late
// timer would have seen the server's answer instead), and not before 10 s.
TEST_F(HttpClientTest, ReadTimeOutIsTheTimeSinceTheLastByte) {
    auto r = request("/slow/20", "POST");
    r.read_timeout = std::chrono::seconds(10);
    const auto began = std::chrono::steady_clock::now();
    const auto response = perform(r);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(response.failure, HttpFailure::read_timeout) << response.error;
    EXPECT_EQ(response.error, "read timed out: no data for 10.0 s");
    EXPECT_GE(waited, 10.0);
}

class DownloadTest : public HttpClientTest {
  protected:
    test::TempDir dir;
    std::filesystem::path target = dir / "installer.bin";
};

TEST_F(DownloadTest, StreamsBodyToFileWithProgress) {
    constexpr std::uint64_t kSize = 300'000;
    std::uint64_t last = 0;
    std::uint64_t total_seen = 0;
    bool monotonic = true;
    const auto response = download_to_file(request("/bytes/" + std::to_string(kSize)), target,
                                           [&](std::uint64_t received, std::uint64_t total) {
                                               monotonic = monotonic && received >= last;
                                               last = received;
                                               total_seen = std::max(total_seen, total);
                                               return true;
                                           });
    ASSERT_TRUE(response.ok()) << response.error;
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last, kSize);
    EXPECT_EQ(total_seen, kSize);
    const std::string data = test::read_file(target);
    ASSERT_EQ(data.size(), kSize);
    bool pattern = true;
    for (std::uint64_t i = 0; i < kSize; ++i) {
        pattern = pattern && static_cast<unsigned char>(data[i]) == i % 251;
    }
    EXPECT_TRUE(pattern);
    EXPECT_FALSE(std::filesystem::exists(dir / "installer.bin.part"));
}

TEST_F(DownloadTest, FailedDownloadsLeaveNoFileAndKeepTheOldOne) {
    test::write_file(target, "old");
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t limit;
        bool cancel;
        HttpFailure failure;
    };
    const Case cases[] = {
        {"404", "/static/missing.bin", 0, false, HttpFailure::none},
        {"too large", "/bytes/200000", 100'000, false, HttpFailure::too_large},
        {"cancelled", "/bytes/200000", 0, true, HttpFailure::aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(c.path);
        r.max_body_bytes = c.limit;
        const auto response = download_to_file(
            r, target,
            [&](std::uint64_t received, std::uint64_t) { return !(c.cancel && received > 0); });
        EXPECT_FALSE(response.ok());
        EXPECT_EQ(response.failure, c.failure) << response.error;
        EXPECT_EQ(test::read_file(target), "old");
        EXPECT_FALSE(std::filesystem::exists(dir / "installer.bin.part"));
    }
}

}  // namespace
}  // namespace nimbuswatch::net
