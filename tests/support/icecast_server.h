#pragma once
// IcecastServer: a real Icecast server (Debian's icecast2) for tests, on
// 127.0.0.1 with a port chosen at run time, its own configuration in its own
// TempDir and logging to standard error. The constructor waits until the
// server answers; the destructor stops it (SIGTERM, then SIGKILL) even when
// a test failed.
//
// Also: a plain HTTP listener for a mount and an ffprobe summary of what it
// received.
//
// Used from one test thread; the server itself runs in a child process.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nimbuswatch::test {

class IcecastServer {
  public:
    explicit IcecastServer(std::string source_password = "srcpass");
    ~IcecastServer();
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;

    int port() const { return port_; }
    const std::string& source_password() const { return password_; }
    // True while a source streams to `mount` (from the server's status page).
    bool has_source(const std::string& mount) const;
    // Waits until has_source(mount) is `wanted`; false after `timeout`.
    bool wait_source(const std::string& mount, bool wanted,
                     std::chrono::milliseconds timeout) const;
    // Stops the server for good (SIGKILL when `hard`).
    void stop(bool hard = false);
    std::string log() const;

  private:
    TempDir dir_;
    std::string password_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
};

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string headers;
    std::string body;
};

// GET http://127.0.0.1:port/path, reading the body for at most `duration`.
HttpReply http_get(int port, const std::string& path, std::chrono::milliseconds duration);

struct ProbedAudio {
    std::string codec;
    int sample_rate = 0;
    int channels = 0;
    double duration = 0.0;  // seconds, as decoded
};

// Decodes `file` with ffprobe; none when it holds no audio stream.
std::optional<ProbedAudio> probe_audio(const std::filesystem::path& file);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

}  // namespace nimbuswatch::test
