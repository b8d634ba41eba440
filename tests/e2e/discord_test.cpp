// A generated RWT alert through the whole program with the Discord webhook
// enabled reaches a local HTTPS server (trusted through its own test CA)
// exactly once, as an amber embed.

#include <nlohmann/json.hpp>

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
    write_alert_wav(dir() / "rwt.wav", alert);

    ChildOptions o = options({"--nogui", "--input", "rwt.wav"});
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

}  // namespace
}  // namespace nimbuswatch::test
