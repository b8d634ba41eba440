#include "distribution/recording_uploader.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <system_error>

#include "util/text.h"

namespace nimbuswatch::distribution {

namespace {

net::UploadProtocol protocol_of(const std::string& protocol) {
    if (protocol == "sftp") {
        return net::UploadProtocol::sftp;
    }
    return protocol == "ftps" ? net::UploadProtocol::ftps : net::UploadProtocol::ftp;
}

std::string clock_text(util::TimePoint t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

std::string age_text(std::chrono::seconds age) {
    const auto s = age.count();
    if (s % 86400 == 0) {
        return fmt::format("{} day{}", s / 86400, s == 86400 ? "" : "s");
    }
    if (s % 3600 == 0) {
        return fmt::format("{} hour{}", s / 3600, s == 3600 ? "" : "s");
    }
    return fmt::format("{} s", s);
}

// Failures that say nothing about the server: the other files may still go.
bool file_only(net::UploadFailure failure) {
    return failure == net::UploadFailure::local_file ||
           failure == net::UploadFailure::size_mismatch;
}

}  // namespace

// Everything the worker uses. Shared with the worker thread, so that a worker
// that has to be left behind at stop never touches freed memory.
struct RecordingUploader::State {
    std::string mode;
    std::string protocol;
    std::string host;
    int port = 22;
    std::string username;
    std::string password;
    std::string remote_path;
    UploadLogger logger;
    RecordingUploaderOptions options;
    util::Clock* clock = nullptr;
    std::unique_ptr<UploadQueue> queue;
    std::string load_problem;

    std::mutex mutex;
    std::condition_variable changed;
    std::stop_source wake;
    bool stopping = false;
    bool worker_done = false;
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};

    std::mutex callback_mutex;
    std::function<void(const std::string&)> error_callback;
    std::function<void(const std::string&)> waiting_callback;

    // Worker thread only.
    std::unique_ptr<net::UploadConnection> _client;
    std::string waiting_text;
    // Files whose failure this run has reported (later ones are only logged).
    std::set<std::uint64_t> reported;

    const char* label() const {
        return protocol == "sftp" ? "SFTP" : protocol == "ftps" ? "FTPS" : "FTP";
    }

    void log(UploadLogLevel level, const std::string& message) {
        if (logger) {
            logger(level, message);
        } else if (level == UploadLogLevel::error) {
            std::fprintf(stderr, "%s\n", message.c_str());
        }
    }

    // Logs at error level, then hands the message to the error callback.
    void report(const std::string& message) {
        log(UploadLogLevel::error, message);
        std::lock_guard lock(callback_mutex);
        if (error_callback) {
            error_callback(message);
        }
    }

    void report_save(const std::string& problem) {
        if (!problem.empty()) {
            report(problem + " (uploads go on, but a restart would not know of them)");
        }
    }

    // The "N uploads waiting" text while any file has failed, else "".
    void update_waiting() {
        std::string text;
        if (queue->retrying() > 0) {
            const auto items = queue->items();
            std::string last_error;
            for (const auto& item : items) {
                if (item.attempts > 0) {
                    last_error = item.last_error;
                }
            }
            const auto next = queue->next_due();
            text = fmt::format("{} upload{} waiting", items.size(), items.size() == 1 ? "" : "s");
            if (next) {
                text +=
                    " (next attempt at " + clock_text(*next) + "; last error: " + last_error + ")";
            } else {
                text += " (last error: " + last_error + ")";
            }
        }
        if (text == waiting_text) {
            return;
        }
        waiting_text = text;
        std::lock_guard lock(callback_mutex);
        if (waiting_callback) {
            waiting_callback(text);
        }
    }

