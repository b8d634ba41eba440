// The live stream through the whole program: an alert file played by
// nimbuswatch --nogui --input with streaming on reaches a listener of a real
// Icecast server as MP3 that still decodes to the alert, and the source
// password is in no child's command line or environment.

#include <algorithm>
#include <future>

#include <signal.h>

#include "e2e_fixture.h"
#include "support/icecast_server.h"

namespace nimbuswatch::test {
namespace {

TEST_F(E2eTest, AlertReachesAnIcecastListenerAsMp3) {
    const std::string password = "e2e/pass?word";
    IcecastServer server(password);
    write_settings(
        fmt::format("[icecast]\nenabled = True\nhost = 127.0.0.1\nport = {}\nmount = nwr.mp3\n"
                    "password = {}\nname = E2E Radio\n",
                    server.port(), password));
    same::AlertOptions alert;
    alert.header = same_header_now("RWT");
    alert.tone_seconds = 2.0;
    alert.voice_seconds = 2.0;
    alert.lead_silence = 0.5;
    const std::vector<float> samples = same::generate_alert(alert);
    write_wav(dir() / "alert.wav", samples, alert.sample_rate);
    const double alert_seconds = static_cast<double>(samples.size()) / alert.sample_rate;

    ChildProcess program(nimbuswatch_binary(), options({"--nogui", "--input", "alert.wav"}));
    // The source connects during the start check, before the file plays.
    ASSERT_TRUE(server.wait_source("/nwr.mp3", true, std::chrono::seconds(15)))
        << program.err() << server.log();
    // While it streams, no child of the program (samedec, ffmpeg) carries the
    // password in its command line or environment.
    ASSERT_TRUE(program.wait_for_output(
        ChildProcess::Stream::err, "[Icecast] Successfully connected to", std::chrono::seconds(15)))
        << program.err();
    std::vector<std::string> children;
    for (const pid_t pid : descendant_processes(program.pid())) {
        const std::string cmdline = proc_file(pid, "cmdline");
        children.push_back(cmdline.substr(0, cmdline.find('\0')));
        for (const std::string& secret :
             {password, std::string("e2e%2Fpass"), std::string("e2e/")}) {
            EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
            EXPECT_EQ(proc_file(pid, "environ").find(secret), std::string::npos) << cmdline;
        }
    }
    EXPECT_EQ(std::count_if(children.begin(), children.end(),
                            [](const std::string& c) { return c.ends_with("ffmpeg"); }),
              1)
        << ::testing::PrintToString(children);
    auto listened = std::async(std::launch::async, [&] {
        return http_get(server.port(), "/nwr.mp3",
                        std::chrono::milliseconds(static_cast<int>(alert_seconds * 1000) + 8000));
    });
    const auto status = program.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << program.err();
    EXPECT_EQ(status->exit_code, 0) << program.err();
    const HttpReply reply = listened.get();
    EXPECT_EQ(reply.status, 200) << reply.headers;
    EXPECT_NE(reply.headers.find("icy-name:E2E Radio"), std::string::npos) << reply.headers;

    write_file(dir() / "listened.mp3", reply.body);
    const auto audio = probe_audio(dir() / "listened.mp3");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->codec, "mp3");
    EXPECT_EQ(audio->sample_rate, 22050);
    EXPECT_EQ(audio->channels, 1);
    // The whole alert, give or take the start and the encoder's delay.
    EXPECT_GT(audio->duration, alert_seconds - 1.5);
    EXPECT_LT(audio->duration, alert_seconds + 4.0);

    // What the listener heard still carries the header.
    ChildOptions to_wav;
    to_wav.args = {
        "-v",  "error", "-y",   "-i",        (dir() / "listened.mp3").string(), "-ac", "1",
        "-ar", "22050", "-c:a", "pcm_s16le", (dir() / "listened.wav").string()};
    ASSERT_EQ(run_program(find_program("ffmpeg"), to_wav).status.exit_code, 0);
    const std::string decoded = samedec_lines(dir() / "listened.wav", alert_seconds + 3.0);
    EXPECT_NE(decoded.find(alert.header), std::string::npos) << decoded;

