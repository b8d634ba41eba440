// Recordings uploaded through the whole program (nimbuswatch --nogui --input
// FILE with upload mode "remote") to real loopback servers: the WAV file and
// its raw SAME log arrive before the program exits, the local copies go; an
// alert recorded while the server is down goes at the next start.

#include "e2e_fixture.h"
#include "support/upload_servers.h"
#include "support/wav_file.h"

namespace nimbuswatch::test {
namespace {

class UploadE2eTest : public E2eTest {
  protected:
    void SetUp() override {
        const std::string why = upload_servers_unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

TEST_F(UploadE2eTest, SameRecordingAndItsRawLogReachTheServerBeforeExit) {
    SshServer ssh;
    FtpServer ftp;
    for (const auto& [protocol, port, root] :
         {std::tuple{"sftp", ssh.port(), ssh.root()}, std::tuple{"ftp", ftp.port(), ftp.root()}}) {
        SCOPED_TRACE(protocol);
        const std::string out = std::string("out_") + protocol;
        const auto remote = root / "alerts" / protocol;
        write_file(dir() / "config.ini",
                   fmt::format("[output]\ndirectory = {}\n[upload]\nmode = remote\nprotocol = {}\n"
                               "host = 127.0.0.1\nport = {}\nusername = {}\npassword = {}\n"
                               "path = {}\n",
                               out, protocol, port, kUploadTestUser, kUploadTestPassword,
                               remote.string()));
        same::AlertOptions alert;
        alert.header = same_header_now("TOR");
        alert.tone_seconds = 1.0;
        alert.voice_seconds = 1.0;
        write_alert_wav(dir() / "alert.wav", alert);

        ChildOptions o = options({"--nogui", "--input", "alert.wav"});
        o.env.emplace_back("XDG_CONFIG_HOME", (dir() / "config").string());
        const RunResult result = run_program(nimbuswatch_binary(), std::move(o));
        ASSERT_EQ(result.status.exit_code, 0) << result.out << result.err;
        const std::string log = program_log(dir() / out);
        EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        EXPECT_EQ(log.find(kUploadTestPassword), std::string::npos);

        const auto uploaded = files_named(remote, "EAS_TOR_", ".wav");
        ASSERT_EQ(uploaded.size(), 1u) << log;
        EXPECT_NE(samedec_lines(uploaded[0], 10.0).find(alert.header), std::string::npos);
        std::filesystem::path raw = uploaded[0];
        raw.replace_extension(".raw.txt");
        const std::string h = alert.header;
        EXPECT_EQ(read_file(raw), h + "\n" + h + "\n" + h + "\nNNNN\nNNNN\nNNNN\n");
        EXPECT_TRUE(files_named(dir() / out, "EAS_TOR_", "").empty()) << "mode remote deletes";
        if (std::string(protocol) == "sftp") {
            EXPECT_FALSE(read_file(dir() / "config" / "nimbuswatch" / "known_hosts").empty());
        }
    }
}

TEST_F(UploadE2eTest, AlertRecordedWhileTheServerIsDownGoesAtTheNextStart) {
    SshServer ssh;
    ssh.stop();
    const auto remote = ssh.root() / "alerts";
    write_file(dir() / "config.ini",
               fmt::format("[output]\ndirectory = out\n[upload]\nmode = remote\nprotocol = sftp\n"
                           "host = 127.0.0.1\nport = {}\nusername = {}\npassword = {}\n"
                           "path = {}\n",
                           ssh.port(), kUploadTestUser, kUploadTestPassword, remote.string()));
    same::AlertOptions alert;
    alert.header = same_header_now("SVR");
    alert.tone_seconds = 1.0;
    alert.voice_seconds = 1.0;
    write_alert_wav(dir() / "alert.wav", alert);
    write_wav(dir() / "quiet.wav", std::vector<float>(22050, 0.0f), 22050);
    const auto run = [&](const char* input) {
        ChildOptions o = options({"--nogui", "--input", input});
        o.env.emplace_back("XDG_CONFIG_HOME", (dir() / "config").string());
        const RunResult result = run_program(nimbuswatch_binary(), std::move(o));
        EXPECT_EQ(result.status.exit_code, 0) << result.out << result.err;
    };

    run("alert.wav");
    const auto journal = dir() / "out" / "upload_queue.json";
    ASSERT_TRUE(std::filesystem::exists(journal)) << program_log(dir() / "out");
    const auto kept = files_named(dir() / "out", "EAS_SVR_", "");
    ASSERT_EQ(kept.size(), 2u) << "kept while waiting";
    for (const auto& file : kept) {
        EXPECT_NE(read_file(journal).find(file.filename().string()), std::string::npos);
    }
    EXPECT_NE(program_log(dir() / "out").find("2 uploads not done before stop, kept in the queue"),
              std::string::npos);

    ssh.restart(false);
    run("quiet.wav");
    const std::string log = program_log(dir() / "out");
    EXPECT_EQ(files_named(remote, "EAS_SVR_", ".wav").size(), 1u) << log;
    EXPECT_EQ(files_named(remote, "EAS_SVR_", ".raw.txt").size(), 1u) << log;
    EXPECT_TRUE(files_named(dir() / "out", "EAS_SVR_", "").empty()) << "deleted once uploaded";
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(log.find(kUploadTestPassword), std::string::npos);
}

}  // namespace
}  // namespace nimbuswatch::test
