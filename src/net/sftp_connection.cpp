#include "net/sftp_connection.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/socket_watchdog.h"
#include "net/tcp_connect.h"

namespace nimbuswatch::net {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Appends to the known-hosts file are serialised within the process.
std::mutex& known_hosts_mutex() {
    static std::mutex mutex;
    return mutex;
}

void ensure_libssh_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

std::string status_text(int code) {
    switch (code) {
        case SSH_FX_NO_SUCH_FILE:
        case SSH_FX_NO_SUCH_PATH:
            return "no such file or directory on the server";
        case SSH_FX_PERMISSION_DENIED:
            return "permission denied";
        case SSH_FX_FAILURE:
            return "the server reported a failure";
        case SSH_FX_BAD_MESSAGE:
            return "the server did not understand the request";
        case SSH_FX_NO_CONNECTION:
        case SSH_FX_CONNECTION_LOST:
            return "connection lost";
        case SSH_FX_OP_UNSUPPORTED:
            return "not supported by the server";
        case SSH_FX_FILE_ALREADY_EXISTS:
            return "already exists";
        case SSH_FX_WRITE_PROTECT:
            return "the server's file system is read-only";
        default:
            return "SFTP status " + std::to_string(code);
    }
}

struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

struct AttributesDeleter {
    void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
using Attributes = std::unique_ptr<std::remove_pointer_t<sftp_attributes>, AttributesDeleter>;

}  // namespace

struct SftpConnection::Session {
    const UploadTarget& target;
    const UploadTimeouts& timeouts;
    const std::filesystem::path& known_hosts;
    const std::function<void(const std::string&)> info;
    SocketWatchdog watchdog;
    int fd = -1;
    ssh_session ssh = nullptr;
    sftp_session sftp = nullptr;

