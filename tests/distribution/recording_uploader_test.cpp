#include "distribution/recording_uploader.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "support/temp_dir.h"
#include "support/upload_servers.h"

#if defined(__SANITIZE_ADDRESS__)
// libcurl 7.88 with libssh2 1.10 never frees an SSH connection whose server
// stopped answering before the session could be ended (the frozen-session
// test below makes one). Only leaks made inside the transfer call are
// excused; matching them needs full allocation stacks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:perform_on_kept_connection\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
#endif

namespace nimbuswatch::distribution {
namespace {

using namespace std::chrono_literals;
using test::FtpServer;
using test::SshServer;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen() & 0xff);
    }
    return out;
}

// A TCP listener that accepts connections and never says anything.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Every message and log line an uploader produced.
struct Messages {
    std::mutex mutex;
    std::vector<std::string> errors;  // through the error callback
    std::vector<std::string> log;     // every log line, any level

    std::vector<std::string> error_list() {
        std::lock_guard lock(mutex);
        return errors;
    }
    std::string all_log() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& line : log) {
            out += line + "\n";
        }
        return out;
    }
    int count_log(const std::string& text) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& line : log) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

class RecordingUploaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = test::upload_servers_unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        options_.known_hosts_file = dir_ / "config" / "nimbuswatch" / "known_hosts";
        options_.timeouts.connect = 3s;
        options_.timeouts.stall = 3s;
        options_.stop_wait = 20s;
    }

    void TearDown() override {
        // Whatever happened, no message and no log line shows a password.
        for (auto& messages : made_) {
            for (const auto& line : messages->error_list()) {
                EXPECT_THAT(line, Not(HasSubstr(test::kUploadTestPassword)));
                EXPECT_THAT(line, Not(HasSubstr(kWrongPassword)));
            }
            const std::string log = messages->all_log();
            EXPECT_THAT(log, Not(HasSubstr(test::kUploadTestPassword)));
            EXPECT_THAT(log, Not(HasSubstr(kWrongPassword)));
        }
    }

    // Kept until TearDown has checked them.
    Messages& new_messages() { return *made_.emplace_back(std::make_unique<Messages>()); }

    static constexpr const char* kWrongPassword = "Wrong-Secret-42";

    std::unique_ptr<RecordingUploader> make(const std::string& mode, const std::string& protocol,
                                            int port, const std::string& remote_path,
                                            Messages& messages,
                                            std::string password = test::kUploadTestPassword,
                                            std::string user = test::kUploadTestUser) {
        auto uploader = std::make_unique<RecordingUploader>(
            mode, protocol, "127.0.0.1", port, user, password, remote_path, dir_.path().string(),
            [&messages](UploadLogLevel, const std::string& line) {
                std::lock_guard lock(messages.mutex);
                messages.log.push_back(line);
            },
            options_);
        uploader->set_error_callback([&messages](const std::string& message) {
            std::lock_guard lock(messages.mutex);
            messages.errors.push_back(message);
        });
        return uploader;
    }

    std::filesystem::path local_file(const std::string& name, std::size_t size, unsigned seed) {
        const auto path = dir_ / name;
        test::write_file(path, random_bytes(size, seed));
        return path;
    }

    TempDir dir_;
    RecordingUploaderOptions options_;
    std::vector<std::unique_ptr<Messages>> made_;
};

// Byte-for-byte equal files (without printing binary content).
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (!std::filesystem::exists(a) || !std::filesystem::exists(b)) {
        return false;
    }
    return test::read_file(a) == test::read_file(b);
}

