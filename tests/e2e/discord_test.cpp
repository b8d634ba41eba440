// A generated RWT alert through the whole program with the Discord webhook
// enabled reaches a local HTTPS server (trusted through its own test CA)
// exactly once, as an amber embed.

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "e2e_fixture.h"
#include "support/https_server.h"

namespace nimbuswatch::test {
namespace {

TEST_F(E2eTest, RequiredWeeklyTestIsPostedOnceInAmber) {
    HttpsServer server;
    write_settings("[tone]\nenabled = False\n[discord]\nenabled = True\nwebhook_url = " +
                   server.url("/api/webhooks/1234/secret-token") + "\nstation_name = KXYZ\n");
    same::AlertOptions alert;
    alert.header = same_header_now("RWT");
    alert.tone = same::AttentionTone::None;
    alert.voice_seconds = 3.0;

    // Unpaced from standard input: what is tested here is the post.
    ChildOptions o = options({"--nogui", "--input", "-"});
    o.stdin_data = pcm16_bytes(same::generate_alert(alert));
    o.env.emplace_back("NIMBUSWATCH_CA_FILE", server.ca_file().string());
    const RunResult result = run_program(nimbuswatch_binary(), o, std::chrono::seconds(120));
    ASSERT_EQ(result.status.exit_code, 0) << result.out << result.err;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/webhooks/1234/secret-token");
    const auto body = nlohmann::json::parse(requests[0].body);
    ASSERT_TRUE(body.contains("embeds")) << requests[0].body;
    EXPECT_EQ(body["embeds"].at(0).at("color"), 16763904) << requests[0].body;

    const std::string log = program_log(output());
    EXPECT_EQ(count_of(log, "Discord webhook sent successfully"), 1u) << log;
    // The webhook's token never reaches the log or the console.
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
    EXPECT_EQ(result.err.find("secret-token"), std::string::npos);
    EXPECT_EQ(result.out.find("secret-token"), std::string::npos);
}

// A webhook that does not answer holds the exit for 5 s at most, and a
// second Ctrl+C ends that wait at once.
TEST_F(E2eTest, StalledWebhookHoldsTheExitFiveSecondsAtMostOrUntilASecondSignal) {
    using namespace std::chrono_literals;
    for (const bool second_signal : {false, true}) {
        SCOPED_TRACE(second_signal ? "second SIGINT" : "time limit");
        HttpsServer server;
        server.enqueue_response(204, {}, "", 60.0);
        // Both rounds send the same header: the second is no repeat here.
        write_settings("[tone]\nenabled = False\n[discord]\nenabled = True\nwebhook_url = " +
                       server.url("/api/webhooks/1234/secret-token") +
                       "\n[filter]\nact_on_repeats = True\n");
        same::AlertOptions alert;
        alert.header = same_header_now("RWT");
        alert.tone = same::AttentionTone::None;
        alert.voice_seconds = 0.5;
        // Short, so that the run ends well within the post's 10 s read time-out.
        alert.header_bursts = 1;
        alert.eom_bursts = 1;
        alert.lead_silence = 0.2;
        alert.tail_silence = 0.2;
        write_alert_wav(dir() / "rwt.wav", alert);

        ChildOptions o = options({"--nogui", "--input", "rwt.wav"});
        o.env.emplace_back("NIMBUSWATCH_CA_FILE", server.ca_file().string());
        ChildProcess monitor(nimbuswatch_binary(), o);
        ASSERT_TRUE(monitor.wait_for_output(ChildProcess::Stream::err, "Nimbuswatch stopped", 60s))
            << monitor.err();
        const auto stopped = std::chrono::steady_clock::now();
        if (second_signal) {
            std::this_thread::sleep_for(500ms);
            monitor.send_signal(SIGINT);
        }
        const auto status = monitor.wait(30s);
        ASSERT_TRUE(status) << monitor.err();
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        EXPECT_EQ(status->exit_code, 0) << monitor.err();
        EXPECT_EQ(server.requests().size(), 0u);  // the post never got its answer
        if (second_signal) {
            EXPECT_LT(waited, 2.5);
            EXPECT_NE(monitor.err().find(
                          "Exiting without waiting for the Discord posts still being sent"),
                      std::string::npos)
                << monitor.err();
        } else {
            EXPECT_GT(waited, 3.0);
            EXPECT_LT(waited, 7.0);
            EXPECT_NE(monitor.err().find("Discord posts still being sent after 5 s are given up"),
                      std::string::npos)
                << monitor.err();
        }
    }
}

}  // namespace
}  // namespace nimbuswatch::test