    Session(const UploadTarget& t, const UploadTimeouts& to, const std::filesystem::path& k,
            std::function<void(const std::string&)> log, const std::atomic<bool>* cancel)
        : target(t), timeouts(to), known_hosts(k), info(std::move(log)), watchdog(cancel) {
        ensure_libssh_initialized();
    }
    ~Session() {
        {
            // Closing the SFTP channel flushes into the socket; a dead or
            // frozen connection must not hold it up.
            WatchdogScope scope(watchdog, std::chrono::milliseconds(2'000),
                                std::chrono::steady_clock::now() + std::chrono::seconds(2));
            if (sftp != nullptr) {
                sftp_free(sftp);
            }
        }
        if (fd >= 0) {
            watchdog.remove(fd);  // libssh closes it from here on
        }
        if (ssh != nullptr) {
            ssh_disconnect(ssh);
            ssh_free(ssh);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::string name() const { return known_hosts_name(target.host, target.port); }
    bool alive() const { return !watchdog.tripped() && ssh != nullptr && ssh_is_connected(ssh); }

    // The failure of the last libssh call: the watchdog's reason first, then
    // a lost connection, then the SFTP status.
    UploadResult failure(UploadFailure kind, const std::string& what, bool connecting = false) {
        if (auto fired = upload_detail::watchdog_failure(watchdog.fired(), timeouts, connecting)) {
            return *fired;
        }
        const std::string prefix = what.empty() ? std::string() : what + ": ";
        if (ssh == nullptr || !ssh_is_connected(ssh)) {
            const char* e = ssh != nullptr ? ssh_get_error(ssh) : "";
            return {connecting ? UploadFailure::connect : UploadFailure::transfer,
                    prefix + "connection lost" +
                        (e != nullptr && e[0] != '\0' ? std::string(" (") + e + ")" : "")};
        }
        if (sftp != nullptr) {
            const int code = sftp_get_error(sftp);
            if (code != SSH_FX_OK) {
                return {kind, prefix + status_text(code)};
            }
        }
        const char* e = ssh_get_error(ssh);
        return {kind, prefix + (e != nullptr && e[0] != '\0' ? e : "unknown SSH error")};
    }

    // Makes sure the known-hosts file and its folder exist (0700 / 0600).
    UploadResult prepare_known_hosts() const {
        std::error_code ec;
        const auto folder = known_hosts.parent_path();
        if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (ec) {
                return {UploadFailure::host_key,
                        "cannot create the folder of the known-hosts file " + known_hosts.string() +
                            ": " + ec.message()};
            }
            ::chmod(folder.c_str(), 0700);
        }
        const int file = ::open(known_hosts.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file < 0) {
            return {UploadFailure::host_key, "cannot open the known-hosts file " +
                                                 known_hosts.string() + ": " +
                                                 std::strerror(errno)};
        }
        ::close(file);
        return {};
    }

    UploadResult check_host_key() {
        ssh_key raw = nullptr;
        if (ssh_get_server_publickey(ssh, &raw) != SSH_OK) {
            return {UploadFailure::host_key, "the server sent no host key"};
        }
        Key key(raw);
        char* b64 = nullptr;
        if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
            return {UploadFailure::host_key, "unreadable host key from " + name()};
        }
        const std::string encoded = b64;
        ssh_string_free_char(b64);
        const std::string type = ssh_key_type_to_char(ssh_key_type(key.get()));
        const std::string fingerprint = ssh_key_fingerprint(upload_detail::unbase64(encoded));
        switch (ssh_session_is_known_server(ssh)) {
            case SSH_KNOWN_HOSTS_OK:
                return {};
            case SSH_KNOWN_HOSTS_CHANGED:
            case SSH_KNOWN_HOSTS_OTHER:
                return {UploadFailure::host_key_changed,
                        "host key of " + name() + " has changed (now " + type + " " + fingerprint +
                            "); connection refused. If the server's key was changed on purpose, "
                            "remove its line from " +
                            known_hosts.string()};
            case SSH_KNOWN_HOSTS_UNKNOWN:
            case SSH_KNOWN_HOSTS_NOT_FOUND: {
                const std::string line = name() + " " + type + " " + encoded + "\n";
                std::lock_guard lock(known_hosts_mutex());
                const int file =
                    ::open(known_hosts.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
                bool written = file >= 0;
                if (written) {
                    written = ::write(file, line.data(), line.size()) ==
                              static_cast<ssize_t>(line.size());
                    written = ::close(file) == 0 && written;
                }
                if (!written) {
                    return {UploadFailure::host_key, "cannot store the host key of " + name() +
                                                         " in " + known_hosts.string() + ": " +
                                                         std::strerror(errno)};
                }
                if (info) {
                    info("New SFTP host " + name() + ": trusting its " + type + " key " +
                         fingerprint + " (stored in " + known_hosts.string() + ")");
                }
                return {};
            }
            case SSH_KNOWN_HOSTS_ERROR:
            default:
                return {UploadFailure::host_key,
                        "host key of " + name() + " could not be checked: " + ssh_get_error(ssh)};
        }
    }

    UploadResult log_in(const Key& user_key) {
        const int rc = user_key ? ssh_userauth_publickey(ssh, nullptr, user_key.get())
                                : ssh_userauth_password(ssh, nullptr, target.password.c_str());
        if (rc == SSH_AUTH_SUCCESS) {
            return {};
        }
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
            const int methods = ssh_userauth_list(ssh, nullptr);
            std::vector<std::string> names;
            if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
                names.emplace_back("publickey");
            }
            if (methods & SSH_AUTH_METHOD_PASSWORD) {
                names.emplace_back("password");
            }
            if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
                names.emplace_back("keyboard-interactive");
            }
            std::string accepted;
            for (const auto& n : names) {
                accepted += (accepted.empty() ? "" : ", ") + n;
            }
            return {UploadFailure::login,
                    "login refused for user " + target.username + ": " +
                        (user_key ? "the server does not accept this key"
                                  : "the server does not accept this password") +
                        (rc == SSH_AUTH_PARTIAL ? " (it asks for a further login step)" : "") +
                        (accepted.empty() ? "" : " (it accepts: " + accepted + ")")};
        }
        return failure(UploadFailure::connect, "login failed", true);
    }
};

namespace {

// The user's private key, refused when others may read it.
UploadResult load_key(const UploadTarget& target, Key& out) {
    const std::string path = target.key_file.string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {UploadFailure::key_file,
                "cannot read the private key file " + path + ": " + std::strerror(errno)};
    }
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return {UploadFailure::key_file,
                "the private key file " + path + " has permissions " + mode +
                    ": it must not be readable by others (chmod 600 " + path + ")"};
    }
    ssh_key key = nullptr;
    const char* passphrase =
        target.key_passphrase.empty() ? nullptr : target.key_passphrase.c_str();
    if (ssh_pki_import_privkey_file(path.c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK) {
        return {UploadFailure::key_file, "cannot read the private key file " + path +
                                             (passphrase != nullptr ? ": wrong passphrase, or not"
                                                                    : ": encrypted (set its "
                                                                      "passphrase), or not") +
                                             " an OpenSSH private key"};
    }
    out.reset(key);
    return {};
}

}  // namespace