TEST_F(RecordingUploaderTest, SftpUploadsRecordingAndRawLogIntoNewFoldersOverOneConnection) {
    SshServer server({"ed25519", "rsa"});
    const auto wav = local_file("EAS_TOR_20240301_140509.wav", 300'000, 1);
    const auto raw = local_file("EAS_TOR_20240301_140509.raw.txt", 200, 2);
    const std::string remote = (server.root() / "a" / "b").string();
    Messages& messages = new_messages();
    auto uploader = make("both", "sftp", server.port(), remote, messages);
    uploader->start();
    uploader->queue_upload(wav.string());
    uploader->queue_upload(raw.string());
    uploader->stop();  // lets both queued uploads finish

    EXPECT_THAT(messages.error_list(), IsEmpty());
    EXPECT_TRUE(same_content(server.root() / "a" / "b" / wav.filename(), wav));
    EXPECT_TRUE(same_content(server.root() / "a" / "b" / raw.filename(), raw));
    EXPECT_FALSE(
        std::filesystem::exists(server.root() / "a" / "b" / (wav.filename().string() + ".part")));
    EXPECT_TRUE(std::filesystem::exists(wav)) << "mode both keeps the local copy";
    EXPECT_EQ(messages.count_log("Connecting to SFTP server"), 1) << messages.all_log();
    EXPECT_EQ(messages.count_log("Created remote directory: " + remote), 1);
    EXPECT_EQ(messages.count_log("Upload complete: " + remote + "/" + raw.filename().string()), 1);

    // The new host's key is stored, 0600, and its fingerprint logged as
    // OpenSSH prints it.
    struct stat info {};
    ASSERT_EQ(::stat(options_.known_hosts_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string known = test::read_file(options_.known_hosts_file);
    EXPECT_THAT(known, HasSubstr("[127.0.0.1]:" + std::to_string(server.port()) + " ssh-"));
    EXPECT_EQ(std::count(known.begin(), known.end(), '\n'), 1);
    const bool ed25519 = known.find("ssh-ed25519") != std::string::npos;
    EXPECT_EQ(messages.count_log(server.fingerprint(ed25519 ? "ed25519" : "rsa")), 1)
        << messages.all_log();

    // A later run trusts the stored key and connects again.
    Messages& again = new_messages();
    auto second = make("both", "sftp", server.port(), remote, again);
    second->start();
    second->queue_upload(wav.string());
    second->stop();
    EXPECT_THAT(again.error_list(), IsEmpty());
    EXPECT_EQ(test::read_file(options_.known_hosts_file), known);
}

TEST_F(RecordingUploaderTest, SftpRefusesAChangedHostKey) {
    SshServer server;
    const auto wav = local_file("first.wav", 1000, 3);
    Messages& first = new_messages();
    auto uploader = make("remote", "sftp", server.port(), server.root().string(), first);
    uploader->start();
    uploader->queue_upload(wav.string(), true);
    uploader->stop();
    ASSERT_THAT(first.error_list(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(wav)) << "mode remote deletes after success";

    server.restart(true);
    const auto next = local_file("second.wav", 1000, 4);
    Messages& messages = new_messages();
    auto again = make("remote", "sftp", server.port(), server.root().string(), messages);
    again->start();
    again->queue_upload(next.string(), true);
    again->stop();
    const auto errors = messages.error_list();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("SFTP upload error: host key of [127.0.0.1]:"));
    EXPECT_THAT(errors[0], HasSubstr("has changed"));
    EXPECT_TRUE(std::filesystem::exists(next));
    EXPECT_FALSE(std::filesystem::exists(server.root() / "second.wav"));
}

TEST_F(RecordingUploaderTest, RefusedLoginKeepsTheFile) {
    // Servers hold back a refusal for a while.
    options_.timeouts.connect = 15s;
    options_.timeouts.stall = 15s;
    SshServer ssh;
    FtpServer ftp;
    for (const auto& [protocol, port, prefix] :
         {std::tuple{"sftp", ssh.port(), "SFTP upload error: "},
          std::tuple{"ftp", ftp.port(), "FTP upload error: "}}) {
        SCOPED_TRACE(protocol);
        const auto wav = local_file(std::string(protocol) + ".wav", 1000, 5);
        Messages& messages = new_messages();
        auto uploader = make("remote", protocol, port, "/tmp/", messages, kWrongPassword);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        uploader->stop();
        const auto errors = messages.error_list();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], HasSubstr(std::string(prefix) + "login refused for user "));
        EXPECT_TRUE(std::filesystem::exists(wav));
    }
}

TEST_F(RecordingUploaderTest, DeadServerFailsEachItemAfterTheTimeOut) {
    SilentServer silent;
    const int closed_port = test::free_loopback_port();
    options_.timeouts.connect = 1s;
    for (const auto& [protocol, port] :
         {std::pair{"sftp", silent.port()}, std::pair{"ftp", silent.port()},
          std::pair{"sftp", closed_port}}) {
        SCOPED_TRACE(std::string(protocol) + " port " + std::to_string(port));
        const auto a = local_file("a.wav", 100, 6);
        const auto b = local_file("b.wav", 100, 7);
        Messages& messages = new_messages();
        auto uploader = make("remote", protocol, port, "/x/", messages);
        const auto began = std::chrono::steady_clock::now();
        uploader->start();
        uploader->queue_upload(a.string(), true);
        uploader->queue_upload(b.string(), true);
        uploader->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        const auto errors = messages.error_list();
        ASSERT_EQ(errors.size(), 2u) << "the next item is still tried";
        for (const auto& e : errors) {
            EXPECT_THAT(e, HasSubstr(std::string(protocol) == "sftp" ? "SFTP upload error: "
                                                                     : "FTP upload error: "));
        }
        if (port == silent.port()) {
            EXPECT_THAT(errors[0], HasSubstr("timed out"));
        }
        EXPECT_TRUE(std::filesystem::exists(a));
        EXPECT_TRUE(std::filesystem::exists(b));
    }
}

TEST_F(RecordingUploaderTest, KeptConnectionThatStoppedAnsweringIsReplacedOnce) {
    SshServer server;
    options_.timeouts.stall = 2s;
    Messages& messages = new_messages();
    auto uploader = make("both", "sftp", server.port(), server.root().string(), messages);
    uploader->start();
    const auto first = local_file("one.wav", 1000, 8);
    uploader->queue_upload(first.string());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(server.root() / "one.wav") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // The open session freezes; then the server drops every session.
    server.freeze_sessions();
    const auto second = local_file("two.wav", 1000, 9);
    uploader->queue_upload(second.string());
    uploader->stop();
    EXPECT_THAT(messages.error_list(), IsEmpty());
    EXPECT_TRUE(same_content(server.root() / "two.wav", second));
    EXPECT_EQ(messages.count_log("retrying on a new connection"), 1) << messages.all_log();
}

TEST_F(RecordingUploaderTest, ServerRestartedBetweenUploads) {
    SshServer ssh;
    FtpServer ftp;
    for (const auto& [protocol, port, root] :
         {std::tuple{"sftp", ssh.port(), ssh.root()}, std::tuple{"ftp", ftp.port(), ftp.root()}}) {
        SCOPED_TRACE(protocol);
        Messages& messages = new_messages();
        auto uploader = make("both", protocol, port, root.string(), messages);
        uploader->start();
        const auto first = local_file(std::string(protocol) + "1.wav", 1000, 10);
        uploader->queue_upload(first.string());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(root / first.filename()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        if (std::string(protocol) == "sftp") {
            ssh.restart(false);
        } else {
            ftp.drop_sessions();
        }
        const auto second = local_file(std::string(protocol) + "2.wav", 1000, 11);
        uploader->queue_upload(second.string());
        uploader->stop();
        EXPECT_THAT(messages.error_list(), IsEmpty());
        EXPECT_TRUE(same_content(root / second.filename(), second));
    }
}

TEST_F(RecordingUploaderTest, FtpCreatesFoldersAndDeletesOnlyAfterSuccess) {
    FtpServer server;
    const auto wav = local_file("TONE_20240301_140509.wav", 500'000, 12);
    const auto copy = test::read_file(wav);
    const std::string remote = (server.root() / "a" / "b").string() + "/";
    Messages& messages = new_messages();
    auto uploader = make("remote", "ftp", server.port(), remote, messages);
    uploader->start();
    uploader->queue_upload(wav.string(), true);
    uploader->queue_upload((dir_ / "gone.wav").string(), true);
    const auto after = local_file("after.wav", 100, 13);
    uploader->queue_upload(after.string(), false);
    uploader->stop();

    EXPECT_TRUE(test::read_file(server.root() / "a" / "b" / wav.filename()) == copy);
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_EQ(messages.error_list(),
              std::vector<std::string>{"File not found: " + (dir_ / "gone.wav").string()});
    EXPECT_TRUE(std::filesystem::exists(server.root() / "a" / "b" / "after.wav"));
    EXPECT_TRUE(std::filesystem::exists(after)) << "delete_after false keeps it";
    EXPECT_EQ(messages.count_log("Connecting to FTP server"), 1);
}

TEST_F(RecordingUploaderTest, FtpAnonymousLoginForAnEmptyUser) {
    FtpServer server(true);
    const auto wav = local_file("anon.wav", 2000, 14);
    Messages& messages = new_messages();
    auto uploader = make("both", "ftp", server.port(), "/incoming/x", messages, "", "");
    uploader->start();
    uploader->queue_upload(wav.string());
    uploader->stop();
    EXPECT_THAT(messages.error_list(), IsEmpty());
    EXPECT_TRUE(same_content(server.anonymous_root() / "incoming" / "x" / "anon.wav", wav));
}

TEST_F(RecordingUploaderTest, FolderWalkStopsAtTheFirstLevelThatCannotBeMade) {
    SshServer ssh;
    FtpServer ftp;
    for (const auto& [protocol, port, root] :
         {std::tuple{"sftp", ssh.port(), ssh.root()}, std::tuple{"ftp", ftp.port(), ftp.root()}}) {
        SCOPED_TRACE(protocol);
        // "a" is a file, so "a/b" can never be made; nothing may land in "b".
        test::write_file(root / "a", "not a folder");
        const auto wav = local_file("walk.wav", 100, 15);
        Messages& messages = new_messages();
        auto uploader = make("remote", protocol, port, (root / "a" / "b").string(), messages);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        uploader->stop();
        const auto errors = messages.error_list();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0],
                    HasSubstr("cannot create remote directory " + (root / "a").string()));
        EXPECT_FALSE(std::filesystem::exists(root / "b"));
        EXPECT_TRUE(std::filesystem::exists(wav));
    }
}

TEST_F(RecordingUploaderTest, StopCancelsWhatRunsPastTheWaitAndKeepsTheRest) {
    SilentServer silent;
    options_.timeouts.connect = 30s;
    options_.stop_wait = 1s;
    const auto a = local_file("first.wav", 100, 16);
    const auto b = local_file("first.raw.txt", 100, 17);
    Messages& messages = new_messages();
    auto uploader = make("remote", "sftp", silent.port(), "/x/", messages);
    uploader->start();
    uploader->queue_upload(a.string(), true);
    uploader->queue_upload(b.string(), true);
    std::this_thread::sleep_for(200ms);
    const auto began = std::chrono::steady_clock::now();
    uploader->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    const auto errors = messages.error_list();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr("SFTP upload error: transfer cancelled"));
    EXPECT_EQ(errors[1], "Upload not done before stop, file kept locally: " + b.string());
    EXPECT_TRUE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(b));
    EXPECT_FALSE(uploader->running());
}

