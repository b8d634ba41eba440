#include "distribution/source_connection.h"

#include <shout/shout.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nimbuswatch::distribution {

namespace {

constexpr auto kOpenPoll = std::chrono::milliseconds(10);
constexpr const char* kAgent = "Nimbuswatch";

// libshout 2.4.6's shout_free() frees nothing once the connection is closed
// (and, with one open, not the connection): a freed handle always leaks.
// Closed handles are kept here and reused instead, so their memory stays
// bounded by the connections open at one time. Never destroyed.
class ShoutPool {
  public:
    ::shout* take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                ::shout* s = idle_.back();
                idle_.pop_back();
                return s;
            }
        }
        static std::once_flag once;
        std::call_once(once, [] { shout_init(); });
        return shout_new();
    }
    // `s` must be closed. An idle handle keeps no password.
    void give(::shout* s) {
        (void)shout_set_password(s, "");
        std::lock_guard lock(mutex_);
        idle_.push_back(s);
    }

  private:
    std::mutex mutex_;
    std::vector<::shout*> idle_;
};

ShoutPool& shout_pool() {
    static auto* pool = new ShoutPool;
    return *pool;
}

// Holds SIGPIPE back on this thread while libshout writes to its socket and
// consumes one that the write raised, whatever the process-wide setting is.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

bool segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

SourceConnection::SourceConnection(SourceSettings settings, std::chrono::milliseconds stall_timeout)
    : settings_(std::move(settings)), stall_timeout_(stall_timeout) {}

SourceConnection::~SourceConnection() {
    close();
}

