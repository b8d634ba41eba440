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
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/upload_servers.h"
#include "util/clock.h"

namespace nimbuswatch::distribution {
namespace {

using namespace std::chrono_literals;
using test::FtpServer;
using test::SshServer;
using test::TcpProxy;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen() & 0xff);
    }
    return out;
}

// True once `done` holds, false after `limit` (checked every 10 ms).
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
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
    std::vector<std::string> errors;   // through the error callback
    std::vector<std::string> log;      // every log line, any level
    std::vector<std::string> waiting;  // through the waiting callback

    std::vector<std::string> error_list() {
        std::lock_guard lock(mutex);
        return errors;
    }
    std::vector<std::string> waiting_list() {
        std::lock_guard lock(mutex);
        return waiting;
    }
    std::string all_log() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& line : log) {
            out += line + "\n";
        }
        for (const auto& line : waiting) {
            out += "waiting: " + line + "\n";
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

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Files under `root` whose name ends in ".part".
std::vector<std::string> part_files(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (e.path().extension() == ".part") {
            out.push_back(e.path().string());
        }
    }
    return out;
}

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
        // Whatever happened, no message and no log line shows a secret.
        for (auto& messages : made_) {
            const std::string all = messages->all_log() + [&] {
                std::string e;
                for (const auto& line : messages->error_list()) {
                    e += line + "\n";
                }
                return e;
            }();
            for (const char* secret : {test::kUploadTestPassword, kWrongPassword, kPassphrase}) {
                EXPECT_THAT(all, Not(HasSubstr(secret)));
            }
        }
    }

    // Kept until TearDown has checked them.
    Messages& new_messages() { return *made_.emplace_back(std::make_unique<Messages>()); }

    static constexpr const char* kWrongPassword = "Wrong-Secret-42";
    static constexpr const char* kPassphrase = "Key-Pass-5";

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
        uploader->set_waiting_callback([&messages](const std::string& text) {
            std::lock_guard lock(messages.mutex);
            messages.waiting.push_back(text);
        });
        return uploader;
    }

    std::filesystem::path local_file(const std::string& name, std::size_t size, unsigned seed) {
        const auto path = dir_ / name;
        test::write_file(path, random_bytes(size, seed));
        return path;
    }

    std::filesystem::path journal() const { return UploadQueue::journal_file(dir_.path()); }

    // Retries wait for this clock; the worker waits on it once it has
    // nothing due.
    void use_manual_clock() { options_.clock = &clock_; }
    bool worker_waits() {
        return eventually([&] { return clock_.waiters() > 0; });
    }

    TempDir dir_;
    util::ManualClock clock_;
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
    EXPECT_THAT(part_files(server.root()), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(wav)) << "mode both keeps the local copy";
    EXPECT_FALSE(std::filesystem::exists(journal())) << "an empty queue leaves no journal";
    EXPECT_THAT(messages.waiting_list(), IsEmpty()) << "nothing ever waited";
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

TEST_F(RecordingUploaderTest, RsaOnlyServerWorksOnTheFirstAndEveryLaterConnection) {
    SshServer server({"rsa"});
    const auto wav = local_file("rsa.wav", 50'000, 3);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "new host" : "stored ssh-rsa key");
        Messages& messages = new_messages();
        auto uploader = make("both", "sftp", server.port(), server.root().string(), messages);
        uploader->start();
        uploader->queue_upload(wav.string());
        uploader->stop();
        EXPECT_THAT(messages.error_list(), IsEmpty());
        EXPECT_TRUE(same_content(server.root() / "rsa.wav", wav));
        EXPECT_EQ(messages.count_log("trusting its ssh-rsa key " + server.fingerprint("rsa")),
                  run == 0 ? 1 : 0)
            << messages.all_log();
        std::filesystem::remove(server.root() / "rsa.wav");
    }
    EXPECT_THAT(test::read_file(options_.known_hosts_file), HasSubstr(" ssh-rsa AAAA"));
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
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr("SFTP upload error: host key of [127.0.0.1]:"));
    EXPECT_THAT(errors[0], HasSubstr("has changed (now ssh-ed25519 SHA256:"));
    EXPECT_THAT(errors[1], HasSubstr("kept in the queue for the next start: " + next.string()));
    EXPECT_TRUE(std::filesystem::exists(next));
    EXPECT_FALSE(std::filesystem::exists(server.root() / "second.wav"));
    EXPECT_EQ(UploadQueue::paths_in(journal()), std::vector<std::string>{next.string()});
}

