#pragma once
// IcecastServer: a real Icecast server (Debian's icecast2) for tests, on
// 127.0.0.1 with a port chosen at run time, its own configuration in its own
// TempDir and logging to standard error. The constructor waits until the
// server answers; the destructor stops it (SIGTERM, then SIGKILL) even when
// a test failed.
//
// Also: a server that hangs (StuckServer), a plain HTTP listener for a mount
// and an ffprobe summary of what it received.
//
// Used from one test thread; the server itself runs in a child process.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
    // Stops the server (SIGKILL when `hard`).
    void stop(bool hard = false);
    // Stops it and starts it again on the same port; throws when it cannot.
    void restart();
    std::string log() const;

  private:
    // Starts the server on port_; the server's output when it did not come up.
    std::string launch();

    TempDir dir_;
    std::filesystem::path program_;
    std::string password_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
};

// StuckServer: a TCP server on 127.0.0.1 that hangs. `silent` accepts every
// connection and never answers; `stalls` answers each request with
// "HTTP/1.0 200 OK" and, once a request carried an Authorization header,
// reads nothing more from that connection (its receive buffer is small, so
// a sender soon fills it). Port 0 takes a free port. One thread of its own
// accepts and answers; the destructor closes every socket and joins it.
class StuckServer {
  public:
    enum class Mode { silent, stalls };
    explicit StuckServer(Mode mode, int port = 0);
    ~StuckServer();
    StuckServer(const StuckServer&) = delete;
    StuckServer& operator=(const StuckServer&) = delete;

    int port() const { return port_; }
    // Waits until `n` connections have been accepted; false after `timeout`.
    bool wait_connections(int n, std::chrono::milliseconds timeout) const;

  private:
    void serve();

    Mode mode_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int accepted_ = 0;  // under mutex_
    std::thread thread_;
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
// What keeps `bytes` (what a listener or the encoder got) from being the
// stream's MP3 (mono at `sample_rate`, longer than `min_seconds`); empty
// when nothing does.
std::string mp3_stream_problem(const std::string& bytes, int sample_rate, double min_seconds);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

}  // namespace nimbuswatch::test
