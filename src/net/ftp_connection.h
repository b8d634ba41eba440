#pragma once
// FtpConnection: the FTP side of UploadConnection, over libcurl. Protocol
// ftp is plain FTP (user name and password travel in the clear, as the
// protocol does); ftps is explicit TLS (AUTH TLS) on the control and every
// data connection, the server's certificate and name verified against the
// system store (/etc/ssl/certs) or the target's CA file. A server that does
// not take TLS fails the connection: there is never a fall-back to plain FTP.
// Passive data connections, binary mode, UTF-8 commands.
//
// Threads: as UploadConnection. libcurl's sockets are opened through this
// class, so that its SocketWatchdog can end any wait inside libcurl, and so
// that libcurl cannot log in again behind the caller's back: a new control
// connection is allowed only while open() connects.

#include <memory>

#include "net/upload_connection.h"

namespace nimbuswatch::net {

class FtpConnection final : public UploadConnection {
  public:
    FtpConnection(UploadTarget target, UploadTimeouts timeouts, InfoLog info_log,
                  const std::atomic<bool>* cancel = nullptr);
    ~FtpConnection() override;

  protected:
    UploadResult open_session(const std::string& remote_dir, const CreatedLog& created) override;
    UploadResult send_file(const Transfer& transfer, std::uint64_t& bytes_sent) override;
    void close_session() override;

  private:
    struct Session;
    std::unique_ptr<Session> session_;
};

}  // namespace nimbuswatch::net
