#pragma once
// IcecastStreamer: the live audio as an MP3 stream on an Icecast server.
//
// The fan-out hands each block to the sample queue (PcmBlockQueue). A writer
// thread batches the queued PCM into an ffmpeg child (EncoderChild), which
// encodes it and writes MP3 to its standard output; the child's pump thread
// sends that MP3 to the server through our own source connection
// (SourceConnection, libshout). The source password therefore never reaches a
// child's command line or environment, and it never appears in any log line
// (it is replaced by "****").
//
// A stream counts as connected only once the server has accepted the source
// (its answer within connect_timeout) and the child has passed the start
// check. When the child dies, a write to it fails for good or the connection
// fails, both are ended and the writer starts them again after
// reconnect_delay. Every restart counts until a stream has run for
// stable_after; after max_reconnect_attempts restarts without such a stream
// the streamer gives up. Every step is reported through the log callback as
// "[Icecast] {message}".
//
// Thread contract:
// - start() and stop() may be called from any thread, also at the same time
//   (a window's Disconnect while its Connect is still running). start()
//   blocks for the connection (at most connect_timeout) and the start check
//   (2 s); stop() for up to about 7 s (terminate wait, kill wait, writer
//   join): a window calls them on a worker thread and posts the result back.
//   start() calls run one at a time; a stop() while another stop() runs
//   returns at once. Once stop() has begun, no new child or connection is
//   started for the run it stops, and a new start() first joins the writer of
//   the previous run.
// - feed_audio() and is_connected() are called from the fan-out thread.
//   They never wait on the child or the network: feed_audio converts the
//   block and hands it to a bounded queue (100 blocks, oldest dropped);
//   is_connected reads two atomics.
// - The writer thread owns the work with the child: batching, writing,
//   restarting. The child and the connection are guarded by one mutex shared
//   by the writer, start(), stop() and _stop_ffmpeg(); every wait on the child
//   or the server is bounded. The child's pump thread alone sends on the
//   connection while the child lives.
// - The log callback is called from all of these threads (never from the
//   pump thread). The state callback is called from the writer thread when
//   the connection changes on its own (lost: the child died, a write or the
//   connection failed, the streamer gave up; regained: a restart passed its
//   check); start() and stop() report through their own result and do not
//   call it. Both callbacks must return quickly and must not call back into
//   the streamer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "distribution/encoder_child.h"
#include "distribution/pcm_block_queue.h"
#include "distribution/source_connection.h"
#include "util/clock.h"

namespace nimbuswatch::distribution {

using IcecastLogCallback = std::function<void(const std::string& line)>;
using IcecastStateCallback = std::function<void(bool connected)>;

struct IcecastStreamerOptions {
    // Time source of the reconnect wait, the start check and the stable-stream
    // time (default: the system clock). Must outlive the streamer.
    util::Clock* clock = nullptr;
    util::Seconds reconnect_delay{5.0};
    util::Seconds start_check{2.0};
    int max_reconnect_attempts = 10;
    // A stream that has run this long resets the restart count.
    util::Seconds stable_after{60.0};
    // Longest wait for the server to accept the source (connect, request,
    // answer); longer counts as a failed attempt.
    std::chrono::milliseconds connect_timeout{10000};
    // A server that takes nothing of the stream for this long has stopped:
    // the connection fails and the writer reconnects.
    std::chrono::seconds io_timeout{10};
    // Longest a batch may wait for room in the child's input pipe before
    // the write counts as a (transient) failure.
    std::chrono::milliseconds write_timeout{1000};
    // Replaces the ffmpeg search list (tests); none uses the standard list.
    std::optional<std::vector<std::string>> ffmpeg_candidates;
    // Asked while start() waits for the server's answer: true gives the
    // attempt up as stop() would (a Ctrl+C in the console, where nothing can
    // call stop() while start() runs on the main thread).
    std::function<bool()> abandon_start;
    // Debug lines ("DEBUG: ..."); none reads NIMBUSWATCH_DEBUG == "1" once.
    std::optional<bool> debug;
    IcecastStateCallback state_callback;
};

class IcecastStreamer {
  public:
    static constexpr std::size_t kQueueCapacity = 100;

