#pragma once
// EncoderChild: one ffmpeg that encodes the stream's PCM to MP3, and its
// supervision: batched writes to its standard input, write failures, the end.
//
// The child reads raw 16-bit mono PCM on its standard input and writes the
// MP3 stream to its standard output (pipe:1); it never learns the server, the
// user name or the password. It runs in its own process group, started from
// an argument list (util::Subprocess, no shell). Right after the start it gets
// a short silence, so that its first frames come out at once.
//
// add() gathers PCM into a batch and writes it once it holds
// kWriteBufferSize bytes, in pieces of at most kWriteChunk, each write bounded
// by the write time-out; exactly what the child has not taken stays, so
// nothing is sent twice and the 16-bit alignment holds. A write that times out
// is transient: the batch is cut to its newest kWriteBufferSize bytes (whole
// samples) and tried again after 0.1 s; the fifth in a row, or any other
// failure, is persistent and the child must be replaced.
//
// A pump thread per child reads its standard output and hands each piece of
// MP3 to `on_mp3` (an empty piece after 100 ms without output, so that the
// receiver can push a backlog), keeps the last 64 kB of its standard error
// for the "exited immediately" report, and calls `on_end` once both pipes have
// closed (the child has gone).
//
// Thread contract: the owner calls every member, one thread at a time (the
// streamer does so under its child mutex). `on_mp3` and `on_end` run on the
// pump thread only and must not call back into this object. The log callback
// is called on the owner's thread. The destructor kills a child that still
// runs, reaps it and joins the pump.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/subprocess.h"

namespace nimbuswatch::distribution {

struct EncoderOutput {
    std::function<void(std::span<const std::byte> mp3)> on_mp3;
    std::function<void()> on_end;
};

using EncoderLog = std::function<void(const std::string& message)>;

class EncoderChild {
  public:
    static constexpr std::size_t kWriteBufferSize = 8192;
    static constexpr std::size_t kWriteChunk = 4096;
    static constexpr int kMaxConsecutiveErrors = 5;

    enum class Outcome {
        ok,      // written (or kept after a transient failure)
        died,    // the child has exited
        failed,  // a write failed for good (logged)
    };

    // Starts argv (argv[0] a path). Throws util::SubprocessError when the
    // program cannot be started.
    EncoderChild(const std::vector<std::string>& argv, EncoderOutput output, EncoderLog log,
                 std::chrono::milliseconds write_timeout, bool debug);
    ~EncoderChild();
    EncoderChild(const EncoderChild&) = delete;
    EncoderChild& operator=(const EncoderChild&) = delete;

    pid_t pid() const { return pid_; }
    // The child has ended (and been reaped).
    bool exited();

    // Appends PCM to the batch and writes it when full.
    Outcome add(std::span<const std::byte> pcm, std::stop_token stop);
    // Writes whatever the batch holds.
    Outcome flush(std::stop_token stop);

    // Closes its input, asks it to end (SIGTERM), waits up to 3 s, then kills
    // it and waits up to 2 s; logs each step.
    void stop();
    // Ends it without a word (SIGKILL when it still runs).
    void discard();
    // Its standard error once it has ended (waits at most `timeout` for the
    // pump to read the rest), invalid UTF-8 dropped.
    std::string error_output(std::chrono::milliseconds timeout);

  private:
    void pump(std::stop_token stop, util::UniqueFd out, util::UniqueFd err);

    util::Subprocess process_;
    const pid_t pid_;
    EncoderOutput output_;
    const EncoderLog log_;
    const std::chrono::milliseconds write_timeout_;
    const bool debug_;

    std::vector<std::byte> batch_;
    bool mid_sample_ = false;  // an odd number of bytes written so far
    int consecutive_errors_ = 0;

    std::mutex output_mutex_;
    std::condition_variable output_cv_;
    bool output_done_ = false;  // under output_mutex_
    std::string stderr_text_;   // under output_mutex_
    std::jthread pump_;
};

// ffmpeg's arguments: PCM (s16le, mono, `sample_rate`) on pipe:0, MP3 at
// `bitrate` kbit/s on pipe:1, each packet written at once.
std::vector<std::string> encoder_command(const std::string& ffmpeg, int sample_rate, int bitrate);
// A candidate as written in a search list, resolved to a path to start.
std::optional<std::string> resolve_program(const std::string& candidate);
// Runs `program -version`: true when it exits 0 within 5 s.
bool probe_encoder(const std::string& program);
// Drops the oldest bytes of a write backlog until it holds at most
// max_bytes (or max_bytes + 1 when it starts mid-sample), in whole samples:
// the stream's 16-bit alignment is kept.
void trim_pcm_backlog(std::vector<std::byte>& backlog, std::size_t max_bytes, bool mid_sample);
// UTF-8 text with invalid bytes dropped.
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace nimbuswatch::distribution
