// The source connection against a real Icecast server and against servers
// that hang: accepted only on the server's yes, every refusal with its
// reason, every wait bounded.

#include "distribution/source_connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.h"
#include "support/icecast_server.h"
#include "support/temp_dir.h"

namespace nimbuswatch::distribution {
namespace {

using namespace std::chrono_literals;

TEST(SourceConnection, OnlyPlainPathsAreMounts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/nwr.mp3", true},
        {"/a/b-c_d~e.mp3", true},
        {"/x?y.mp3", false},
        {"/x#y", false},
        {"/", false},
        {"nwr.mp3", false},
        {"/a//b", false},
        {"/a/", false},
        {"/a/../b", false},
        {"/.", false},
        {"/a b", false},
        {"/%41", false},
        {"/caf\xC3\xA9", false},
    };
    for (const auto& [mount, plain] : cases) {
        SCOPED_TRACE(mount);
        EXPECT_EQ(is_plain_mount(mount), plain);
    }
}

SourceSettings settings_for(int port, const std::string& password) {
    SourceSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.mount = "/src.mp3";
    s.username = "source";
    s.password = password;
    s.name = "Source Test";
    s.description = "d";
    s.genre = "Weather";
    s.url = "https://radio.example/";
    return s;
}

// MP3 frames to send: a second of tone from ffmpeg.
std::string mp3_second() {
    test::ChildOptions o;
    o.args = {
        "-v",          "error", "-f",         "lavfi", "-i",    "sine=f=1000:r=22050:d=1", "-ac",
        "1",           "-c:a",  "libmp3lame", "-b:a",  "64k",   "-id3v2_version",          "0",
        "-write_xing", "0",     "-f",         "mp3",   "pipe:1"};
    return test::run_program(test::find_program("ffmpeg"), o).out;
}

std::span<const std::byte> bytes_of(const std::string& s) {
    return std::as_bytes(std::span<const char>(s));
}

TEST(SourceConnection, AcceptedByARealServer) {
    test::IcecastServer server("pass:w/rd");
    SourceConnection connection(settings_for(server.port(), "pass:w/rd"), 10s);
    std::stop_source stop;
    ASSERT_EQ(connection.open(5s, stop.get_token()), std::nullopt) << server.log();
    const std::string mp3 = mp3_second();
    ASSERT_GT(mp3.size(), 4000u);
    EXPECT_TRUE(connection.send(bytes_of(mp3)));
    ASSERT_TRUE(server.wait_source("/src.mp3", true, 5s)) << server.log();
    // The stream's name reaches a listener as the server's icy-name.
    const test::HttpReply reply = test::http_get(server.port(), "/src.mp3", 500ms);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.headers.find("icy-name:Source Test"), std::string::npos) << reply.headers;
    EXPECT_TRUE(connection.flush());
    EXPECT_FALSE(connection.failed());
    connection.close();
    EXPECT_TRUE(server.wait_source("/src.mp3", false, 5s));
}

TEST(SourceConnection, RefusalsNameTheirReason) {
    test::IcecastServer server("right");
    test::StuckServer silent(test::StuckServer::Mode::silent);
    struct Case {
        std::string name;
        int port;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"wrong password", server.port(), "authentication refused by the server"},
        {"no server", test::free_tcp_port(), "connection to the server failed: Connection refused"},
        {"no answer", silent.port(), "no answer from the server within 0.5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceConnection connection(settings_for(c.port, "wrong"), 10s);
        std::stop_source stop;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(connection.open(500ms, stop.get_token()), c.reason);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_FALSE(connection.send(bytes_of("x")));
    }
    EXPECT_FALSE(server.has_source("/src.mp3"));
    EXPECT_TRUE(silent.wait_connections(1, 0ms));
}

TEST(SourceConnection, StopCutsTheWaitForAnAnswerShort) {
    test::StuckServer silent(test::StuckServer::Mode::silent);
    SourceConnection connection(settings_for(silent.port(), "pw"), 10s);
    std::stop_source stop;
    std::thread stopper([&] {
        ASSERT_TRUE(silent.wait_connections(1, 10s));
        stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.open(60s, stop.get_token()), "stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    stopper.join();
}

// A server that took the source and then reads nothing: the backlog stops
// moving and the connection fails instead of growing without end.
TEST(SourceConnection, AServerThatStopsReadingFailsTheConnection) {
    test::StuckServer stalls(test::StuckServer::Mode::stalls);
    SourceConnection connection(settings_for(stalls.port(), "pw"), 300ms);
    std::stop_source stop;
    ASSERT_EQ(connection.open(5s, stop.get_token()), std::nullopt);
    const std::string mp3 = mp3_second();
    bool sending = true;
    for (int i = 0; i < 2000 && sending; ++i) {
        sending = connection.send(bytes_of(mp3));
        std::this_thread::sleep_for(1ms);
    }
    // What is waiting cannot leave either: the stall time runs out.
    for (int i = 0; i < 1000 && sending; ++i) {
        sending = connection.flush();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(connection.failed());
    EXPECT_TRUE(connection.failure().starts_with("the server stopped taking the stream"))
        << connection.failure();
    EXPECT_FALSE(connection.send(bytes_of(mp3)));
}

}  // namespace
}  // namespace nimbuswatch::distribution
