#pragma once
// EASDecoder: the bridge to the samedec child process.
//
// Feeds every audio block to samedec as 16-bit PCM, reads the lines it
// prints and turns them into "header" / "eom" events, delivered on the thread
// that calls process(). Owns the child and its two reader threads.
//
// A child that ends while it runs is replaced at once ("Pipe error"). One
// that ends within a few seconds of its start (it cannot run: a rate it does
// not take, a broken install) is started again only after a delay that
// doubles from 1 s to 60 s, on the decoder's clock; the audio meanwhile is
// dropped, and the failure is reported once (on_failure) until a child runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "detection/eas_header.h"
#include "util/clock.h"

namespace nimbuswatch::detection {

// samedec was found nowhere; what() is the user-facing not-found message.
class SamedecNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct EASDecoderOptions {
    // Time source for expiry and the issue-time year (default: system clock).
    util::Clock* clock = nullptr;
    // Use this program instead of searching for samedec.
    std::optional<std::filesystem::path> samedec_path;
    // Where the search looks first (default: the program's data directory).
    std::optional<std::filesystem::path> program_dir;
    // How long a write to the child may wait before the child counts as hung.
    std::chrono::milliseconds write_timeout{500};
    // Told once (on the audio thread) when samedec keeps ending right after
    // it starts, with the reason and its last diagnostic line; none: the
    // message is printed to standard output.
    std::function<void(const std::string& message)> on_failure;
};

class EASDecoder {
  public:
    static constexpr const char* HEADER_START = "ZCZC";
    static constexpr const char* EOM_MARKER = "NNNN";

    // Locates samedec (throws SamedecNotFound) and starts the child.
    explicit EASDecoder(int sample_rate = 22050, EasEventCallback callback = {},
                        EASDecoderOptions options = {});
    ~EASDecoder();  // stop()

    EASDecoder(const EASDecoder&) = delete;
    EASDecoder& operator=(const EASDecoder&) = delete;

    // Audio thread. Writes the block to the child, then delivers the events
    // of every line decoded so far. Float samples are scaled by 32767 and
    // truncated with wrap-around; 16-bit samples are sent as they are.
    void process(std::span<const float> block);
    void process(std::span<const std::int16_t> block);

    void reset();  // forget the burst count; the child is not touched
    void stop();   // end the child (terminate, wait up to 2 s, then kill)
    // End of a finite input: closes the child's standard input so that it
    // decodes what it still holds and exits, waits (at most `timeout`) for it
    // and for the last of its output, and delivers those events on this
    // thread. The child is gone afterwards; a later process() starts a new one.
    void finish(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The wait before the next start after children that ended right after
    // starting (0: none, a new child starts when needed).
    std::chrono::milliseconds restart_delay() const;

    int sample_rate() const;
    const std::filesystem::path& samedec_path() const;
    const std::optional<std::string>& last_header() const;
    int header_count() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Helpers exposed for tests and for the alert handling.

// Parses a header line (no burst counting: is_first/burst_num keep their
// defaults). std::nullopt when the line does not match the header pattern.
std::optional<EASHeader> parse_eas_header(const std::string& line, util::TimePoint now_utc);

// Float sample to 16-bit: x * 32767 truncated toward zero, wrapping modulo 65536.
std::int16_t float_to_pcm16_wrapping(float sample);

}  // namespace nimbuswatch::detection