TEST(RecordingUploaderSettings, RemotePathIsNormalised) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/recordings", "/recordings/"},
        {"/recordings/", "/recordings/"},
        {"/recordings//", "/recordings/"},
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a/b", "/a/b/"},
        {"rec", "/rec/"},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(RecordingUploader("remote", "sftp", "h", 22, "u", "p", given).remote_path(),
                  expected);
    }
}

TEST(RecordingUploaderSettings, ModeAndProtocolAreLowerCasedAndUnknownProtocolsRefused) {
    RecordingUploader upper("BOTH", "FTP");
    EXPECT_EQ(upper.mode(), "both");
    EXPECT_EQ(upper.protocol(), "ftp");
    for (const char* protocol : {"ftps", "sfpt", "", "scp"}) {
        SCOPED_TRACE(protocol);
        try {
            RecordingUploader u("remote", protocol, "h", 21, "u", "Secret-Pass");
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("unknown upload protocol"));
            EXPECT_THAT(e.what(), Not(HasSubstr("Secret-Pass")));
        }
    }
}

TEST(RecordingUploaderSettings, LocalModeStartsNothingAndIgnoresItems) {
    TempDir dir;
    std::vector<std::string> errors;
    RecordingUploader uploader("local", "sftp", "127.0.0.1", test::free_loopback_port());
    uploader.set_error_callback([&](const std::string& m) { errors.push_back(m); });
    uploader.start();
    EXPECT_FALSE(uploader.running());
    uploader.queue_upload((dir / "missing.wav").string());
    const auto began = std::chrono::steady_clock::now();
    uploader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
    EXPECT_THAT(errors, IsEmpty());
}