    const std::string log = program_log(output());
    EXPECT_EQ(count_of(log, "Icecast live stream started"), 1u) << log;
    EXPECT_EQ(count_of(log, "Starting EAS recording for RWT"), 1u) << log;
    EXPECT_NE(log.find("Icecast live stream stopped"), std::string::npos) << log;
    for (const std::string& text : {log, program.out(), program.err()}) {
        EXPECT_EQ(text.find(password), std::string::npos);
        EXPECT_EQ(text.find("e2e%2Fpass"), std::string::npos);
    }
    EXPECT_TRUE(server.wait_source("/nwr.mp3", false, std::chrono::seconds(5)));
}

// Ctrl+C or SIGTERM to the monitor's whole process group while it streams:
// it exits 0 and leaves no ffmpeg behind (the encoder, in a group of its
// own, never sees the signal; the monitor ends it), and the source is gone.
TEST_F(E2eTest, SignalWhileStreamingLeavesNoEncoderBehind) {
    IcecastServer server;
    write_settings(
        fmt::format("[icecast]\nenabled = True\nhost = 127.0.0.1\nport = {}\n"
                    "mount = /sig.mp3\npassword = {}\n",
                    server.port(), server.source_password()));
    write_wav(dir() / "quiet.wav", std::vector<float>(22050 * 60, 0.0f), 22050);
    for (const int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
        ChildOptions o = options({"--nogui", "--input", "quiet.wav"});
        o.own_process_group = true;
        ChildProcess monitor(nimbuswatch_binary(), o);
        ASSERT_TRUE(monitor.wait_for_output(ChildProcess::Stream::err,
                                            "[Icecast] Successfully connected to",
                                            std::chrono::seconds(20)))
            << monitor.err() << server.log();
        ASSERT_TRUE(server.wait_source("/sig.mp3", true, std::chrono::seconds(5)));
        ASSERT_TRUE(monitor.wait_for_output(ChildProcess::Stream::err,
                                            "Nimbuswatch is now monitoring...",
                                            std::chrono::seconds(20)))
            << monitor.err();
        std::vector<pid_t> encoders;
        for (const pid_t pid : descendant_processes(monitor.pid())) {
            if (proc_file(pid, "cmdline").find("pipe:1") != std::string::npos) {
                encoders.push_back(pid);
            }
        }
        ASSERT_EQ(encoders.size(), 1u);
        monitor.send_signal_to_group(signo);
        const auto status = monitor.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status) << monitor.err();
        EXPECT_EQ(status->exit_code, 0) << monitor.err();
        // Gone, not handed to init: no process of that number runs pipe:1.
        EXPECT_EQ(proc_file(encoders[0], "cmdline").find("pipe:1"), std::string::npos);
        EXPECT_TRUE(server.wait_source("/sig.mp3", false, std::chrono::seconds(10)));
        EXPECT_EQ(count_of(monitor.err(), "[Icecast] Streamer stopped"), 1u) << monitor.err();
    }
}

// Ctrl+C while the stream starts and the server never answers: the monitor
// gives the wait up at once and exits 0, without an Icecast issue.
TEST_F(E2eTest, CtrlCWhileWaitingForTheServerEndsTheStart) {
    StuckServer silent(StuckServer::Mode::silent);
    write_settings(
        fmt::format("[icecast]\nenabled = True\nhost = 127.0.0.1\nport = {}\n"
                    "mount = /wait.mp3\npassword = pw\n",
                    silent.port()));
    write_wav(dir() / "quiet.wav", std::vector<float>(22050 * 60, 0.0f), 22050);
    ChildOptions o = options({"--nogui", "--input", "quiet.wav"});
    o.own_process_group = true;
    ChildProcess monitor(nimbuswatch_binary(), o);
    ASSERT_TRUE(silent.wait_connections(1, std::chrono::seconds(20))) << monitor.err();
    monitor.send_signal_to_group(SIGINT);
    const auto status = monitor.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << monitor.err();
    EXPECT_EQ(status->exit_code, 0) << monitor.err();
    const std::string err = monitor.err();
    EXPECT_EQ(count_of(err, "[Icecast] Connecting given up"), 1u) << err;
    EXPECT_EQ(err.find("no answer from the server"), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed to start Icecast stream"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "Keyboard interrupt received"), 1u) << err;
}

}  // namespace
}  // namespace nimbuswatch::test
