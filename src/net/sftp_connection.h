#pragma once
// SftpConnection: the SFTP side of UploadConnection, over libssh.
//
// Logs in with the password, or with an OpenSSH private key file (ed25519,
// ECDSA or RSA, with an optional passphrase) instead of it when one is set;
// a key file that others may read is refused, as OpenSSH refuses it. RSA
// host and user keys are signed with SHA-2 (rsa-sha2-512/256), so servers
// that accept no SHA-1 signature (OpenSSH 8.8 and later) work.
//
// Host keys are checked against the program's own known-hosts file (OpenSSH
// format). A host met for the first time has its key appended to it (the
// file is created 0600 when missing) and the key's SHA-256 fingerprint is
// logged; a host whose key differs from the stored one for that host and
// port, or that now offers a key of another type, is refused. The user's
// ~/.ssh (configuration, keys, known hosts) and any agent are never read.
//
// SFTP status codes become readable texts ("permission denied", and "no
// space left on the server" when a failed write meets a full file system).
//
// Threads: as UploadConnection.

#include <memory>

#include "net/upload_connection.h"

namespace nimbuswatch::net {

class SftpConnection final : public UploadConnection {
  public:
    SftpConnection(UploadTarget target, std::filesystem::path known_hosts_file,
                   UploadTimeouts timeouts, InfoLog info_log,
                   const std::atomic<bool>* cancel = nullptr);
    ~SftpConnection() override;

  protected:
    UploadResult open_session(const std::string& remote_dir, const CreatedLog& created) override;
    UploadResult send_file(const Transfer& transfer, std::uint64_t& bytes_sent) override;
    void close_session() override;

  private:
    struct Session;
    std::filesystem::path known_hosts_;
    std::unique_ptr<Session> session_;
};

}  // namespace nimbuswatch::net
