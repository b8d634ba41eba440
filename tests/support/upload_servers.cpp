#include "support/upload_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_ca.h"

namespace nimbuswatch::test {

namespace {

using namespace std::chrono_literals;

void run_or_throw(const std::filesystem::path& program, std::vector<std::string> args,
                  const std::string& input = "") {
    ChildOptions options;
    options.args = std::move(args);
    options.stdin_data = input;
    const RunResult r = run_program(program, std::move(options), 60s);
    if (r.status.exit_code != 0) {
        throw std::runtime_error(program.string() + " failed: " + r.err);
    }
}

// The account is made once per machine (idempotent, and safe when several
// test programs race to make it).
std::string ensure_test_user() {
    if (::getpwnam(kUploadTestUser) != nullptr) {
        return {};
    }
    ChildOptions add;
    add.args = {
        "-m",           "-d", std::string("/home/") + kUploadTestUser, "-s", "/usr/sbin/nologin",
        kUploadTestUser};
    const RunResult added = run_program("/usr/sbin/useradd", std::move(add), 60s);
    if (::getpwnam(kUploadTestUser) == nullptr) {
        return "cannot create the test account " + std::string(kUploadTestUser) + ": " + added.err;
    }
    if (added.status.exit_code == 0) {
        ChildOptions pw;
        pw.stdin_data = std::string(kUploadTestUser) + ":" + kUploadTestPassword + "\n";
        const RunResult set = run_program("/usr/sbin/chpasswd", std::move(pw), 60s);
        if (set.status.exit_code != 0) {
            return "cannot set the test account's password: " + set.err;
        }
    }
    return {};
}

uid_t test_uid() {
    const passwd* pw = ::getpwnam(kUploadTestUser);
    return pw != nullptr ? pw->pw_uid : 0;
}

// A folder inside `dir` that the test account owns; `dir` itself is made
// passable for it.
std::filesystem::path user_folder(const TempDir& dir, const std::string& name) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
    const auto folder = dir / name;
    std::filesystem::create_directories(folder);
    if (::chown(folder.c_str(), test_uid(), static_cast<gid_t>(-1)) != 0) {
        throw std::runtime_error("chown failed for " + folder.string());
    }
    return folder;
}

// Waits until 127.0.0.1:port sends its first line (the greeting).
bool wait_for_greeting(int port, ChildProcess& server, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.wait(0ms)) {
            return false;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            timeval tv{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char c = 0;
            const bool greeted = ::recv(fd, &c, 1, 0) == 1;
            ::close(fd);
            if (greeted) {
                return true;
            }
        } else {
            ::close(fd);
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void stop_tree(std::unique_ptr<ChildProcess>& server) {
    if (!server) {
        return;
    }
    for (pid_t pid : descendants(server->pid())) {
        ::kill(pid, SIGKILL);
    }
    server->kill_now();
    server->wait(10s);
    server.reset();
}

// Starts a stopped server again on the port it had: the port was ours a
// moment ago, so the kernel gets a few tries.
void start_again(const std::unique_ptr<ChildProcess>& server, const std::function<void()>& start,
                 const char* name, int port) {
    for (int attempt = 0; attempt < 50 && !server; ++attempt) {
        start();
        if (!server) {
            std::this_thread::sleep_for(100ms);
        }
    }
    if (!server) {
        throw std::runtime_error(std::string(name) + " did not restart on port " +
                                 std::to_string(port));
    }
}

}  // namespace

std::string upload_servers_unavailable() {
    if (::geteuid() != 0) {
        return "the upload test servers need root (a test account and sshd's privilege separation)";
    }
    for (const char* program : {"/usr/sbin/sshd", "/usr/sbin/vsftpd", "/usr/bin/ssh-keygen"}) {
        if (!std::filesystem::exists(program)) {
            return std::string(program) + " is not installed (scripts/install-deps.sh)";
        }
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return ensure_test_user();
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                               std::to_string(parent) + "/children");
        pid_t child = 0;
        while (children >> child) {
            out.push_back(child);
            todo.push_back(child);
        }
    }
    return out;
}

// --- sshd -------------------------------------------------------------------

std::filesystem::path make_ssh_key(const std::filesystem::path& dir, const std::string& type,
                                   const std::string& passphrase) {
    const auto key = dir / ("id_" + type);
    std::filesystem::remove(key);
    std::filesystem::remove(key.string() + ".pub");
    std::vector<std::string> args = {"-q", "-t",   type, "-N",        passphrase,
                                     "-C", "test", "-f", key.string()};
    if (type == "rsa") {
        args.insert(args.begin() + 3, {"-b", "2048"});
    }
    run_or_throw("/usr/bin/ssh-keygen", args);
    return key;
}

SshServer::SshServer(std::vector<std::string> key_types)
    : SshServer(SshServerOptions{std::move(key_types), true, ""}) {}

SshServer::SshServer(SshServerOptions options) : options_(std::move(options)) {
    std::filesystem::create_directories("/run/sshd");
    root_ = user_folder(dir_, "root");
    make_keys();
    for (int attempt = 0; attempt < 5 && !sshd_; ++attempt) {
        port_ = free_loopback_port();
        start();
    }
    if (!sshd_) {
        throw std::runtime_error("sshd did not start");
    }
}

SshServer::~SshServer() {
    stop();
}

void SshServer::make_keys() {
    for (const auto& type : options_.key_types) {
        const auto key = dir_ / ("host_" + type);
        std::filesystem::remove(key);
        std::filesystem::remove(key.string() + ".pub");
        std::vector<std::string> args = {"-q", "-t", type, "-N", "", "-f", key.string()};
        if (type == "rsa") {
            args.insert(args.begin() + 3, {"-b", "2048"});
        }
        run_or_throw("/usr/bin/ssh-keygen", args);
    }
}

void SshServer::start() {
    std::ostringstream config;
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
    for (const auto& type : options_.key_types) {
        config << "HostKey " << (dir_ / ("host_" + type)).string() << "\n";
    }
    write_file(dir_ / "authorized_keys", options_.authorized_keys);
    config << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
           << "UsePAM no\nPasswordAuthentication " << (options_.password_login ? "yes" : "no")
           << "\nKbdInteractiveAuthentication no\n"
           << "PubkeyAuthentication " << (options_.authorized_keys.empty() ? "no" : "yes")
           << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
           << "\nStrictModes no\nPermitRootLogin no\nAllowUsers " << kUploadTestUser
           << "\nForceCommand internal-sftp\nSubsystem sftp internal-sftp\n"
           << "MaxStartups 100\nLogLevel VERBOSE\n";
    write_file(dir_ / "sshd_config", config.str());
    ChildOptions options;
    options.args = {"-D", "-e", "-f", (dir_ / "sshd_config").string()};
    auto sshd = std::make_unique<ChildProcess>("/usr/sbin/sshd", std::move(options));
    if (wait_for_greeting(port_, *sshd, 10s)) {
        sshd_ = std::move(sshd);
    }
}

std::string SshServer::fingerprint(const std::string& key_type) const {
    ChildOptions options;
    options.args = {"-l", "-E", "sha256", "-f", (dir_ / ("host_" + key_type + ".pub")).string()};
    const RunResult r = run_program("/usr/bin/ssh-keygen", std::move(options), 30s);
    // "256 SHA256:xxxx comment (ED25519)"
    std::istringstream words(r.out);
    std::string bits;
    std::string print;
    words >> bits >> print;
    return print;
}

void SshServer::restart(bool new_keys) {
    stop();
    if (new_keys) {
        make_keys();
    }
    start_again(
        sshd_, [this] { start(); }, "sshd", port_);
}

void SshServer::freeze_sessions() {
    if (sshd_) {
        for (pid_t pid : descendants(sshd_->pid())) {
            ::kill(pid, SIGSTOP);
        }
    }
}

void SshServer::stop() {
    stop_tree(sshd_);
}

std::string SshServer::log() const {
    return sshd_ ? sshd_->err() : std::string();
}

// --- vsftpd -----------------------------------------------------------------

FtpServer::FtpServer(bool allow_anonymous) : FtpServer(FtpServerOptions{allow_anonymous}) {}

FtpServer::FtpServer(FtpServerOptions options) {
    const bool allow_anonymous = options.allow_anonymous;
    root_ = user_folder(dir_, "root");
    if (options.tls) {
        make_test_certificates(dir_.path());
    }
    std::filesystem::create_directories(dir_ / "empty");
    anon_root_ = dir_ / "anon";
    std::filesystem::create_directories(anon_root_);
    std::filesystem::permissions(anon_root_, std::filesystem::perms(0755));
    const auto incoming = anon_root_ / "incoming";
    std::filesystem::create_directories(incoming);
    if (const passwd* ftp = ::getpwnam("ftp")) {
        if (::chown(incoming.c_str(), ftp->pw_uid, ftp->pw_gid) != 0) {
            throw std::runtime_error("chown failed for " + incoming.string());
        }
    }
    write_file(dir_ / "users", std::string(kUploadTestUser) + "\nanonymous\nftp\n");
    for (int attempt = 0; attempt < 5 && !vsftpd_; ++attempt) {
        port_ = free_loopback_port();
        std::ostringstream config;
        config << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
               << "\nbackground=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
               << "pasv_enable=YES\npasv_address=127.0.0.1\nseccomp_sandbox=NO\n"
               << "secure_chroot_dir=" << (dir_ / "empty").string()
               << "\n"
               // The account has no login shell; this PAM service does not ask for one.
               << "pam_service_name=sshd\n"
               << "userlist_enable=YES\nuserlist_deny=NO\nuserlist_file="
               << (dir_ / "users").string() << "\n"
               << "xferlog_enable=YES\nvsftpd_log_file=" << (dir_ / "vsftpd.log").string()
               << "\nlog_ftp_protocol=YES\nutf8_filesystem=YES\n";
        if (options.tls) {
            config << "ssl_enable=YES\nrsa_cert_file=" << (dir_ / "server.pem").string()
                   << "\nrsa_private_key_file=" << (dir_ / "server.key").string()
                   << "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
                   << "ssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\nallow_anon_ssl=NO\n";
        } else {
            config << "ssl_enable=NO\n";
        }
        if (options.max_rate > 0) {
            config << "local_max_rate=" << options.max_rate << "\n";
        }
        if (allow_anonymous) {
            config << "anonymous_enable=YES\nno_anon_password=YES\nanon_root="
                   << anon_root_.string()
                   << "\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                   << "anon_other_write_enable=YES\nanon_umask=022\n";
        } else {
            config << "anonymous_enable=NO\n";
        }
        write_file(dir_ / "vsftpd.conf", config.str());
        start();
    }
    if (!vsftpd_) {
        throw std::runtime_error("vsftpd did not start");
    }
}

void FtpServer::start() {
    ChildOptions child;
    child.args = {(dir_ / "vsftpd.conf").string()};
    auto vsftpd = std::make_unique<ChildProcess>("/usr/sbin/vsftpd", std::move(child));
    if (wait_for_greeting(port_, *vsftpd, 10s)) {
        vsftpd_ = std::move(vsftpd);
    }
}

void FtpServer::restart() {
    stop();
    start_again(
        vsftpd_, [this] { start(); }, "vsftpd", port_);
}

FtpServer::~FtpServer() {
    stop();
}

void FtpServer::stop() {
    stop_tree(vsftpd_);
}

}  // namespace nimbuswatch::test

namespace nimbuswatch::test {

std::string FtpServer::log() const {
    std::error_code ec;
    return std::filesystem::exists(dir_ / "vsftpd.log", ec) ? read_file(dir_ / "vsftpd.log") : "";
}

SmallDisk::SmallDisk(std::filesystem::path path, std::size_t bytes) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    const std::string data =
        "size=" + std::to_string(bytes) + ",mode=0755,uid=" + std::to_string(test_uid()) + ",gid=0";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        throw std::runtime_error("cannot mount a tmpfs at " + path_.string() + ": " +
                                 std::strerror(errno));
    }
}

SmallDisk::~SmallDisk() {
    ::umount2(path_.c_str(), MNT_DETACH);
}

void FtpServer::drop_sessions() {
    if (vsftpd_) {
        for (pid_t pid : descendants(vsftpd_->pid())) {
            ::kill(pid, SIGKILL);
        }
    }
}

}  // namespace nimbuswatch::test
