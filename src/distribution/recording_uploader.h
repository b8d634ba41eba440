#pragma once
// RecordingUploader: copies finished recordings to a server over SFTP or FTP
// in the background, so recording never waits on the network.
//
// Threads: queue_upload may be called from any thread at any time; start and
// stop from the owner's thread (stop also from any other one, never two at
// once). One worker thread takes the queue in order and alone opens, uses and
// closes the connection (net::UploadConnection), which it keeps between
// uploads and drops after any failure. The error callback and the logger run
// on the worker thread.
//
// stop() lets the worker finish what is already queued for up to the stop
// wait (5 s); what is still running then is cancelled through the transfer's
// progress callback (never by closing a connection under the worker's
// feet), and what has not been started stays local and is reported. Files
// are deleted only after their own successful upload.
//
// The password appears in no message and no log line.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/upload_connection.h"

namespace nimbuswatch::distribution {

enum class UploadLogLevel { debug, info, error };
// Receives the uploader's progress lines (worker thread, or the caller of
// start/stop).
using UploadLogger = std::function<void(UploadLogLevel, const std::string&)>;

struct RecordingUploaderOptions {
    // Known-hosts file for SFTP (empty: net::default_known_hosts_file()).
    std::filesystem::path known_hosts_file;
    net::UploadTimeouts timeouts;
    // How long stop() lets queued uploads finish before cancelling.
    std::chrono::milliseconds stop_wait{5'000};
    // How long stop() then waits for the cancelled transfer to end.
    std::chrono::milliseconds cancel_wait{5'000};
};

class RecordingUploader {
  public:
    // Throws std::invalid_argument for a mode other than "local", "remote",
    // "both" or a protocol other than "sftp", "ftp" (any letter case): an
    // unknown protocol must never fall back to plain FTP with the password in
    // clear. `logger` none: the uploader's own log, which shows only its error
    // lines, on standard error.
    RecordingUploader(std::string mode = "local", std::string protocol = "sftp",
                      std::string host = "", int port = 22, std::string username = "",
                      std::string password = "", std::string remote_path = "/recordings/",
                      std::string local_base_path = "", UploadLogger logger = {},
                      RecordingUploaderOptions options = {});
    ~RecordingUploader();
    RecordingUploader(const RecordingUploader&) = delete;
    RecordingUploader& operator=(const RecordingUploader&) = delete;

    void start();
    void stop();
    void queue_upload(const std::string& local_path, bool delete_after = false);
    // True while `local_path` waits in the queue or is being uploaded (any
    // thread).
    bool is_queued(const std::string& local_path) const;

    // Receives each failure message (worker thread). Set before start().
    void set_error_callback(std::function<void(const std::string&)> callback);

    const std::string& mode() const { return mode_; }
    const std::string& protocol() const { return protocol_; }
    const std::string& remote_path() const { return remote_path_; }
    const std::string& local_base_path() const { return local_base_path_; }
    bool running() const;

    // "/recordings//" -> "/recordings/", "" and "/" -> "/", "a/b" -> "/a/b/".
    static std::string normalise_remote_path(const std::string& path);

  private:
    struct State;

    std::string mode_;
    std::string protocol_;
    std::string remote_path_;
    std::string local_base_path_;
    std::shared_ptr<State> state_;
    std::thread upload_thread_;
};

}  // namespace nimbuswatch::distribution
