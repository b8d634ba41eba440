#include "distribution/recording_uploader.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <algorithm>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "net/curl_global.h"
#include "util/text.h"

namespace nimbuswatch::distribution {

namespace {

struct Item {
    std::string local_path;
    bool delete_after = false;
    bool stop_marker = false;
};

bool sftp_available() {
    net::ensure_curl_initialized();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    for (const char* const* p = info->protocols; p != nullptr && *p != nullptr; ++p) {
        if (std::strcmp(*p, "sftp") == 0) {
            return true;
        }
    }
    return false;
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

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> upload_queue;
    // The item the worker holds (empty when none), under `mutex`.
    std::string in_flight;
    bool worker_done = false;
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};

    std::mutex callback_mutex;
    std::function<void(const std::string&)> error_callback;

    // Worker thread only.
    std::unique_ptr<net::UploadConnection> _sftp_client;
    std::unique_ptr<net::UploadConnection> _ftp_client;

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

    void _upload_worker() {
        for (;;) {
            std::optional<Item> item;
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::seconds(1),
                                 [&] { return !upload_queue.empty() || cancel.load(); });
                if (cancel.load()) {
                    break;
                }
                if (upload_queue.empty()) {
                    continue;
                }
                item = std::move(upload_queue.front());
                upload_queue.pop_front();
                in_flight = item->local_path;
            }
            if (item->stop_marker) {
                break;
            }
            try {
                const bool uploaded = _upload_file(item->local_path);
                if (uploaded && item->delete_after) {
                    std::error_code ec;
                    if (std::filesystem::remove(item->local_path, ec) && !ec) {
                        log(UploadLogLevel::debug,
                            "Deleted local file after upload: " + item->local_path);
                    } else {
                        report("Failed to delete local file: " + item->local_path + ": " +
                               (ec ? ec.message() : std::string("file is gone")));
                    }
                }
            } catch (const std::exception& e) {
                report(std::string("Upload worker error: ") + e.what());
            }
            std::lock_guard lock(mutex);
            in_flight.clear();
        }
        // Cancelled at stop: what was never started stays local.
        std::deque<Item> left;
        {
            std::lock_guard lock(mutex);
            left.swap(upload_queue);
        }
        for (const Item& item : left) {
            if (!item.stop_marker) {
                report("Upload not done before stop, file kept locally: " + item.local_path);
            }
        }
        _close_connections();
        std::lock_guard lock(mutex);
        worker_done = true;
        changed.notify_all();
    }

    bool _upload_file(const std::string& local_path) {
        const std::filesystem::path path(local_path);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            report("File not found: " + local_path);
            return false;
        }
        const std::string filename = path.filename().string();
        try {
            return protocol == "sftp" ? _upload_sftp(path, filename) : _upload_ftp(path, filename);
        } catch (const std::exception& e) {
            report(fmt::format("Upload failed for {}: {}", filename, e.what()));
            return false;
        }
    }

    net::UploadTarget target(net::UploadProtocol which) const {
        return net::UploadTarget{which, host, port, username, password};
    }

    // The protocol steps shared by SFTP and FTP.
    bool upload_with(std::unique_ptr<net::UploadConnection>& client, net::UploadProtocol which,
                     const char* label, const std::filesystem::path& path,
                     const std::string& filename) {
        const std::string error_prefix = std::string(label) + " upload error: ";
        if (!client) {
            log(UploadLogLevel::info,
                fmt::format("Connecting to {} server {}:{}...", label, host, port));
            const auto known_hosts = options.known_hosts_file.empty()
                                         ? net::default_known_hosts_file()
                                         : options.known_hosts_file;
            client = std::make_unique<net::UploadConnection>(
                target(which), known_hosts, options.timeouts,
                [this](const std::string& line) { log(UploadLogLevel::info, line); }, &cancel);
            const net::UploadResult opened =
                client->open(remote_path, [this](const std::string& d) {
                    log(UploadLogLevel::debug, "Created remote directory: " + d);
                });
            if (!opened.ok()) {
                client.reset();
                report(error_prefix + opened.error);
                return false;
            }
        }
        log(UploadLogLevel::info, fmt::format("Uploading {} via {}...", filename, label));
        const net::UploadResult sent = client->upload(path, remote_path, filename);
        if (!sent.ok()) {
            client.reset();  // closed and forgotten; the next upload connects afresh
            report(error_prefix + sent.error);
            return false;
        }
        log(UploadLogLevel::info, "Upload complete: " + remote_path + filename);
        return true;
    }

    bool _upload_sftp(const std::filesystem::path& path, const std::string& filename) {
        if (!sftp_available()) {
            report("SFTP upload error: SFTP support is not installed (libcurl without SFTP)");
            return false;
        }
        return upload_with(_sftp_client, net::UploadProtocol::sftp, "SFTP", path, filename);
    }

    bool _upload_ftp(const std::filesystem::path& path, const std::string& filename) {
        return upload_with(_ftp_client, net::UploadProtocol::ftp, "FTP", path, filename);
    }

    void _close_connections() {
        _sftp_client.reset();
        _ftp_client.reset();
    }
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
    : mode_(util::to_lower(mode)),
      protocol_(util::to_lower(protocol)),
      remote_path_(normalise_remote_path(remote_path)),
      local_base_path_(std::move(local_base_path)),
      state_(std::make_shared<State>()) {
    if (mode_ != "local" && mode_ != "remote" && mode_ != "both") {
        throw std::invalid_argument("unknown upload mode '" + mode_ +
                                    "' (use local, remote or both)");
    }
    if (protocol_ != "sftp" && protocol_ != "ftp") {
        throw std::invalid_argument("unknown upload protocol '" + protocol_ +
                                    "' (use sftp or ftp); nothing will be uploaded");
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
    s.options = options;
}

RecordingUploader::~RecordingUploader() {
    stop();
}

void RecordingUploader::set_error_callback(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(state_->callback_mutex);
    state_->error_callback = std::move(callback);
}

bool RecordingUploader::running() const {
    return state_->running.load();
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
    std::lock_guard lock(state_->mutex);
    state_->upload_queue.push_back(Item{local_path, delete_after, false});
    state_->changed.notify_all();
}

bool RecordingUploader::is_queued(const std::string& local_path) const {
    std::lock_guard lock(state_->mutex);
    if (state_->in_flight == local_path) {
        return !local_path.empty();
    }
    return std::any_of(state_->upload_queue.begin(), state_->upload_queue.end(),
                       [&](const Item& item) { return item.local_path == local_path; });
}

void RecordingUploader::stop() {
    State& s = *state_;
    s.running = false;
    if (!upload_thread_.joinable()) {
        return;
    }
    std::unique_lock lock(s.mutex);
    s.upload_queue.push_back(Item{{}, false, true});
    s.changed.notify_all();
    if (!s.changed.wait_for(lock, s.options.stop_wait, [&] { return s.worker_done; })) {
        // Still busy: cancel the transfer under way (its progress callback
        // sees the flag) and take no further item.
        s.cancel = true;
        s.changed.notify_all();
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
    }
}

}  // namespace nimbuswatch::distribution