    void _upload_worker() {
        // A write to a socket the server (or our watchdog) closed must end
        // in an error, not in SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        if (!load_problem.empty()) {
            report(load_problem);
        }
        update_waiting();
        for (;;) {
            std::optional<QueuedUpload> item;
            std::stop_token wake_token;
            util::TimePoint wait_until;
            {
                std::lock_guard lock(mutex);
                if (cancel.load()) {
                    break;
                }
                const auto now = clock->now();
                item = queue->take_due(now);
                if (!item) {
                    if (stopping) {
                        break;
                    }
                    wake = std::stop_source();
                    wake_token = wake.get_token();
                    wait_until = queue->next_due().value_or(now + std::chrono::hours(1));
                }
            }
            if (!item) {
                clock->wait_until(wait_until, wake_token);
                continue;
            }
            try {
                _process(*item);
            } catch (const std::exception& e) {
                queue->release(item->id);
                report(std::string("Upload worker error: ") + e.what());
            }
            update_waiting();
        }
        const auto left = queue->items();
        if (!left.empty()) {
            std::string names;
            for (const auto& i : left) {
                names += (names.empty() ? "" : ", ") + i.path;
            }
            report(
                fmt::format("{} upload{} not done before stop, kept in the queue for the next "
                            "start: {}",
                            left.size(), left.size() == 1 ? "" : "s", names));
        }
        _close_connections();
        std::lock_guard lock(mutex);
        worker_done = true;
        changed.notify_all();
    }

    void _process(const QueuedUpload& item) {
        const std::filesystem::path path(item.path);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            report("File not found: " + item.path);
            report_save(queue->drop(item.id));
            return;
        }
        const std::string filename = path.filename().string();
        const net::UploadResult result = _upload_file(path, filename);
        if (result.ok()) {
            report_save(queue->done(item.id));
            if (item.delete_after) {
                if (std::filesystem::remove(path, ec) && !ec) {
                    log(UploadLogLevel::debug, "Deleted local file after upload: " + item.path);
                } else {
                    report("Failed to delete local file: " + item.path + ": " +
                           (ec ? ec.message() : std::string("file is gone")));
                }
            }
            return;
        }
        if (result.failure == net::UploadFailure::cancelled) {
            queue->release(item.id);
            return;
        }
        const std::string message = std::string(label()) + " upload error: " + result.error;
        std::string save_problem;
        const auto outcome =
            queue->failed(item.id, message, !file_only(result.failure), clock->now(), save_problem);
        if (outcome == UploadQueue::Outcome::given_up) {
            report(fmt::format("Upload given up after {}: {} is kept locally (last error: {})",
                               age_text(options.retry.max_age), item.path, message));
        } else {
            const auto after = queue->find(item.id);
            const std::string next =
                after ? " next attempt at " + clock_text(after->next_attempt) : std::string();
            if (reported.insert(item.id).second) {
                report(message);
                log(UploadLogLevel::info, filename + " stays in the upload queue;" + next);
            } else {
                log(UploadLogLevel::warning, fmt::format("{} ({}, attempt {};{})", message,
                                                         filename, item.attempts + 1, next));
            }
        }
        report_save(save_problem);
    }

    net::UploadTarget target() const {
        net::UploadTarget t;
        t.protocol = protocol_of(protocol);
        t.host = host;
        t.port = port;
        t.username = username;
        t.password = password;
        t.key_file = options.key_file;
        t.key_passphrase = options.key_passphrase;
        t.ca_file = options.ca_file;
        return t;
    }

    net::UploadResult _upload_file(const std::filesystem::path& path, const std::string& filename) {
        if (!_client) {
            log(UploadLogLevel::info,
                fmt::format("Connecting to {} server {}:{}...", label(), host, port));
            const auto known_hosts = options.known_hosts_file.empty()
                                         ? net::default_known_hosts_file()
                                         : options.known_hosts_file;
            _client = net::make_upload_connection(
                target(), known_hosts, options.timeouts,
                [this](const std::string& line) { log(UploadLogLevel::info, line); }, &cancel);
            const net::UploadResult opened =
                _client->open(remote_path, [this](const std::string& d) {
                    log(UploadLogLevel::debug, "Created remote directory: " + d);
                });
            if (!opened.ok()) {
                _client.reset();
                return opened;
            }
        }
        log(UploadLogLevel::info, fmt::format("Uploading {} via {}...", filename, label()));
        const net::UploadResult sent = _client->upload(path, remote_path, filename);
        if (!sent.ok()) {
            _client.reset();  // closed and forgotten; the next upload connects afresh
            return sent;
        }
        log(UploadLogLevel::info, "Upload complete: " + remote_path + filename);
        return sent;
    }

    void _close_connections() { _client.reset(); }
};

