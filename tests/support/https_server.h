#pragma once
// HttpsServer: a loopback HTTPS server for tests (tests/tools/https_sink.py).
//
// The constructor makes a fresh test CA and a server certificate for
// 127.0.0.1/::1/localhost with the openssl command in its own TempDir, starts
// the sink on 127.0.0.1 with a free port and waits until it listens. The
// destructor stops it (SIGTERM, then SIGKILL) even when a test failed. Each
// instance has its own CA, so one server's CA does not trust another server.
//
// Used from one test thread; the server itself runs in a child process.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nimbuswatch::test {

struct RecordedRequest {
    std::string method;
    std::string path;                                          // with the query
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    int status = 0;  // status the server answered

    // First header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
};

// One queued answer with everything the server can do with it.
struct QueuedResponse {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;  // any bytes
    double delay_seconds = 0.0;
    bool no_length = false;  // no Content-Length; the connection closes after the body
    std::optional<std::size_t> drop_after;  // send only this many body bytes, then close
};

class HttpsServer {
  public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" + path (path starts with "/").
    std::string url(const std::string& path) const;
    // PEM file of this server's CA (point NIMBUSWATCH_CA_FILE at it).
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    // Folder served under /static/.
    std::filesystem::path static_dir() const { return dir_ / "out" / "static"; }

    // Makes the next request (of any path) get this answer; calls queue up
    // and are used in order. Queue before sending the request.
    void enqueue_response(int status, const std::map<std::string, std::string>& headers = {},
                          const std::string& body = "", double delay_seconds = 0.0);

    void enqueue(const QueuedResponse& response);

    // Every request recorded so far, in arrival order.
    std::vector<RecordedRequest> requests() const;

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> sink_;
    int port_ = 0;
    int queued_ = 0;

    void stop();
};

}  // namespace nimbuswatch::test
