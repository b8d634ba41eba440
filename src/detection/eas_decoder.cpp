#include "detection/eas_decoder.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/paths.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace nimbuswatch::detection {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kProgramName = "samedec";
constexpr const char* kReleasesPage = "https://github.com/cbs228/sameold/releases";
// Room for about 6 s of audio at 22050 Hz (2.7 s at 48 kHz): a healthy child
// held up for a moment does not make a write wait, and a hung one is noticed
// within seconds.
constexpr std::size_t kStdinPipeBytes = 256 * 1024;
// A child that ends sooner than this after its start could not run at all.
constexpr seconds kQuickDeath{5};
constexpr milliseconds kFirstRestartDelay{1000};
constexpr milliseconds kMaxRestartDelay{60000};

bool debug_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("NIMBUSWATCH_DEBUG");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return enabled;
}

// The decoded lines, appended by the reader threads and drained by process().
class LineQueue {
  public:
    void push(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::optional<std::string> pop() {
        std::lock_guard lock(mutex_);
        if (lines_.empty()) {
            return std::nullopt;
        }
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

  private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Shared by one child's two readers and the decoder: cleared when that child
// is restarted or stopped.
struct ReaderControl {
    std::atomic<bool> running{true};
    // Set when the standard-output reader has ended (end of file, failure).
    std::mutex mutex;
    std::condition_variable cv;
    bool output_done = false;
    bool diagnostics_done = false;
    // The child's last non-empty standard-error line.
    std::string last_diagnostic;
};

enum class Stream { output, diagnostics };

// Body of a reader thread. It owns its child's pipe, so it reads that child
// only, and ends at end of file, on a read failure, or once its child has
// been forgotten.
void read_child_stream(util::LineReader reader, Stream stream, std::shared_ptr<LineQueue> queue,
                       std::shared_ptr<ReaderControl> control, bool debug) {
    struct MarkDone {
        Stream stream;
        ReaderControl& control;
        ~MarkDone() {
            std::lock_guard lock(control.mutex);
            (stream == Stream::output ? control.output_done : control.diagnostics_done) = true;
            control.cv.notify_all();
        }
    } mark_done{stream, *control};
    try {
        while (control->running.load()) {
            const auto bytes = reader.read_line();
            if (!bytes) {
                return;
            }
            const std::string text = util::trim(util::drop_invalid_utf8(*bytes));
            if (text.empty()) {
                continue;
            }
            if (stream == Stream::output) {
                queue->push(text);
                continue;
            }
            {
                std::lock_guard lock(control->mutex);
                control->last_diagnostic = text;
            }
            if (debug) {
                const std::string lower = util::to_lower(text);
                if (lower.find("decoded burst") != std::string::npos ||
                    lower.find("message:") != std::string::npos) {
                    util::print_line("[samedec] " + text);
                }
            }
        }
    } catch (...) {
        // A read failure ends the reader; the next write notices the child.
    }
}

fs::path locate_samedec(const fs::path& program_dir) {
    const fs::path in_program_dir = program_dir / kProgramName;
    if (util::is_executable_file(in_program_dir)) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(in_program_dir, ec);
        return ec ? in_program_dir : absolute;
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec && util::is_executable_file(cwd / kProgramName)) {
        // Relative to the working directory, with a "/" so that starting it
        // can never turn into a search-path look-up.
        return fs::path(".") / kProgramName;
    }
    if (auto on_path = util::find_in_path(kProgramName)) {
        return *on_path;
    }
    throw SamedecNotFound(fmt::format(
        "samedec executable not found. Please download from {} and place in the program "
        "directory. Looked for {}, {} and samedec on the search path (PATH)",
        kReleasesPage, in_program_dir.string(),
        ec ? std::string("./samedec") : (cwd / kProgramName).string()));
}

bool all_in(std::string_view text, bool (*pred)(char)) {
    for (char c : text) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_location_char(char c) {
    return is_digit(c) || c == '-';
}
bool is_issuer_char(char c) {
    return is_upper(c) || is_digit(c) || c == '/' || c == '-';
}

int to_int(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// The groups of "ZCZC-ORG-EEE-PSSCCC...+TTTT-JJJHHMM-LLLLLLLL-", matched from
// the first character; whatever follows the match is ignored.
struct HeaderFields {
    std::string_view originator;
    std::string_view event_code;
    std::string_view locations;
    std::string_view valid_time;
    std::string_view issue_time;
    std::string_view issuer;
};

std::optional<HeaderFields> match_header(std::string_view s) {
    std::size_t pos = 0;
    const auto literal = [&](std::string_view text) {
        if (s.substr(pos, text.size()) != text) {
            return false;
        }
        pos += text.size();
        return true;
    };
    const auto fixed = [&](std::size_t count, bool (*pred)(char), std::string_view& out) {
        if (pos + count > s.size() || !all_in(s.substr(pos, count), pred)) {
            return false;
        }
        out = s.substr(pos, count);
        pos += count;
        return true;
    };
    // One or more, as many as possible. No shorter run could be followed by
    // what comes next, so this is where a backtracking match ends too.
    const auto run = [&](bool (*pred)(char), std::string_view& out) {
        const std::size_t start = pos;
        while (pos < s.size() && pred(s[pos])) {
            ++pos;
        }
        out = s.substr(start, pos - start);
        return pos > start;
    };
    HeaderFields f;
    if (literal("ZCZC-") && fixed(3, is_upper, f.originator) && literal("-") &&
        fixed(3, is_upper, f.event_code) && literal("-") && run(is_location_char, f.locations) &&
        literal("+") && fixed(4, is_digit, f.valid_time) && literal("-") &&
        fixed(7, is_digit, f.issue_time) && literal("-") && run(is_issuer_char, f.issuer)) {
        return f;
    }
    return std::nullopt;
}

void fill_valid_time(std::string_view code, EASHeader& header) {
    const int hours = to_int(code.substr(0, 2));
    const int minutes = to_int(code.substr(2, 2));
    header.duration_minutes = hours * 60 + minutes;
    if (hours == 0) {
        header.duration = fmt::format("{} minutes", minutes);
    } else if (minutes == 0) {
        header.duration = fmt::format("{} {}", hours, hours == 1 ? "hour" : "hours");
    } else {
        header.duration = fmt::format("{}h {}m", hours, minutes);
    }
}

void fill_issue_time(std::string_view code, util::TimePoint now, EASHeader& header) {
    const int day = to_int(code.substr(0, 3));
    const int hour = to_int(code.substr(3, 2));
    const int minute = to_int(code.substr(5, 2));
    if (hour > 23 || minute > 59) {
        header.timestamp = std::string(code);
        header.issue_datetime.reset();
        return;
    }
    const year this_year = year_month_day(floor<days>(now)).year();
    const auto on_day_of = [&](year y) {
        return sys_seconds(sys_days(y / January / 1) + days(day - 1)) + hours(hour) +
               minutes(minute);
    };
    sys_seconds issued = on_day_of(this_year);
    if (issued > now + days(30)) {
        issued = on_day_of(this_year - years(1));
    }
    header.issue_datetime = issued;
    header.timestamp = fmt::format("Day {}, {:02d}:{:02d} UTC", day, hour, minute);
}

}  // namespace

std::optional<EASHeader> parse_eas_header(const std::string& line, util::TimePoint now_utc) {
    const auto fields = match_header(line);
    if (!fields) {
        return std::nullopt;
    }
    EASHeader header;
    header.raw = util::trim(line);
    header.originator = std::string(fields->originator);
    header.event_code = std::string(fields->event_code);
    header.locations = util::split(fields->locations, '-');
    fill_valid_time(fields->valid_time, header);
    fill_issue_time(fields->issue_time, now_utc, header);
    header.issuer = std::string(fields->issuer);
    header.is_expired = header.issue_datetime.has_value() && header.duration_minutes > 0 &&
                        now_utc > *header.issue_datetime + minutes(header.duration_minutes);
    return header;
}

std::int16_t float_to_pcm16_wrapping(float sample) {
    // Exact: a float times 32767 needs at most 39 significant bits.
    const double product = std::trunc(static_cast<double>(sample) * 32767.0);
    if (!std::isfinite(product)) {
        return 0;
    }
    const auto wrapped = static_cast<std::int64_t>(std::fmod(product, 65536.0));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(wrapped & 0xFFFF));
}

// Owns the current child and the handles its readers share. process(),
// reset() and the header state belong to the audio thread; the child handle
// is guarded by child_mutex so that stop() may come from another thread.
struct EASDecoder::Impl {
    int sample_rate = 22050;
    EasEventCallback callback;
    fs::path samedec_path;
    util::Clock* clock = nullptr;
    milliseconds write_timeout{500};
    bool debug = false;
    std::function<void(const std::string&)> on_failure;

    // Restart pacing (audio thread, under child_mutex).
    util::TimePoint started_at{};
    milliseconds restart_delay{0};
    std::optional<util::TimePoint> paused_until;
    bool failure_reported = false;

    std::optional<std::string> last_header;
    int header_count = 0;
    std::shared_ptr<LineQueue> output_queue = std::make_shared<LineQueue>();

    std::mutex child_mutex;
    std::optional<util::Subprocess> _process;
    std::shared_ptr<ReaderControl> readers;
    std::vector<std::int16_t> pcm;
    std::vector<std::byte> swapped;

    void _start_process();
    // How _end_child ends the child: kill (a child that failed or hung; at
    // once), terminate (standard input closed, SIGTERM, up to `timeout`, then
    // SIGKILL), or drain (standard input closed, up to `timeout` for the
    // child to exit by itself and for its last output to reach the reader,
    // then SIGKILL).
    enum class EndChild { kill, terminate, drain };
    // Ends the current child, if any, and forgets it and its readers. True
    // when it ended in the way asked for (in time).
    bool _end_child(EndChild how, milliseconds timeout = milliseconds(0));
    void _stop_readers();
    void _restart(const std::string& reason);
    void _child_ended_at_once(const std::string& reason);
    void _feed(std::span<const std::int16_t> samples);
    void _drain();
    void _handle_header(const std::string& line);
    void _handle_eom();
    void finish(milliseconds timeout);
    void stop();
};

void EASDecoder::Impl::_start_process() {
    if (_process) {
        return;
    }
    if (paused_until) {
        if (clock->now() < *paused_until) {
            return;
        }
        paused_until.reset();
    }
    try {
        util::SubprocessOptions options;
        options.stdin_pipe_size = kStdinPipeBytes;
        util::Subprocess child = util::Subprocess::spawn(
            {samedec_path.string(), "-r", std::to_string(sample_rate), "-v", "--file", "-"},
            options);
        auto control = std::make_shared<ReaderControl>();
        util::LineReader out(child.take_stdout());
        util::LineReader err(child.take_stderr());
        _process.emplace(std::move(child));
        readers = control;
        started_at = clock->now();
        std::thread(read_child_stream, std::move(out), Stream::output, output_queue, control, debug)
            .detach();
        std::thread(read_child_stream, std::move(err), Stream::diagnostics, output_queue, control,
                    debug)
            .detach();
    } catch (const std::exception& e) {
        _end_child(EndChild::kill);
        if (debug) {
            util::print_line(fmt::format("Failed to start samedec: {}", e.what()));
        }
    }
}

void EASDecoder::Impl::_stop_readers() {
    if (readers) {
        readers->running.store(false);
        readers.reset();
    }
}

bool EASDecoder::Impl::_end_child(EndChild how, milliseconds timeout) {
    if (how != EndChild::drain) {
        _stop_readers();
    }
    bool ended = true;
    if (_process) {
        if (how != EndChild::kill) {
            _process->close_stdin();
        }
        if (how == EndChild::terminate) {
            ended = _process->terminate() && _process->wait_for(timeout).has_value();
        } else if (how == EndChild::drain) {
            const auto deadline = steady_clock::now() + timeout;
            ended = _process->wait_for(timeout).has_value();
            if (readers) {
                // The child has flushed and exited: its last lines are on
                // their way through the pipe to the reader.
                std::unique_lock done_lock(readers->mutex);
                readers->cv.wait_until(done_lock, deadline, [&] { return readers->output_done; });
            }
        }
        if (how == EndChild::kill || !ended) {
            _process->kill();
        }
        _process.reset();  // reaps the child, in the background if need be
    }
    _stop_readers();
    return ended;
}

void EASDecoder::Impl::_restart(const std::string& reason) {
    if (clock->now() - started_at < kQuickDeath) {
        _child_ended_at_once(reason);
        return;
    }
    restart_delay = milliseconds(0);
    failure_reported = false;
    util::print_line(fmt::format("[EAS Decoder] Pipe error: {}, restarting...", reason));
    _end_child(EndChild::kill);
    _start_process();
}

// The child could not run: it is started again only after a growing delay,
// and the reason is told once.
void EASDecoder::Impl::_child_ended_at_once(const std::string& reason) {
    restart_delay = restart_delay.count() == 0 ? kFirstRestartDelay
                                               : std::min(restart_delay * 2, kMaxRestartDelay);
    paused_until = clock->now() + restart_delay;
    if (failure_reported) {
        _end_child(EndChild::kill);
        return;
    }
    failure_reported = true;
    // Its exit status and its last words, once its standard error is read.
    std::string status;
    if (const auto exit = _process->wait_for(milliseconds(500))) {
        status = exit->exited() ? fmt::format("exit status {}", exit->exit_code)
                                : fmt::format("signal {}", exit->signal);
    } else {
        status = reason;
    }
    std::string diagnostic;
    if (readers) {
        std::unique_lock lock(readers->mutex);
        readers->cv.wait_for(lock, milliseconds(500), [&] { return readers->diagnostics_done; });
        diagnostic = readers->last_diagnostic;
    }
    _end_child(EndChild::kill);
    const std::string message = fmt::format(
        "samedec ended right after it started ({}){}. SAME alerts are not decoded while it "
        "cannot run; it is started again after {} s, then less often (up to every {} s)",
        status, diagnostic.empty() ? "" : ": " + diagnostic,
        duration_cast<seconds>(restart_delay).count(),
        duration_cast<seconds>(kMaxRestartDelay).count());
    if (on_failure) {
        on_failure(message);
    } else {
        util::print_line("[EAS Decoder] " + message);
    }
}

void EASDecoder::Impl::_feed(std::span<const std::int16_t> samples) {
    {
        std::lock_guard lock(child_mutex);
        if (!_process) {
            _start_process();
            if (!_process) {
                return;
            }
        }
        if (!samples.empty()) {
            std::span<const std::byte> bytes = std::as_bytes(samples);
            if constexpr (std::endian::native == std::endian::big) {
                swapped.resize(bytes.size());
                for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                    swapped[i] = bytes[i + 1];
                    swapped[i + 1] = bytes[i];
                }
                bytes = swapped;
            }
            const util::WriteResult result = _process->write_all(bytes, write_timeout);
            if (!result.ok()) {
                _restart(result.status == util::WriteResult::Status::timed_out
                             ? "samedec stopped reading (write timed out)"
                             : result.message());
            } else if (restart_delay.count() != 0 && clock->now() - started_at >= kQuickDeath) {
                // This child runs: a later failure starts afresh.
                restart_delay = milliseconds(0);
                failure_reported = false;
            }
        }
    }
    _drain();
}

void EASDecoder::Impl::_drain() {
    while (auto line = output_queue->pop()) {
        if (line->starts_with(HEADER_START)) {
            _handle_header(*line);
        } else if (*line == EOM_MARKER) {
            _handle_eom();
        }
    }
}

void EASDecoder::Impl::_handle_header(const std::string& line) {
    auto header = parse_eas_header(line, clock->now());
    if (!header) {
        return;
    }
    if (!last_header || header->raw != *last_header) {
        last_header = header->raw;
        header_count = 1;
        header->is_first = true;
    } else {
        ++header_count;
        header->is_first = false;
    }
    header->burst_num = header_count;
    if (callback) {
        callback("header", EasEventData(std::move(*header)));
    }
}

void EASDecoder::Impl::_handle_eom() {
    if (callback) {
        callback("eom", EasEventData(EndOfMessage{}));
    }
    last_header.reset();
    header_count = 0;
}

void EASDecoder::Impl::finish(milliseconds timeout) {
    {
        std::lock_guard lock(child_mutex);
        if (_process && !_end_child(EndChild::drain, timeout)) {
            util::print_line("[EAS Decoder] samedec did not finish its input in time; stopping it");
        }
    }
    _drain();
}

void EASDecoder::Impl::stop() {
    std::lock_guard lock(child_mutex);
    _end_child(EndChild::terminate, seconds(2));
}

EASDecoder::EASDecoder(int sample_rate, EasEventCallback callback, EASDecoderOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->sample_rate = sample_rate;
    impl_->callback = std::move(callback);
    impl_->clock = options.clock != nullptr ? options.clock : &util::SystemClock::instance();
    impl_->write_timeout = options.write_timeout;
    impl_->debug = debug_enabled();
    impl_->on_failure = std::move(options.on_failure);
    impl_->samedec_path = options.samedec_path
                              ? *options.samedec_path
                              : locate_samedec(options.program_dir.value_or(util::program_dir()));
    std::lock_guard lock(impl_->child_mutex);
    impl_->_start_process();
}

EASDecoder::~EASDecoder() {
    stop();
}

void EASDecoder::process(std::span<const float> block) {
    impl_->pcm.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
        impl_->pcm[i] = float_to_pcm16_wrapping(block[i]);
    }
    impl_->_feed(impl_->pcm);
}

void EASDecoder::process(std::span<const std::int16_t> block) {
    impl_->_feed(block);
}

void EASDecoder::reset() {
    impl_->last_header.reset();
    impl_->header_count = 0;
}

void EASDecoder::finish(std::chrono::milliseconds timeout) {
    impl_->finish(timeout);
}

void EASDecoder::stop() {
    impl_->stop();
}

std::chrono::milliseconds EASDecoder::restart_delay() const {
    std::lock_guard lock(impl_->child_mutex);
    return impl_->restart_delay;
}

int EASDecoder::sample_rate() const {
    return impl_->sample_rate;
}

const std::filesystem::path& EASDecoder::samedec_path() const {
    return impl_->samedec_path;
}

const std::optional<std::string>& EASDecoder::last_header() const {
    return impl_->last_header;
}

int EASDecoder::header_count() const {
    return impl_->header_count;
}

}  // namespace nimbuswatch::detection