// What the recording retention asks: a file counts as queued from
// queue_upload until the worker is done with it.
TEST(RecordingUploaderSettings, IsQueuedUntilTheWorkerIsDoneWithTheFile) {
    TempDir dir;
    const std::string a = (dir / "EAS_A.wav").string();
    const std::string b = (dir / "EAS_B.wav").string();
    std::mutex mutex;
    std::condition_variable cv;
    int errors = 0;
    RecordingUploader uploader("both", "sftp", "127.0.0.1", test::free_loopback_port());
    uploader.set_error_callback([&](const std::string&) {
        std::lock_guard lock(mutex);
        ++errors;
        cv.notify_all();
    });
    uploader.queue_upload(a);
    uploader.queue_upload(b);
    EXPECT_TRUE(uploader.is_queued(a));
    EXPECT_TRUE(uploader.is_queued(b));
    EXPECT_FALSE(uploader.is_queued((dir / "EAS_C.wav").string()));
    EXPECT_FALSE(uploader.is_queued(""));
    uploader.start();  // both files are missing: "File not found" for each
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return errors == 2; }));
    }
    uploader.stop();
    EXPECT_FALSE(uploader.is_queued(a));
    EXPECT_FALSE(uploader.is_queued(b));
}

}  // namespace
}  // namespace nimbuswatch::distribution