std::string RecordingUploader::normalise_remote_path(const std::string& path) {
    std::string out = path;
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    if (out.empty() || out.front() != '/') {
        out.insert(out.begin(), '/');
    }
    if (out != "/") {
        out += '/';
    }
    return out;
}

RecordingUploader::RecordingUploader(std::string mode, std::string protocol, std::string host,
                                     int port, std::string username, std::string password,
                                     std::string remote_path, std::string local_base_path,
                                     UploadLogger logger, RecordingUploaderOptions options)
    : mode_(util::to_lower(util::trim(mode))),
      protocol_(util::to_lower(util::trim(protocol))),
      remote_path_(normalise_remote_path(remote_path)),
      local_base_path_(std::move(local_base_path)),
      state_(std::make_shared<State>()) {
    if (mode_ != "local" && mode_ != "remote" && mode_ != "both") {
        throw std::invalid_argument("unknown upload mode '" + mode_ +
                                    "' (use local, remote or both)");
    }
    if (protocol_ != "sftp" && protocol_ != "ftp" && protocol_ != "ftps") {
        throw std::invalid_argument("unknown upload protocol '" + protocol_ +
                                    "' (use sftp, ftp or ftps); nothing will be uploaded");
    }
    State& s = *state_;
    s.mode = mode_;
    s.protocol = protocol_;
    s.host = std::move(host);
    s.port = port;
    s.username = std::move(username);
    s.password = std::move(password);
    s.remote_path = remote_path_;
    s.logger = std::move(logger);
    s.options = std::move(options);
    s.clock = s.options.clock != nullptr ? s.options.clock : &util::SystemClock::instance();
    const bool journal = mode_ != "local" && !local_base_path_.empty();
    s.queue = std::make_unique<UploadQueue>(
        journal ? UploadQueue::journal_file(local_base_path_) : std::filesystem::path(),
        s.options.retry);
    s.load_problem = s.queue->load();
}

RecordingUploader::~RecordingUploader() {
    stop();
}

void RecordingUploader::set_error_callback(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(state_->callback_mutex);
    state_->error_callback = std::move(callback);
}

void RecordingUploader::set_waiting_callback(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(state_->callback_mutex);
    state_->waiting_callback = std::move(callback);
}

bool RecordingUploader::running() const {
    return state_->running.load();
}

bool RecordingUploader::is_queued(const std::filesystem::path& local_path) const {
    return state_->queue->contains(local_path);
}

std::size_t RecordingUploader::waiting() const {
    return state_->queue->size();
}

void RecordingUploader::start() {
    if (mode_ == "local" || upload_thread_.joinable()) {
        return;
    }
    state_->running = true;
    upload_thread_ = std::thread([state = state_] { state->_upload_worker(); });
    state_->log(
        UploadLogLevel::info,
        fmt::format("Recording uploader started (mode: {}, protocol: {})", mode_, protocol_));
}

void RecordingUploader::queue_upload(const std::string& local_path, bool delete_after) {
    if (mode_ == "local") {
        return;
    }
    State& s = *state_;
    s.report_save(s.queue->push(local_path, delete_after, s.clock->now()));
    std::lock_guard lock(s.mutex);
    s.wake.request_stop();
}

void RecordingUploader::stop() {
    State& s = *state_;
    s.running = false;
    if (!upload_thread_.joinable()) {
        return;
    }
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.wake.request_stop();
    if (!s.changed.wait_for(lock, s.options.stop_wait, [&] { return s.worker_done; })) {
        // Still busy: cancel the transfer under way (its watchdog sees the
        // flag) and take no further item.
        s.cancel = true;
        s.wake.request_stop();
        s.changed.wait_for(lock, s.options.cancel_wait, [&] { return s.worker_done; });
    }
    const bool done = s.worker_done;
    lock.unlock();
    if (done) {
        upload_thread_.join();
    } else {
        s.log(UploadLogLevel::error, "Upload worker did not end after cancelling; leaving it");
        upload_thread_.detach();  // it owns a share of the state and ends on its own
        std::lock_guard callback_lock(s.callback_mutex);
        s.error_callback = nullptr;
        s.waiting_callback = nullptr;
    }
}

}  // namespace nimbuswatch::distribution
