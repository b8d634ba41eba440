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

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// Every descendant of `pid` (direct children first).
std::vector<pid_t> descendants(pid_t pid);

class SshServer {
  public:
    // Host key types in the order sshd offers them ("ed25519", "rsa", ...).
    explicit SshServer(std::vector<std::string> key_types = {"ed25519"});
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

  private:
    void make_keys();
    void start();

    TempDir dir_;
    std::vector<std::string> key_types_;
    std::filesystem::path root_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> sshd_;
};

class FtpServer {
  public:
    explicit FtpServer(bool allow_anonymous = false);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int port() const { return port_; }
    // A folder the test account may write to (absolute path).
    const std::filesystem::path& root() const { return root_; }
    // Anonymous users see this folder as "/"; they may write in "/incoming".
    const std::filesystem::path& anonymous_root() const { return anon_root_; }
    // Ends every open session (as a server does with idle ones); the server
    // itself goes on listening.
    void drop_sessions();
    void stop();

  private:
    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path anon_root_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> vsftpd_;
};

}  // namespace nimbuswatch::test
