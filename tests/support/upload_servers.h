#pragma once
// Loopback SFTP (OpenSSH sshd) and FTP (vsftpd) servers for upload tests.
//
// Each server runs from its own temporary folder with its own configuration
// (and, for sshd, its own host keys), listens on 127.0.0.1 at a free port
// chosen at start, and is stopped (with every session it forked) by the
// destructor. Logins use one local test account without a shell, made on
// first use; making it needs root, so upload_servers_unavailable() says why
// the servers cannot run here (tests then skip).
//
// Used from one test thread.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nimbuswatch::test {

inline constexpr const char* kUploadTestUser = "nwuploadtest";
// Test-only account: no shell, and the servers that accept it listen on
// loopback only.
inline constexpr const char* kUploadTestPassword = "Nw-Upload-Test-7";

// Empty when the servers can run (root, sshd and vsftpd installed, the test
// account exists or was just made); else the reason.
std::string upload_servers_unavailable();

// A tmpfs of `bytes` mounted at `path` (made when missing), writable by the
// test account; unmounted by the destructor. A full server disk for tests.
class SmallDisk {
  public:
    SmallDisk(std::filesystem::path path, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

  private:
    std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// Every descendant of `pid` (direct children first).
std::vector<pid_t> descendants(pid_t pid);

// A fresh OpenSSH key pair of `type` ("ed25519", "ecdsa", "rsa") in `dir`,
// encrypted with `passphrase` when it is not empty; returns the private key
// file (0600; the public key is beside it with ".pub").
std::filesystem::path make_ssh_key(const std::filesystem::path& dir, const std::string& type,
                                   const std::string& passphrase = "");

struct SshServerOptions {
    // Host key types in the order sshd offers them ("ed25519", "rsa", ...).
    std::vector<std::string> key_types{"ed25519"};
    // false: a key-only account (PasswordAuthentication no).
    bool password_login = true;
    // Public key lines the test account may log in with.
    std::string authorized_keys;
};

class SshServer {
  public:
    explicit SshServer(std::vector<std::string> key_types = {"ed25519"});
    explicit SshServer(SshServerOptions options);
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    int port() const { return port_; }
    // A folder the test account may write to (absolute path).
    const std::filesystem::path& root() const { return root_; }
    // "SHA256:..." of the host key of that type.
    std::string fingerprint(const std::string& key_type) const;

    // Stops the server and its sessions and starts it again on the same port,
    // with new host keys when asked.
    void restart(bool new_keys);
    // Freezes (SIGSTOP) every open session: the connection stays up but the
    // server answers nothing on it.
    void freeze_sessions();
    void stop();
    // What the running sshd and its sessions logged (standard error).
    std::string log() const;

  private:
    void make_keys();
    void start();

    TempDir dir_;
    SshServerOptions options_;
    std::filesystem::path root_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> sshd_;
};

struct FtpServerOptions {
    bool allow_anonymous = false;
    // Explicit TLS required for logins and data (a certificate from a test
    // CA of its own, ca_file()).
    bool tls = false;
    // Upload rate limit in bytes per second (0: none).
    long max_rate = 0;
};

class FtpServer {
  public:
    explicit FtpServer(bool allow_anonymous = false);
    explicit FtpServer(FtpServerOptions options);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int port() const { return port_; }
    // A folder the test account may write to (absolute path).
    const std::filesystem::path& root() const { return root_; }
    // Anonymous users see this folder as "/"; they may write in "/incoming".
    const std::filesystem::path& anonymous_root() const { return anon_root_; }
    // With tls: the PEM file of the server's own test CA.
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    // The server's log (commands and replies).
    std::string log() const;
    // Ends every open session (as a server does with idle ones); the server
    // itself goes on listening.
    void drop_sessions();
    void stop();
    // Stops the server and its sessions and starts it again on the same port.
    void restart();

  private:
    void start();

    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path anon_root_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> vsftpd_;
};

}  // namespace nimbuswatch::test