std::optional<std::string> SourceConnection::open(std::chrono::milliseconds timeout,
                                                  std::stop_token stop,
                                                  const std::function<bool()>& abandon) {
    close();
    shout_ = shout_pool().take();
    if (shout_ == nullptr) {
        return std::string("libshout could not be set up (out of memory)");
    }
    // Each setting that libshout refuses is named: a value with a line break
    // cannot stand in a request header.
    const auto set = [&](const char* what, int rc) -> std::optional<std::string> {
        if (rc == SHOUTERR_SUCCESS) {
            return std::nullopt;
        }
        return fmt::format("the stream's {} is refused by libshout ({})", what,
                           shout_get_error(shout_));
    };
    std::optional<std::string> problem;
    const auto try_set = [&](const char* what, int rc) {
        if (!problem) {
            problem = set(what, rc);
        }
    };
    try_set("host", shout_set_host(shout_, settings_.host.c_str()));
    try_set("port", shout_set_port(shout_, static_cast<unsigned short>(settings_.port)));
    try_set("mount", shout_set_mount(shout_, settings_.mount.c_str()));
    try_set("user name", shout_set_user(shout_, settings_.username.c_str()));
    try_set("password", shout_set_password(shout_, settings_.password.c_str()));
    try_set("agent", shout_set_agent(shout_, kAgent));
    try_set("protocol", shout_set_protocol(shout_, SHOUT_PROTOCOL_HTTP));
    try_set("format",
            shout_set_content_format(shout_, SHOUT_FORMAT_MP3, SHOUT_USAGE_AUDIO, nullptr));
    // Plain HTTP, as the server is configured; no upgrade attempt first.
    try_set("TLS mode", shout_set_tls(shout_, SHOUT_TLS_DISABLED));
    try_set("blocking mode", shout_set_nonblocking(shout_, SHOUT_BLOCKING_NONE));
    try_set("name", shout_set_meta(shout_, SHOUT_META_NAME, settings_.name.c_str()));
    try_set("description",
            shout_set_meta(shout_, SHOUT_META_DESCRIPTION, settings_.description.c_str()));
    try_set("genre", shout_set_meta(shout_, SHOUT_META_GENRE, settings_.genre.c_str()));
    // Always set, also empty: a reused handle may hold another stream's.
    try_set("URL", shout_set_meta(shout_, SHOUT_META_URL, settings_.url.c_str()));
    try_set("bitrate", shout_set_audio_info(shout_, SHOUT_AI_BITRATE,
                                            std::to_string(settings_.bitrate).c_str()));
    try_set("sample rate", shout_set_audio_info(shout_, SHOUT_AI_SAMPLERATE,
                                                std::to_string(settings_.sample_rate).c_str()));
    try_set("channels", shout_set_audio_info(shout_, SHOUT_AI_CHANNELS,
                                             std::to_string(settings_.channels).c_str()));
    if (problem) {
        close();
        return problem;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::mutex m;
    std::condition_variable_any cv;
    SigpipeGuard guard;
    errno = 0;
    int rc = shout_open(shout_);
    int system_error = errno;
    for (;;) {
        if (rc == SHOUTERR_SUCCESS || rc == SHOUTERR_CONNECTED) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (rc != SHOUTERR_BUSY && rc != SHOUTERR_RETRY) {
            if (stop.stop_requested() || (abandon && abandon())) {
                close();
                return std::string(kStopped);
            }
            if (system_error == EINTR && now < deadline) {
                // A signal cut libshout's wait for the socket short, which
                // it takes for a failure: the same attempt starts over.
                (void)shout_close(shout_);
                errno = 0;
                rc = shout_open(shout_);
                system_error = errno;
                continue;
            }
            close();
            return source_error_text(rc, system_error);
        }
        if (now >= deadline) {
            close();
            return fmt::format("no answer from the server within {} s",
                               std::chrono::duration<double>(timeout).count());
        }
        {
            std::unique_lock lock(m);
            const auto step =
                std::min<std::chrono::steady_clock::duration>(kOpenPoll, deadline - now);
            cv.wait_for(lock, stop, step, [] { return false; });
        }
        if (stop.stop_requested() || (abandon && abandon())) {
            close();
            return std::string(kStopped);
        }
        errno = 0;
        rc = shout_get_connected(shout_);
        system_error = errno;
    }
    open_ = true;
    pending_.clear();
    handed_ = 0;
    best_taken_ = 0;
    last_progress_ = std::chrono::steady_clock::now();
    return std::nullopt;
}

bool SourceConnection::send(std::span<const std::byte> mp3) {
    if (!open_ || failed()) {
        return false;
    }
    pending_.insert(pending_.end(), mp3.begin(), mp3.end());
    return push();
}

bool SourceConnection::flush() {
    if (!open_ || failed()) {
        return false;
    }
    return push();
}

bool SourceConnection::push() {
    SigpipeGuard guard;
    if (shout_queuelen(shout_) > 0) {
        // libshout writes what waits in its own queue. Its result code is not
        // reliable here; a dead socket shows at the next piece or as a stall.
        [[maybe_unused]] const int rc = shout_send(shout_, nullptr, 0);
    }
    // libshout gets a piece only once its queue is empty: whatever it still
    // holds when the connection ends is lost with its memory (2.4.6 does not
    // free that queue), so it never holds more than one piece.
    std::size_t at = 0;
    while (at < pending_.size() && shout_queuelen(shout_) <= 0) {
        const std::size_t n = std::min(kPiece, pending_.size() - at);
        errno = 0;
        const int rc =
            shout_send(shout_, reinterpret_cast<const unsigned char*>(pending_.data() + at), n);
        const int system_error = errno;
        handed_ += n;
        at += n;
        if (rc != SHOUTERR_SUCCESS && rc != SHOUTERR_BUSY && rc != SHOUTERR_RETRY) {
            pending_.clear();
            fail(source_error_text(rc, system_error));
            return false;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return check_backlog();
}

bool SourceConnection::check_backlog() {
    const ssize_t queued = shout_queuelen(shout_);
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t in_libshout = queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
    const std::uint64_t backlog = in_libshout + pending_.size();
    // Bytes the socket took so far (at most a frame more while libshout's
    // parser holds a partial one): progress is a new best.
    const std::uint64_t taken = handed_ > in_libshout ? handed_ - in_libshout : 0;
    if (backlog == 0 || taken > best_taken_) {
        best_taken_ = std::max(best_taken_, taken);
        last_progress_ = now;
    }
    if (backlog > kMaxBacklog || (backlog > 0 && now - last_progress_ >= stall_timeout_)) {
        fail(fmt::format("the server stopped taking the stream: {} bytes waiting for {:.0f} s",
                         backlog, std::chrono::duration<double>(now - last_progress_).count()));
        return false;
    }
    return true;
}

void SourceConnection::close() {
    if (shout_ != nullptr) {
        SigpipeGuard guard;
        // Also a connection still being made.
        (void)shout_close(shout_);
        shout_pool().give(shout_);
        shout_ = nullptr;
    }
    open_ = false;
    pending_.clear();
}

void SourceConnection::fail(std::string reason) {
    {
        std::lock_guard lock(failure_mutex_);
        if (!failure_.empty()) {
            return;
        }
        failure_ = std::move(reason);
    }
    failed_.store(true, std::memory_order_release);
}

std::string SourceConnection::failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

std::string source_error_text(int shout_error, int system_error) {
    const std::string detail =
        system_error != 0 ? std::string(": ") + std::strerror(system_error) : std::string();
    switch (shout_error) {
        case SHOUTERR_NOLOGIN:
            return "authentication refused by the server";
        case SHOUTERR_NOCONNECT:
            return "cannot connect to the server" + detail;
        case SHOUTERR_SOCKET:
            return "connection to the server failed" + detail;
        case SHOUTERR_MALLOC:
            return "out of memory";
        case SHOUTERR_UNCONNECTED:
            return "not connected";
        default:
            return fmt::format("libshout error {}", shout_error);
    }
}

bool is_plain_mount(std::string_view mount) {
    if (mount.size() < 2 || mount.front() != '/') {
        return false;
    }
    std::size_t start = 1;
    while (start <= mount.size()) {
        const std::size_t end = std::min(mount.find('/', start), mount.size());
        const std::string_view segment = mount.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        for (const char c : segment) {
            if (!segment_char(c)) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

}  // namespace nimbuswatch::distribution