TEST_F(RecordingUploaderTest, KeyLoginWithAKeyOnlyAccount) {
    TempDir keys;
    const auto ed25519 = test::make_ssh_key(keys.path(), "ed25519");
    const auto ecdsa = test::make_ssh_key(keys.path(), "ecdsa", kPassphrase);
    const auto rsa = test::make_ssh_key(keys.path(), "rsa");
    TempDir others;
    const auto stranger = test::make_ssh_key(others.path(), "ed25519");
    test::SshServerOptions server_options;
    server_options.password_login = false;
    for (const auto& key : {ed25519, ecdsa, rsa}) {
        server_options.authorized_keys += test::read_file(key.string() + ".pub");
    }
    SshServer server(server_options);

    struct Case {
        std::string name;
        std::filesystem::path key;
        std::string passphrase;
        std::string error;  // empty: the upload succeeds
    };
    const auto open_key = keys / "id_open";
    std::filesystem::copy_file(ed25519, open_key);
    std::filesystem::permissions(open_key, std::filesystem::perms(0644));
    const std::vector<Case> cases = {
        {"ed25519", ed25519, "", ""},
        {"ecdsa with passphrase", ecdsa, kPassphrase, ""},
        {"rsa (SHA-2 signatures)", rsa, "", ""},
        {"readable by others", open_key, "",
         "SFTP upload error: the private key file " + open_key.string() +
             " has permissions 0644: it must not be readable by others (chmod 600 " +
             open_key.string() + ")"},
        {"wrong passphrase", ecdsa, "Not-The-Pass", "wrong passphrase"},
        {"passphrase missing", ecdsa, "", "encrypted (set its passphrase)"},
        {"key the server does not know", stranger, "",
         "login refused for user nwuploadtest: the server does not accept this key (it accepts: "
         "publickey)"},
        {"password on a key-only account",
         {},
         "",
         "login refused for user nwuploadtest: the server does not accept this password (it "
         "accepts: publickey)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options_.key_file = c.key;
        options_.key_passphrase = c.passphrase;
        const auto wav = local_file("key.wav", 20'000, 5);
        std::filesystem::remove(journal());
        Messages& messages = new_messages();
        // The password is wrong: only the key can log in.
        auto uploader =
            make("remote", "sftp", server.port(), server.root().string(), messages, kWrongPassword);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        uploader->stop();
        const auto errors = messages.error_list();
        if (c.error.empty()) {
            EXPECT_THAT(errors, IsEmpty());
            EXPECT_FALSE(std::filesystem::exists(wav));
            EXPECT_EQ(test::read_file(server.root() / "key.wav"), random_bytes(20'000, 5));
            std::filesystem::remove(server.root() / "key.wav");
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_THAT(errors[0], HasSubstr(c.error));
            EXPECT_TRUE(std::filesystem::exists(wav));
            EXPECT_FALSE(std::filesystem::exists(server.root() / "key.wav"));
        }
    }
}

TEST_F(RecordingUploaderTest, RefusedLoginKeepsTheFileAndLogsInOnlyOnce) {
    // Servers hold back a refusal for a while.
    options_.timeouts.connect = 15s;
    options_.timeouts.stall = 15s;
    SshServer ssh;
    FtpServer ftp;
    struct Case {
        std::string protocol;
        int port;
        std::string prefix;
        std::function<int()> failed_logins;
    };
    const std::vector<Case> cases = {
        {"sftp", ssh.port(), "SFTP upload error: ",
         [&] { return count_of(ssh.log(), "Failed password for nwuploadtest"); }},
        {"ftp", ftp.port(),
         "FTP upload error: ", [&] { return count_of(ftp.log(), "FAIL LOGIN"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        std::filesystem::remove(journal());
        const auto wav = local_file(c.protocol + ".wav", 1000, 5);
        Messages& messages = new_messages();
        auto uploader = make("remote", c.protocol, c.port, "/tmp/", messages, kWrongPassword);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
        uploader->stop();
        const auto errors = messages.error_list();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_THAT(errors[0], StartsWith(c.prefix + "login refused for user "));
        EXPECT_THAT(errors[1], HasSubstr("not done before stop"));
        EXPECT_TRUE(std::filesystem::exists(wav));
        EXPECT_EQ(messages.count_log("retrying on a new connection"), 0) << messages.all_log();
        EXPECT_TRUE(eventually([&] { return c.failed_logins() >= 1; }, 10s));
        EXPECT_EQ(c.failed_logins(), 1) << "a fresh connection is not logged in twice";
    }
}

TEST_F(RecordingUploaderTest, DeadServerHoldsTheQueueAndReportsOnce) {
    SilentServer silent;
    const int closed_port = test::free_loopback_port();
    options_.timeouts.connect = 1s;
    for (const auto& [protocol, port] :
         {std::pair{"sftp", silent.port()}, std::pair{"ftp", silent.port()},
          std::pair{"ftps", silent.port()}, std::pair{"sftp", closed_port}}) {
        SCOPED_TRACE(std::string(protocol) + " port " + std::to_string(port));
        std::filesystem::remove(journal());
        const auto a = local_file("a.wav", 100, 6);
        const auto b = local_file("b.wav", 100, 7);
        Messages& messages = new_messages();
        auto uploader = make("remote", protocol, port, "/x/", messages);
        const auto began = std::chrono::steady_clock::now();
        uploader->start();
        uploader->queue_upload(a.string(), true);
        uploader->queue_upload(b.string(), true);
        ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
        uploader->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        const auto errors = messages.error_list();
        ASSERT_EQ(errors.size(), 2u) << "one failure for the dead server, not one per file";
        EXPECT_THAT(errors[0],
                    StartsWith(std::string(protocol) == "sftp"  ? "SFTP upload error: "
                               : std::string(protocol) == "ftp" ? "FTP upload error: "
                                                                : "FTPS upload error: "));
        if (port == silent.port()) {
            EXPECT_THAT(errors[0], HasSubstr("timed out after 1 s"));
        }
        EXPECT_EQ(errors[1],
                  "2 uploads not done before stop, kept in the queue for the next "
                  "start: " +
                      a.string() + ", " + b.string());
        const auto waiting = messages.waiting_list();
        ASSERT_FALSE(waiting.empty());
        EXPECT_THAT(waiting.back(), StartsWith("2 uploads waiting (next attempt at "));
        EXPECT_THAT(waiting.back(), HasSubstr("; last error: " + errors[0] + ")"));
        EXPECT_TRUE(std::filesystem::exists(a));
        EXPECT_TRUE(std::filesystem::exists(b));
        EXPECT_EQ(UploadQueue::paths_in(journal()),
                  (std::vector<std::string>{a.string(), b.string()}));
    }
}

TEST_F(RecordingUploaderTest, OutageAtTheAlertEndsWithTheFilesOnTheServer) {
    use_manual_clock();
    SshServer ssh;
    FtpServer ftp;
    struct Case {
        std::string protocol;
        int port;
        std::filesystem::path root;
        std::function<void()> stop;
        std::function<void()> restart;
    };
    const std::vector<Case> cases = {
        {"sftp", ssh.port(), ssh.root(), [&] { ssh.stop(); }, [&] { ssh.restart(false); }},
        {"ftp", ftp.port(), ftp.root(), [&] { ftp.stop(); }, [&] { ftp.restart(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        c.stop();
        const auto wav = local_file(c.protocol + "_EAS_TOR.wav", 400'000, 8);
        const auto raw = local_file(c.protocol + "_EAS_TOR.raw.txt", 300, 9);
        const auto wav_bytes = test::read_file(wav);
        Messages& messages = new_messages();
        auto uploader = make("remote", c.protocol, c.port, c.root.string(), messages);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        uploader->queue_upload(raw.string(), true);
        ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
        ASSERT_TRUE(worker_waits());
        EXPECT_TRUE(uploader->is_queued(wav));
        EXPECT_TRUE(uploader->is_queued(raw));
        EXPECT_EQ(uploader->waiting(), 2u);

        c.restart();
        clock_.advance(31s);
        ASSERT_TRUE(eventually([&] { return uploader->waiting() == 0; }));
        uploader->stop();
        EXPECT_EQ(messages.error_list().size(), 1u) << messages.all_log();
        EXPECT_EQ(test::read_file(c.root / wav.filename()), wav_bytes);
        EXPECT_TRUE(std::filesystem::exists(c.root / raw.filename()));
        EXPECT_THAT(part_files(c.root), IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(wav)) << "deleted once it is on the server";
        EXPECT_FALSE(uploader->is_queued(wav));
        EXPECT_FALSE(std::filesystem::exists(journal()));
        const auto waiting = messages.waiting_list();
        ASSERT_EQ(waiting.size(), 2u) << messages.all_log();
        EXPECT_THAT(waiting[0], StartsWith("2 uploads waiting (next attempt at "));
        EXPECT_EQ(waiting[1], "") << "the waiting issue goes away";
    }
}

TEST_F(RecordingUploaderTest, TransferCutMidFileIsTriedAgainAndNeverRenamedShort) {
    use_manual_clock();
    SshServer ssh;
    FtpServer ftp;
    struct Case {
        std::string name;
        std::string protocol;
        int server_port;
        std::filesystem::path root;
        TcpProxy::Spoil spoil;
        bool kill_server = false;  // while the transfer is frozen
        std::string error;
    };
    const std::vector<Case> cases = {
        {"sftp cut", "sftp", ssh.port(), ssh.root(), TcpProxy::Spoil::cut, false,
         "connection lost"},
        {"sftp server killed mid-file", "sftp", ssh.port(), ssh.root(), TcpProxy::Spoil::freeze,
         true, "connection lost"},
        {"ftp cut", "ftp", ftp.port(), ftp.root(), TcpProxy::Spoil::cut, false, "FTP upload error"},
        {"ftp server killed mid-file", "ftp", ftp.port(), ftp.root(), TcpProxy::Spoil::freeze, true,
         "FTP upload error"},
        {"ftp truncated on the server", "ftp", ftp.port(), ftp.root(), TcpProxy::Spoil::truncate,
         false, "remote file has 300000 bytes, the local file 1000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpProxy proxy(c.server_port, c.protocol == "ftp");
        const std::string name = "cut_" + std::to_string(&c - cases.data()) + ".wav";
        const auto wav = local_file(name, 1'000'000, 10);
        const auto bytes = test::read_file(wav);
        Messages& messages = new_messages();
        auto uploader = make("remote", c.protocol, proxy.port(), c.root.string(), messages);
        proxy.spoil_next(c.spoil, 300'000);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        ASSERT_TRUE(proxy.wait_spoiled(30s));
        if (c.kill_server) {
            c.protocol == "sftp" ? ssh.stop() : ftp.stop();
            proxy.release();
        }
        ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
        EXPECT_THAT(messages.error_list()[0], HasSubstr(c.error));
        ASSERT_TRUE(worker_waits());
        EXPECT_FALSE(std::filesystem::exists(c.root / name)) << "a short file keeps its .part name";
        EXPECT_TRUE(std::filesystem::exists(wav));
        if (c.kill_server) {
            c.protocol == "sftp" ? ssh.restart(false) : ftp.restart();
        }

        clock_.advance(31s);
        ASSERT_TRUE(eventually([&] { return uploader->waiting() == 0; })) << messages.all_log();
        uploader->stop();
        EXPECT_EQ(test::read_file(c.root / name), bytes);
        EXPECT_THAT(part_files(c.root), IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(wav));
        EXPECT_EQ(messages.error_list().size(), 1u) << messages.all_log();
    }
}

TEST_F(RecordingUploaderTest, RestartWithANonEmptyQueueUploadsIt) {
    SshServer server;
    server.stop();
    const auto wav = local_file("EAS_SVR.wav", 100'000, 11);
    const auto raw = local_file("EAS_SVR.raw.txt", 300, 12);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "queued while down" : "restarted while still down");
        Messages& messages = new_messages();
        auto down = make("remote", "sftp", server.port(), server.root().string(), messages);
        down->start();
        if (run == 0) {
            down->queue_upload(wav.string(), true);
            down->queue_upload(raw.string(), true);
        }
        // Each run reports the failure once, as a new issue.
        ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
        EXPECT_THAT(messages.error_list()[0], StartsWith("SFTP upload error: "));
        down->stop();
    }
    ASSERT_EQ(UploadQueue::paths_in(journal()),
              (std::vector<std::string>{wav.string(), raw.string()}));

    server.restart(false);
    Messages& messages = new_messages();
    auto up = make("remote", "sftp", server.port(), server.root().string(), messages);
    EXPECT_TRUE(up->is_queued(wav)) << "known before the worker starts";
    up->start();
    up->stop();  // lets the due files go
    EXPECT_THAT(messages.error_list(), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(server.root() / "EAS_SVR.wav"));
    EXPECT_TRUE(std::filesystem::exists(server.root() / "EAS_SVR.raw.txt"));
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(RecordingUploaderTest, FileGivenUpAfterTheMaximumAgeStaysLocal) {
    use_manual_clock();
    options_.retry.max_age = std::chrono::hours(1);
    const auto wav = local_file("old.wav", 100, 13);
    Messages& messages = new_messages();
    auto uploader = make("remote", "sftp", test::free_loopback_port(), "/x/", messages);
    uploader->start();
    uploader->queue_upload(wav.string(), true);
    ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
    ASSERT_TRUE(worker_waits());
    clock_.advance(std::chrono::hours(2));
    ASSERT_TRUE(eventually([&] { return messages.error_list().size() == 2; }));
    uploader->stop();
    const auto errors = messages.error_list();
    ASSERT_EQ(errors.size(), 2u) << messages.all_log();
    EXPECT_THAT(errors[1], StartsWith("Upload given up after 1 hour: " + wav.string() +
                                      " is kept locally (last error: SFTP upload error: "));
    EXPECT_TRUE(std::filesystem::exists(wav)) << "mode remote never deletes a file given up";
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_EQ(messages.waiting_list().back(), "");
}

TEST_F(RecordingUploaderTest, KeptConnectionThatStoppedAnsweringIsReplacedOnce) {
    SshServer server;
    options_.timeouts.stall = 2s;
    Messages& messages = new_messages();
    auto uploader = make("both", "sftp", server.port(), server.root().string(), messages);
    uploader->start();
    const auto first = local_file("one.wav", 1000, 8);
    uploader->queue_upload(first.string());
    ASSERT_TRUE(eventually([&] { return uploader->waiting() == 0; }));
    // The open session freezes; a new one is served.
    server.freeze_sessions();
    const auto second = local_file("two.wav", 1000, 9);
    uploader->queue_upload(second.string());
    uploader->stop();
    EXPECT_THAT(messages.error_list(), IsEmpty());
    EXPECT_TRUE(same_content(server.root() / "two.wav", second));
    EXPECT_EQ(messages.count_log("retrying on a new connection"), 1) << messages.all_log();
}

TEST_F(RecordingUploaderTest, FrozenSessionEndsWithinTheStallLimitAtTheDefaultLimit) {
    options_.timeouts = {};  // 15 s to connect, 60 s stall
    SshServer server;
    Messages& messages = new_messages();
    auto uploader = make("both", "sftp", server.port(), server.root().string(), messages);
    uploader->start();
    uploader->queue_upload(local_file("one.wav", 1000, 14).string());
    ASSERT_TRUE(eventually([&] { return uploader->waiting() == 0; }));
    server.freeze_sessions();
    const auto big = local_file("big.wav", 20'000'000, 15);
    const auto frozen_at = std::chrono::steady_clock::now();
    uploader->queue_upload(big.string());
    ASSERT_TRUE(
        eventually([&] { return messages.count_log("Kept connection failed") == 1; }, 120s));
    const auto held = std::chrono::steady_clock::now() - frozen_at;
    EXPECT_GE(held, 60s);
    EXPECT_LE(held, 62s) << "limit + 2 s, clean-up included";
    EXPECT_EQ(messages.count_log("Kept connection failed (no answer from the server for 60 s)"), 1)
        << messages.all_log();
    uploader->stop();
    EXPECT_THAT(messages.error_list(), IsEmpty()) << "the fresh connection takes the file";
    EXPECT_TRUE(same_content(server.root() / "big.wav", big));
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
        ASSERT_TRUE(eventually([&] { return uploader->waiting() == 0; }));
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

TEST_F(RecordingUploaderTest, FtpsUploadsWithAVerifiedCertificateAndRefusesAnyOther) {
    test::FtpServerOptions tls;
    tls.tls = true;
    FtpServer server(tls);
    FtpServer plain;
    TempDir other;
    test::make_test_certificates(other.path());
    struct Case {
        std::string name;
        std::string protocol;
        FtpServer* target;
        std::filesystem::path ca_file;
        std::string error;  // empty: uploaded
    };
    const std::vector<Case> cases = {
        {"own CA", "ftps", &server, server.ca_file(), ""},
        {"another CA", "ftps", &server, other / "ca.pem",
         "FTPS upload error: the server's certificate is not trusted"},
        {"system store",
         "ftps",
         &server,
         {},
         "FTPS upload error: the server's certificate is not trusted"},
        {"server without TLS", "ftps", &plain, server.ca_file(),
         "FTPS upload error: the server does not offer TLS (AUTH TLS refused); nothing was sent"},
        {"plain FTP to a TLS-only server",
         "ftp",
         &server,
         {},
         "FTP upload error: login refused for user nwuploadtest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options_.ca_file = c.ca_file;
        std::filesystem::remove(journal());
        const auto wav = local_file("tls.wav", 300'000, 16);
        Messages& messages = new_messages();
        auto uploader =
            make("remote", c.protocol, c.target->port(), c.target->root().string(), messages);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        if (!c.error.empty()) {
            ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
        }
        uploader->stop();
        const auto errors = messages.error_list();
        if (c.error.empty()) {
            EXPECT_THAT(errors, IsEmpty()) << c.target->log();
            EXPECT_EQ(test::read_file(c.target->root() / "tls.wav"), random_bytes(300'000, 16));
            EXPECT_FALSE(std::filesystem::exists(wav));
            std::filesystem::remove(c.target->root() / "tls.wav");
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_THAT(errors[0], StartsWith(c.error));
            EXPECT_TRUE(std::filesystem::exists(wav));
            EXPECT_FALSE(std::filesystem::exists(c.target->root() / "tls.wav"));
        }
    }
    // Refusing TLS never led to the password in the clear.
    EXPECT_THAT(plain.log(), HasSubstr("\"AUTH TLS\""));
    EXPECT_THAT(plain.log(), Not(HasSubstr("\"PASS ")));
    EXPECT_THAT(plain.log(), Not(HasSubstr("\"USER ")));
}

TEST_F(RecordingUploaderTest, FolderWalkStopsAtTheFirstLevelThatCannotBeMade) {
    SshServer ssh;
    FtpServer ftp;
    for (const auto& [protocol, port, root] :
         {std::tuple{"sftp", ssh.port(), ssh.root()}, std::tuple{"ftp", ftp.port(), ftp.root()}}) {
        SCOPED_TRACE(protocol);
        std::filesystem::remove(journal());
        // "a" is a file, so "a/b" can never be made; nothing may land in "b".
        test::write_file(root / "a", "not a folder");
        const auto wav = local_file("walk.wav", 100, 15);
        Messages& messages = new_messages();
        auto uploader = make("remote", protocol, port, (root / "a" / "b").string(), messages);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
        uploader->stop();
        const auto errors = messages.error_list();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_THAT(errors[0],
                    HasSubstr("cannot create remote directory " + (root / "a").string()));
        EXPECT_FALSE(std::filesystem::exists(root / "b"));
        EXPECT_TRUE(std::filesystem::exists(wav));
    }
}

TEST_F(RecordingUploaderTest, SftpSaysWhyTheServerRefusedTheFile) {
    SshServer server;
    test::SmallDisk disk(server.root() / "small", 64 * 1024);
    std::filesystem::create_directories(server.root() / "locked");  // owned by root
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"small", "no space left on the server"},
        {"locked", "permission denied"},
    };
    for (const auto& [folder, text] : cases) {
        SCOPED_TRACE(folder);
        std::filesystem::remove(journal());
        const auto wav = local_file("refused.wav", 300'000, 17);
        Messages& messages = new_messages();
        auto uploader =
            make("remote", "sftp", server.port(), (server.root() / folder).string(), messages);
        uploader->start();
        uploader->queue_upload(wav.string(), true);
        ASSERT_TRUE(eventually([&] { return !messages.error_list().empty(); }));
        uploader->stop();
        const auto errors = messages.error_list();
        EXPECT_EQ(errors[0], "SFTP upload error: cannot write " +
                                 (server.root() / folder / "refused.wav.part").string() + ": " +
                                 text);
        EXPECT_THAT(part_files(server.root()), IsEmpty());
        EXPECT_TRUE(std::filesystem::exists(wav));
    }
}

TEST_F(RecordingUploaderTest, StopCancelsWhatRunsPastTheWaitAndKeepsItQueued) {
    SilentServer silent;
    test::FtpServerOptions slow_options;
    slow_options.max_rate = 100'000;
    FtpServer slow(slow_options);
    options_.timeouts.connect = 30s;
    options_.stop_wait = 1s;
    struct Case {
        std::string name;
        std::string protocol;
        int port;
        std::filesystem::path root;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"sftp connecting to a silent server", "sftp", silent.port(), "/x", 100},
        {"slow ftp transfer", "ftp", slow.port(), slow.root(), 3'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(journal());
        const auto a = local_file("first.wav", c.size, 16);
        const auto b = local_file("first.raw.txt", 100, 17);
        Messages& messages = new_messages();
        auto uploader = make("remote", c.protocol, c.port, c.root.string(), messages);
        uploader->start();
        uploader->queue_upload(a.string(), true);
        uploader->queue_upload(b.string(), true);
        if (c.protocol == "ftp") {
            ASSERT_TRUE(
                eventually([&] { return std::filesystem::exists(c.root / "first.wav.part"); }));
        }
        const auto began = std::chrono::steady_clock::now();
        uploader->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
        EXPECT_EQ(messages.error_list(),
                  std::vector<std::string>{"2 uploads not done before stop, kept in the queue "
                                           "for the next start: " +
                                           a.string() + ", " + b.string()});
        EXPECT_EQ(UploadQueue::paths_in(journal()),
                  (std::vector<std::string>{a.string(), b.string()}));
        EXPECT_TRUE(std::filesystem::exists(a));
        EXPECT_TRUE(std::filesystem::exists(b));
        EXPECT_FALSE(uploader->running());
        EXPECT_EQ(messages.count_log("Upload worker did not end"), 0);
    }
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
    EXPECT_EQ(RecordingUploader("Remote", "FtpS").protocol(), "ftps");
    for (const char* protocol : {"sfpt", "", "scp", "ftpes"}) {
        SCOPED_TRACE(protocol);
        try {
            RecordingUploader u("remote", protocol, "h", 21, "u", "Secret-Pass");
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("unknown upload protocol"));
            EXPECT_THAT(e.what(), HasSubstr("(use sftp, ftp or ftps)"));
            EXPECT_THAT(e.what(), Not(HasSubstr("Secret-Pass")));
        }
    }
}

TEST(RecordingUploaderSettings, LocalModeStartsNothingAndIgnoresItems) {
    TempDir dir;
    std::vector<std::string> errors;
    RecordingUploader uploader("local", "sftp", "127.0.0.1", test::free_loopback_port(), "", "",
                               "/", dir.path().string());
    uploader.set_error_callback([&](const std::string& m) { errors.push_back(m); });
    uploader.start();
    EXPECT_FALSE(uploader.running());
    uploader.queue_upload((dir / "missing.wav").string());
    EXPECT_FALSE(uploader.is_queued(dir / "missing.wav"));
    const auto began = std::chrono::steady_clock::now();
    uploader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(UploadQueue::journal_file(dir.path())));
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