SftpConnection::SftpConnection(UploadTarget target, std::filesystem::path known_hosts_file,
                               UploadTimeouts timeouts, InfoLog info_log,
                               const std::atomic<bool>* cancel)
    : UploadConnection(std::move(target), timeouts, std::move(info_log), cancel),
      known_hosts_(std::move(known_hosts_file)) {}

SftpConnection::~SftpConnection() {
    close_session();
}

void SftpConnection::close_session() {
    session_.reset();
}

UploadResult SftpConnection::open_session(const std::string& remote_dir,
                                          const CreatedLog& created) {
    Key user_key;
    if (!target_.key_file.empty()) {
        UploadResult loaded = load_key(target_, user_key);
        if (!loaded.ok()) {
            return loaded;
        }
    }
    session_ = std::make_unique<Session>(
        target_, timeouts_, known_hosts_, [this](const std::string& line) { info(line); }, cancel_);
    Session& s = *session_;
    UploadResult prepared = s.prepare_known_hosts();
    if (!prepared.ok()) {
        return prepared;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeouts_.connect;
    TcpConnectResult tcp = connect_tcp(target_.host, target_.port, timeouts_.connect, cancel_);
    if (tcp.fd < 0) {
        return {
            tcp.failure == TcpConnectResult::Failure::cancelled ? UploadFailure::cancelled
                                                                : UploadFailure::connect,
            tcp.failure == TcpConnectResult::Failure::cancelled ? "transfer cancelled" : tcp.error};
    }
    s.fd = tcp.fd;
    s.watchdog.add(s.fd);
    s.ssh = ssh_new();
    if (s.ssh == nullptr) {
        return {UploadFailure::connect, "cannot start an SSH session"};
    }
    const bool no = false;
    const int verbosity = SSH_LOG_NOLOG;
    // libssh's own limit only backs up the watchdog, which ends the
    // connection phase at the connect time-out with our message.
    const long timeout_s = static_cast<long>(timeouts_.connect.count() / 1000) + 5;
    const unsigned int port = static_cast<unsigned int>(target_.port);
    ssh_options_set(s.ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s.ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(s.ssh, SSH_OPTIONS_HOST, target_.host.c_str());
    ssh_options_set(s.ssh, SSH_OPTIONS_PORT, &port);
    if (!target_.username.empty()) {
        ssh_options_set(s.ssh, SSH_OPTIONS_USER, target_.username.c_str());
    }
    ssh_options_set(s.ssh, SSH_OPTIONS_KNOWNHOSTS, known_hosts_.c_str());
    ssh_options_set(s.ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s.ssh, SSH_OPTIONS_TIMEOUT, &timeout_s);
    ssh_options_set(s.ssh, SSH_OPTIONS_FD, &s.fd);

    {
        WatchdogScope scope(s.watchdog, timeouts_.connect, deadline);
        if (ssh_connect(s.ssh) != SSH_OK) {
            UploadResult r = s.failure(UploadFailure::connect, "", true);
            if (r.error.find("kex error") != std::string::npos ||
                r.error.find("no match for method") != std::string::npos) {
                r.error +=
                    " (the server and this program share no key exchange, cipher or "
                    "host key type)";
            }
            return r;
        }
        UploadResult key = s.check_host_key();
        if (!key.ok()) {
            return key;
        }
        UploadResult login = s.log_in(user_key);
        if (!login.ok()) {
            return login;
        }
        s.sftp = sftp_new(s.ssh);
        if (s.sftp == nullptr || sftp_init(s.sftp) != SSH_OK) {
            return s.failure(UploadFailure::connect, "cannot start SFTP on the server", true);
        }
    }

    if (remote_dir.find_first_not_of('/') == std::string::npos) {
        return {};
    }
    WatchdogScope scope(s.watchdog, timeouts_.stall);
    for (const std::string& level : upload_detail::directory_levels(remote_dir)) {
        Attributes found(sftp_stat(s.sftp, level.c_str()));
        if (found) {
            if (found->type != SSH_FILEXFER_TYPE_DIRECTORY) {
                return {UploadFailure::remote_directory, "cannot create remote directory " + level +
                                                             ": a file of that name is in the way"};
            }
            continue;
        }
        if (!s.alive()) {
            return s.failure(UploadFailure::remote_directory, "");
        }
        const int code = sftp_get_error(s.sftp);
        if (code == SSH_FX_PERMISSION_DENIED) {
            continue;  // it may exist without being visible to this account
        }
        if (code != SSH_FX_NO_SUCH_FILE && code != SSH_FX_NO_SUCH_PATH) {
            return s.failure(UploadFailure::remote_directory,
                             "cannot look up remote directory " + level);
        }
        if (sftp_mkdir(s.sftp, level.c_str(), 0755) != 0) {
            return s.failure(UploadFailure::remote_directory,
                             "cannot create remote directory " + level);
        }
        if (created) {
            created(level);
        }
    }
    return {};
}

UploadResult SftpConnection::send_file(const Transfer& t, std::uint64_t& bytes_sent) {
    Session& s = *session_;

    WatchdogScope scope(s.watchdog, timeouts_.stall);
    // Removes the ".part" file while the connection still allows it; a
    // leftover one is replaced by the next attempt.
    auto remove_temp = [&] {
        if (s.alive() && !cancelled()) {
            sftp_unlink(s.sftp, t.temp_path.c_str());
        }
    };
    // A write the server refused: says so plainly when its disk is full.
    auto write_failure = [&](const std::string& what, std::uint64_t still_to_write) {
        UploadResult r = s.failure(UploadFailure::transfer, what);
        if (s.alive() && sftp_get_error(s.sftp) == SSH_FX_FAILURE &&
            sftp_extension_supported(s.sftp, "statvfs@openssh.com", "2") != 0) {
            sftp_statvfs_t fs = sftp_statvfs(s.sftp, t.dir.c_str());
            if (fs != nullptr) {
                const std::uint64_t free_bytes = fs->f_bavail * fs->f_frsize;
                if (free_bytes < std::max<std::uint64_t>(still_to_write, 1) + fs->f_frsize) {
                    r.error = what + ": no space left on the server";
                }
                sftp_statvfs_free(fs);
            }
        }
        remove_temp();
        return r;
    };

    sftp_file remote = sftp_open(s.sftp, t.temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                 S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    if (remote == nullptr) {
        return write_failure("cannot write " + t.temp_path, t.size);
    }
    std::vector<char> buffer(kChunk);
    std::uint64_t sent = 0;
    bool failed = false;
    std::string read_error;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), t.file);
        if (n == 0) {
            if (std::ferror(t.file)) {
                read_error = std::strerror(errno);
            }
            break;
        }
        const ssize_t written = sftp_write(remote, buffer.data(), n);
        if (written != static_cast<ssize_t>(n)) {
            failed = true;
            break;
        }
        sent += n;
        bytes_sent = sent;
    }
    if (failed) {
        UploadResult r = write_failure("cannot write " + t.temp_path, t.size - sent);
        sftp_close(remote);
        return r;
    }
    if (!read_error.empty()) {
        sftp_close(remote);
        remove_temp();
        return {UploadFailure::local_file, "cannot read the local file: " + read_error};
    }
    if (sftp_extension_supported(s.sftp, "fsync@openssh.com", "1") != 0 &&
        sftp_fsync(remote) != 0) {
        UploadResult r = write_failure("cannot write " + t.temp_path, 1);
        sftp_close(remote);
        return r;
    }
    if (sftp_close(remote) != SSH_NO_ERROR) {
        return write_failure("cannot finish writing " + t.temp_path, 1);
    }

    Attributes written(sftp_stat(s.sftp, t.temp_path.c_str()));
    if (!written) {
        return s.failure(UploadFailure::transfer, "cannot check the size of " + t.temp_path);
    }
    if (written->size != t.size) {
        remove_temp();
        return {UploadFailure::size_mismatch, "remote file has " + std::to_string(written->size) +
                                                  " bytes, the local file " +
                                                  std::to_string(t.size)};
    }
    if (sftp_rename(s.sftp, t.temp_path.c_str(), t.final_path.c_str()) != 0) {
        // Plain SFTP rename does not replace an existing file.
        if (!s.alive() ||
            (sftp_unlink(s.sftp, t.final_path.c_str()) != 0 &&
             sftp_get_error(s.sftp) != SSH_FX_NO_SUCH_FILE) ||
            sftp_rename(s.sftp, t.temp_path.c_str(), t.final_path.c_str()) != 0) {
            UploadResult r = s.failure(UploadFailure::transfer,
                                       "cannot rename " + t.temp_path + " to " + t.name);
            remove_temp();
            return r;
        }
    }
    return {};
}

}  // namespace nimbuswatch::net
