#pragma once
// RecordingUploader: copies finished recordings to a server over SFTP, FTP
// or FTPS in the background, so recording never waits on the network, and
// tries each file again until it is on the server.
//
// Threads: queue_upload and is_queued may be called from any thread at any
// time; start and stop from the owner's thread (stop also from any other
// one, never two at once). One worker thread takes the queue (UploadQueue,
// kept in a journal in the output directory) in order and alone opens, uses
// and closes the connection (net::UploadConnection), which it keeps between
// uploads and drops after any failure. The error and waiting callbacks and
// the logger run on the worker thread (the logger also on the caller of
// start/stop).
//
// A failed upload waits and is tried again (UploadQueue's delays) until it
// succeeds or is given up after the maximum age; the first failure of each
// file and each file given up are reported, later attempts only logged, and
// the waiting callback tells "N uploads waiting" while any file has failed.
// stop() lets the worker send what is due within the stop wait (5 s); a
// transfer still running then is cancelled, and every file not sent stays
// in the queue for the next start. Files are deleted only after their own
// successful upload.
//
// The password and the key passphrase appear in no message and no log line.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "distribution/upload_queue.h"
#include "net/upload_connection.h"
#include "util/clock.h"

namespace nimbuswatch::distribution {

enum class UploadLogLevel { debug, info, warning, error };
// Receives the uploader's progress lines (worker thread, or the caller of
// start/stop).
using UploadLogger = std::function<void(UploadLogLevel, const std::string&)>;

struct RecordingUploaderOptions {
    // Known-hosts file for SFTP (empty: net::default_known_hosts_file()).
    std::filesystem::path known_hosts_file;
    net::UploadTimeouts timeouts;
    // SFTP key login, used instead of the password when set.
    std::filesystem::path key_file;
    std::string key_passphrase;
    // FTPS: CA certificates trusted instead of the system store.
    std::filesystem::path ca_file;
    UploadRetryPolicy retry;
    // How long stop() lets due uploads finish before cancelling.
    std::chrono::milliseconds stop_wait{5'000};
    // How long stop() then waits for the cancelled transfer to end.
    std::chrono::milliseconds cancel_wait{5'000};
    // Retry waits and ages (default: the system clock). Must outlive the
    // uploader and a worker it had to leave running.
    util::Clock* clock = nullptr;
};

class RecordingUploader {
  public:
    // Throws std::invalid_argument for a mode other than "local", "remote",
    // "both" or a protocol other than "sftp", "ftp", "ftps" (any letter
    // case): an unknown protocol must never fall back to plain FTP with the
    // password in clear. `local_base_path` (the output directory) holds the
    // queue's journal; empty: the queue lives in memory only. `logger` none:
    // the uploader's own log, which shows only its error lines, on standard
    // error.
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
    // True while the file waits in the queue or is being uploaded (any
    // thread; for callers that must not delete it).
    bool is_queued(const std::filesystem::path& local_path) const;
    // Files in the queue, the one being uploaded included.
    std::size_t waiting() const;

    // Receives each failure message (worker thread). Set before start().
    void set_error_callback(std::function<void(const std::string&)> callback);
    // Receives "N uploads waiting (...)" whenever it changes while a file
    // has failed, and "" once none waits any more (worker thread). Set
    // before start().
    void set_waiting_callback(std::function<void(const std::string&)> callback);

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
