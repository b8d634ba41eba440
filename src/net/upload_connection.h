#pragma once
// File uploads over SFTP (libcurl with libssh2) and plain FTP (libcurl),
// kept open between uploads.
//
// An UploadConnection belongs to one thread at a time: open, upload and
// close are called from that thread only. The one exception is the cancel
// flag given at construction: any thread may set it, and the transfer under
// way ends within about a second (libcurl's progress callback), after which
// the owner closes the connection itself. Nothing here ever frees a libcurl
// handle that another thread is using.
//
// SFTP host keys are checked against the program's own known-hosts file
// (OpenSSH format). A host met for the first time has its key appended to it
// (the file is created 0600 when missing) and the key's SHA-256 fingerprint is
// logged; a host whose key differs from the stored one for that host and port
// is refused. The check is always on: libcurl accepts any host key when it is
// given no known-hosts file at all.
//
// Messages never contain the password.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nimbuswatch::net {

enum class UploadProtocol { sftp, ftp };

struct UploadTarget {
    UploadProtocol protocol = UploadProtocol::sftp;
    std::string host;
    int port = 22;
    std::string username;  // empty: anonymous (FTP)
    std::string password;
};

struct UploadTimeouts {
    // Connecting, including the SSH handshake and the login.
    std::chrono::milliseconds connect{15'000};
    // A transfer that makes no progress for this long is abandoned.
    std::chrono::milliseconds stall{60'000};
};

enum class UploadFailure {
    none,
    connect,           // no connection (refused, unreachable, time-out, handshake)
    host_key_changed,  // the server's key differs from the stored one
    host_key,          // any other host-key problem (file unreadable, ...)
    login,             // user name or password refused
    remote_directory,  // the remote directory could not be looked up or created
    transfer,          // the transfer itself failed or stalled
    size_mismatch,     // the remote file's size differs from the local one
    local_file,        // the local file could not be read
    cancelled,         // the cancel flag was set
};

struct UploadResult {
    UploadFailure failure = UploadFailure::none;
    std::string error;  // readable, without the password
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

    // Opens nothing yet. `info_log` receives progress lines (directories
    // created at debug detail are not reported). `cancel` may be null.
    UploadConnection(UploadTarget target, std::filesystem::path known_hosts_file,
                     UploadTimeouts timeouts, InfoLog info_log,
                     const std::atomic<bool>* cancel = nullptr);
    ~UploadConnection();
    UploadConnection(const UploadConnection&) = delete;
    UploadConnection& operator=(const UploadConnection&) = delete;

    bool is_open() const { return open_; }

    // Connects, logs in, checks the host key (SFTP) and makes sure
    // `remote_dir` (absolute, ending in "/") exists, creating it level by
    // level. The walk stops at the first level that can be neither found nor
    // created. `created` receives each directory made.
    UploadResult open(const std::string& remote_dir,
                      const std::function<void(const std::string&)>& created = {});

    // Uploads `local_file` into `remote_dir` as `remote_name`: written under
    // "<remote_name>.part", checked to have the local size, then renamed.
    // When a kept connection turns out to be dead, the upload is tried once
    // more on a fresh connection. On failure no file of that name is left
    // half-written (the ".part" file is removed when the connection still
    // allows it). The caller closes the connection after a failure.
    UploadResult upload(const std::filesystem::path& local_file, const std::string& remote_dir,
                        const std::string& remote_name);

    // Sends QUIT / closes the SSH session, ignoring errors.
    void close();

    // Bytes sent by the last upload (benchmarks).
    std::uint64_t last_bytes_sent() const { return last_bytes_sent_; }

  private:
    struct Handle;

    UploadResult upload_once(const std::filesystem::path& local_file, const std::string& remote_dir,
                             const std::string& remote_name, bool& connection_reused);

    UploadTarget target_;
    std::filesystem::path known_hosts_;
    UploadTimeouts timeouts_;
    InfoLog info_log_;
    const std::atomic<bool>* cancel_;
    std::unique_ptr<Handle> handle_;
    bool open_ = false;
    std::uint64_t last_bytes_sent_ = 0;
};

}  // namespace nimbuswatch::net