    IcecastStreamer(std::string host, int port, std::string mount, std::string username,
                    std::string password, int sample_rate = 22050, int channels = 1,
                    int bitrate = 64, std::string stream_name = "Nimbuswatch",
                    std::string stream_description = "NOAA Weather Radio Stream",
                    std::string stream_genre = "Weather", std::string stream_url = "",
                    IcecastLogCallback log_callback = {}, IcecastStreamerOptions options = {});
    // Stops streaming and joins every thread (bounded).
    ~IcecastStreamer();

    IcecastStreamer(const IcecastStreamer&) = delete;
    IcecastStreamer& operator=(const IcecastStreamer&) = delete;

    bool is_available() const { return ffmpeg_path_.has_value(); }
    // True when streaming has started or was already running.
    bool start();
    void stop();
    // One block of samples; float and double are clipped to -1..1 and scaled
    // by 32767, 16-bit samples are taken as they are, 32-bit integers are
    // narrowed without scaling. Does nothing unless streaming is wanted.
    void feed_audio(std::span<const float> samples);
    void feed_audio(std::span<const double> samples);
    void feed_audio(std::span<const std::int16_t> samples);
    void feed_audio(std::span<const std::int32_t> samples);
    bool is_connected() const;
    // Stops the child and its connection only (streaming stays wanted, so the
    // writer starts them again). Last resort for a caller whose stop() failed.
    void _stop_ffmpeg();
    // A child exists (alive or not yet reaped).
    bool has_process() const;

    const std::optional<std::string>& ffmpeg_path() const { return ffmpeg_path_; }
    const std::string& mount() const { return mount_; }
    const std::string& username() const { return username_; }
    bool running() const { return running_; }
    // The child's full argument list (its first entry is the ffmpeg path as
    // found). It holds neither the server nor the credentials.
    std::vector<std::string> command() const;
    // `text` with the password replaced by "****".
    std::string masked(std::string text) const;
    // Blocks dropped because the queue was full.
    std::uint64_t dropped_blocks() const { return queue_.dropped(); }

  private:
    struct Run;

    void log(const std::string& message) const;
    void locate_ffmpeg();
    std::string target() const;
    bool start_child(Run& run);
    void writer_loop(std::shared_ptr<Run> run);
    void stop_child_locked();
    void forget_child_locked();
    // Why the current child and connection can stream no more; none while
    // they can.
    std::optional<std::string> stream_lost_locked();
    // Calls the state callback when the state differs from the last report.
    void report_state(bool connected);

    const std::string host_;
    const int port_;
    const std::string mount_;
    const std::string username_;
    const std::string password_;
    const int sample_rate_;
    const int bitrate_;
    const std::string stream_name_;
    const std::string stream_description_;
    const std::string stream_genre_;
    const std::string stream_url_;
    const IcecastLogCallback log_callback_;
    IcecastStreamerOptions options_;
    util::Clock& clock_;
    bool debug_ = false;
    std::optional<std::string> ffmpeg_path_;

    PcmBlockQueue queue_{kQueueCapacity};
    std::atomic<bool> running_{false};
    std::atomic<bool> connected_{false};
    // Id of the child believed to stream; 0 when none. Its pump clears it the
    // moment the child's pipes close or the connection fails.
    std::shared_ptr<std::atomic<std::uint64_t>> live_child_;
    std::atomic<bool> stop_in_progress_{false};
    std::atomic<bool> reported_connected_{false};

    std::mutex start_lock_;
    std::thread writer_;  // under start_lock_

    std::mutex run_mutex_;
    std::shared_ptr<Run> run_;  // under run_mutex_

    mutable std::mutex child_mutex_;
    // The connection outlives the child, whose pump sends on it.
    std::unique_ptr<SourceConnection> connection_;  // under child_mutex_
    std::unique_ptr<EncoderChild> child_;           // under child_mutex_
    std::uint64_t child_id_ = 0;                    // under child_mutex_
    std::uint64_t next_child_id_ = 1;               // under child_mutex_
};

// Mount with white space trimmed and a leading "/".
std::string normalize_icecast_mount(std::string_view mount);
// "source" for an empty name, else the name trimmed.
std::string normalize_icecast_username(std::string_view username);

}  // namespace nimbuswatch::distribution
