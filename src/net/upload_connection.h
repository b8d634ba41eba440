#pragma once
// UploadConnection: one connection to an upload server, kept open between
// uploads. SftpConnection (libssh) and FtpConnection (libcurl: plain FTP and
// FTPS with explicit TLS) are its two sides; make_upload_connection picks one.
//
// An UploadConnection belongs to one thread at a time: open, upload and
// close are called from that thread only. The one exception is the cancel
// flag given at construction: any thread may set it, and whatever call is
// under way ends within about a tenth of a second (the side's SocketWatchdog
// shuts its sockets down), after which the owner closes the connection.
// Every wait is bounded: connecting and logging in by the connect time-out,
// every later step by the stall time-out (no byte moving for that long),
// clean-up included.
//
// An upload writes "<name>.part" (replacing a leftover one), checks that the
// server holds exactly the local size, then renames it to "<name>": a file
// that arrived short never takes its final name. When a connection kept from
// an earlier upload turns out dead, the upload is tried once more on a fresh
// connection; a fresh connection that fails is not tried again here.
//
// Messages never contain the password or the key passphrase.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket_watchdog.h"

namespace nimbuswatch::net {

enum class UploadProtocol { sftp, ftp, ftps };

struct UploadTarget {
    UploadProtocol protocol = UploadProtocol::sftp;
    std::string host;
    int port = 22;
    std::string username;  // empty: anonymous (FTP)
    std::string password;
    // SFTP: an OpenSSH private key file, used instead of the password.
    std::filesystem::path key_file;
    std::string key_passphrase;
    // FTPS: the CA certificates (PEM) trusted instead of the system store.
    std::filesystem::path ca_file;
};

struct UploadTimeouts {
    // Connecting, including the SSH or TLS handshake and the login.
    std::chrono::milliseconds connect{15'000};
    // Any later step that moves no byte for this long is abandoned.
    std::chrono::milliseconds stall{60'000};
};

enum class UploadFailure {
    none,
    connect,           // no connection (refused, unreachable, time-out, handshake)
    host_key_changed,  // the server's key differs from the stored one
    host_key,          // any other host-key problem (file unreadable, ...)
    certificate,       // FTPS: the server's certificate is not trusted, or no TLS
    login,             // user name, password or key refused
    key_file,          // the private key file is unusable (permissions, passphrase)
    remote_directory,  // the remote directory could not be looked up or created
    transfer,          // the transfer itself failed, stalled or was cut
    size_mismatch,     // the remote file's size differs from the local one
    local_file,        // the local file could not be read
    cancelled,         // the cancel flag was set
};

struct UploadResult {
    UploadFailure failure = UploadFailure::none;
    std::string error;  // readable, without secrets
    bool ok() const { return failure == UploadFailure::none; }
};

// "SHA256:<base64 without padding>" of a raw SSH public key blob, as OpenSSH
// prints fingerprints.
std::string ssh_key_fingerprint(std::string_view key_blob);

// The program's known-hosts file: "$XDG_CONFIG_HOME/nimbuswatch/known_hosts",
// or "$HOME/.config/nimbuswatch/known_hosts" when XDG_CONFIG_HOME is unset.
std::filesystem::path default_known_hosts_file();

// The known-hosts host field: "host" for port 22, "[host]:port" otherwise.
std::string known_hosts_name(const std::string& host, int port);

class UploadConnection {
  public:
    using InfoLog = std::function<void(const std::string&)>;
    using CreatedLog = std::function<void(const std::string&)>;

    virtual ~UploadConnection() = default;
    UploadConnection(const UploadConnection&) = delete;
    UploadConnection& operator=(const UploadConnection&) = delete;

    bool is_open() const { return open_; }

    // Connects, logs in, checks the host key (SFTP) or certificate (FTPS) and
    // makes sure `remote_dir` (absolute, ending in "/") exists, creating it
    // level by level. The walk stops at the first level that can be neither
    // found nor created. `created` receives each directory made.
    UploadResult open(const std::string& remote_dir, const CreatedLog& created = {});

    // Uploads `local_file` into `remote_dir` as `remote_name` (see above).
    // The caller closes the connection after a failure.
    UploadResult upload(const std::filesystem::path& local_file, const std::string& remote_dir,
                        const std::string& remote_name);

    // Ends the session (QUIT, SSH disconnect) within the limits above,
    // ignoring errors.
    void close();

    // Bytes sent by the last upload (benchmarks).
    std::uint64_t last_bytes_sent() const { return last_bytes_sent_; }

  protected:
    UploadConnection(UploadTarget target, UploadTimeouts timeouts, InfoLog info_log,
                     const std::atomic<bool>* cancel);

    // One file to send: the local file open for reading and where it goes.
    struct Transfer {
        std::FILE* file = nullptr;
        std::uint64_t size = 0;
        std::string dir;         // ends in "/"
        std::string temp_path;   // dir + name + ".part"
        std::string final_path;  // dir + name
        std::string name;
    };

    virtual UploadResult open_session(const std::string& remote_dir, const CreatedLog& created) = 0;
    // Writes `temp_path`, checks its size, renames it to `final_path`.
    virtual UploadResult send_file(const Transfer& transfer, std::uint64_t& bytes_sent) = 0;
    virtual void close_session() = 0;

    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }
    void info(const std::string& line) const;
    // Opens the local file and names the remote paths, then send_file.
    UploadResult send(const std::filesystem::path& local_file, const std::string& remote_dir,
                      const std::string& remote_name);
    // The text with every secret of the target replaced by "***".
    std::string scrub(std::string text) const;

    UploadTarget target_;
    UploadTimeouts timeouts_;
    InfoLog info_log_;
    const std::atomic<bool>* cancel_;

  private:
    bool open_ = false;
    // The open connection has carried an upload already (a kept one).
    bool kept_ = false;
    std::uint64_t last_bytes_sent_ = 0;
};

// The side for `target.protocol`. `known_hosts_file` is read by SFTP only.
std::unique_ptr<UploadConnection> make_upload_connection(UploadTarget target,
                                                         std::filesystem::path known_hosts_file,
                                                         UploadTimeouts timeouts,
                                                         UploadConnection::InfoLog info_log,
                                                         const std::atomic<bool>* cancel = nullptr);

// Helpers shared by the two sides.
namespace upload_detail {
// "/a/b/" -> {"/a", "/a/b"}; "/" -> {"/"}.
std::vector<std::string> directory_levels(const std::string& remote_dir);
// "60", "2.5"
std::string seconds_text(std::chrono::milliseconds ms);
std::string base64(std::string_view raw);
std::string unbase64(std::string_view text);
// Why the watchdog ended a call, as a failure; none when it did not.
std::optional<UploadResult> watchdog_failure(SocketWatchdog::Fired fired,
                                             const UploadTimeouts& timeouts, bool connecting);
}  // namespace upload_detail

}  // namespace nimbuswatch::net
