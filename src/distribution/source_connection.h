#pragma once
// SourceConnection: this program as the Icecast source client, over libshout.
//
// open() connects to the server, sends the source request (HTTP with basic
// authentication; the stream's name, description, genre and URL and its
// bitrate, sample rate and channels as ice-* headers) and waits for the
// server's answer: the source counts as accepted only once the server has
// said so. libshout runs non-blocking, so the whole open is bounded by its
// time-out and a stop request is seen within 10 ms (only the host name look-up
// inside libshout blocks, for as long as the system's resolver takes).
// send() keeps encoded MP3 in a backlog of its own and hands it to libshout a
// piece at a time whenever libshout's queue is empty; libshout writes what the
// socket takes now. A backlog that has not moved for the stall time, or that
// outgrows kMaxBacklog, ends the connection as failed, as does any socket
// error. The user name and password stay in this process: they go only into
// the request to the server.
//
// Thread contract: open(), send(), flush() and close() are called by one
// thread at a time (the streamer opens the connection, then the encoder's pump
// thread sends on it; the hand-over is ordered by the child's start).
// failed() and failure() may be called from any thread. SIGPIPE from a closed
// socket is held back on the calling thread and consumed. The destructor
// closes the connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct shout;

namespace nimbuswatch::distribution {

struct SourceSettings {
    std::string host;
    int port = 8000;
    std::string mount;  // a plain path starting with "/"
    std::string username;
    std::string password;
    std::string name;
    std::string description;
    std::string genre;
    std::string url;  // an empty ice-url header when empty
    int bitrate = 64;
    int sample_rate = 22050;
    int channels = 1;
};

class SourceConnection {
  public:
    // Backlog beyond which the server counts as not taking the stream
    // (about 30 s at 64 kbit/s).
    static constexpr std::size_t kMaxBacklog = 256 * 1024;
    // open()'s answer when it was stopped or abandoned.
    static constexpr std::string_view kStopped = "stopped";
    // Largest piece handed to libshout at a time.
    static constexpr std::size_t kPiece = 1024;

    SourceConnection(SourceSettings settings, std::chrono::milliseconds stall_timeout);
    ~SourceConnection();
    SourceConnection(const SourceConnection&) = delete;
    SourceConnection& operator=(const SourceConnection&) = delete;

    // None once the server has accepted the source; else why not ("no answer
    // from the server within 10 s", "authentication refused by the server",
    // "stopped", ...). Blocks at most `timeout`, less when `stop` is requested
    // or `abandon` (asked every 10 ms, when given) says so.
    std::optional<std::string> open(std::chrono::milliseconds timeout, std::stop_token stop,
                                    const std::function<bool()>& abandon = {});
    // Queues MP3 for the server and writes what the socket takes. False once
    // the connection has failed.
    bool send(std::span<const std::byte> mp3);
    // Writes what the socket takes of the backlog (nothing new to send).
    bool flush();
    void close();

    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Why the connection failed; empty while it has not.
    std::string failure() const;

  private:
    bool push();
    bool check_backlog();
    void fail(std::string reason);

    const SourceSettings settings_;
    const std::chrono::milliseconds stall_timeout_;
    ::shout* shout_ = nullptr;
    bool open_ = false;
    std::vector<std::byte> pending_;  // not yet handed to libshout
    std::uint64_t handed_ = 0;        // bytes handed to libshout since open()
    std::uint64_t best_taken_ = 0;
    std::chrono::steady_clock::time_point last_progress_;
    std::atomic<bool> failed_{false};
    mutable std::mutex failure_mutex_;
    std::string failure_;  // under failure_mutex_
};

// A readable reason for a libshout error code, with the system's error text
// when there is one (`system_error` 0: none).
std::string source_error_text(int shout_error, int system_error);

// True for a mount that is a plain path: "/" followed by segments of letters,
// digits, "-", ".", "_" and "~", separated by single "/", none of them "." or
// "..". A "?" or "#" (or anything else) would change where the stream goes.
bool is_plain_mount(std::string_view mount);

}  // namespace nimbuswatch::distribution
