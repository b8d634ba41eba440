#pragma once
// UploadQueue: the files still to upload, in the order they were queued,
// kept in a small journal file so that they survive a stop, a crash and a
// restart.
//
// The journal ("upload_queue.json" in the output directory) is rewritten
// after every change: written to "upload_queue.json.tmp", flushed to disk,
// then renamed over the old one, so that it always holds either the old or
// the new list; it is removed when the queue is empty. A journal that cannot
// be read is set aside ("upload_queue.json.bad") and never overwritten.
//
// Retries: after a failed attempt a file waits `retry_delay`, then twice as
// long after each further failure, at most `retry_max_delay`. A failure of
// the whole server (no connection, login refused, a transfer cut) holds back
// every file until that time, so a dead server is not asked once per file;
// a failure of one file (its size came out wrong) holds back that file only.
// A file whose attempt fails once it has waited `max_age` is given up and
// leaves the queue. Files are taken in queue order among those that are due.
//
// Threads: every operation may be called from any thread (one internal
// lock; journal writes are serialised by a second one). The worker takes one
// item at a time with take_due(); the item stays in the list (and in the
// journal) until done(), failed() says given up, or drop().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"

namespace nimbuswatch::distribution {

struct UploadRetryPolicy {
    std::chrono::milliseconds retry_delay{30'000};
    std::chrono::milliseconds retry_max_delay{30 * 60'000};
    std::chrono::seconds max_age{7 * 24 * 3600};
};

struct QueuedUpload {
    std::uint64_t id = 0;  // this run only
    std::string path;      // absolute
    bool delete_after = false;
    util::TimePoint queued_at;
    int attempts = 0;  // failed attempts so far
    std::string last_error;
    // Not stored: a restart tries every file at once.
    util::TimePoint next_attempt;
    bool in_flight = false;
};

class UploadQueue {
  public:
    static constexpr const char* kJournalName = "upload_queue.json";

    // `journal` empty: the queue lives in memory only.
    UploadQueue(std::filesystem::path journal, UploadRetryPolicy policy);

    // Reads the journal. Returns a problem to report (the journal was set
    // aside), or empty.
    std::string load();

    // Appends a file unless it is queued already. Returns a problem saving
    // the journal, or empty.
    std::string push(const std::string& path, bool delete_after, util::TimePoint now);

    // The first file due at `now`, marked in flight.
    std::optional<QueuedUpload> take_due(util::TimePoint now);
    // When the next file falls due (none: nothing waits, or one is in flight).
    std::optional<util::TimePoint> next_due() const;

    enum class Outcome { retry, given_up };
    // Uploaded: the file leaves the queue.
    std::string done(std::uint64_t id);
    // Gone (no local file): the file leaves the queue.
    std::string drop(std::uint64_t id);
    // Not attempted after all (cancelled at stop): it waits unchanged.
    void release(std::uint64_t id);
    // A failed attempt; `whole_server` holds back every file. `save_problem`
    // receives a journal problem, or empty.
    Outcome failed(std::uint64_t id, const std::string& error, bool whole_server,
                   util::TimePoint now, std::string& save_problem);

    // The item as it stands (after failed(): its new attempt count and time).
    std::optional<QueuedUpload> find(std::uint64_t id) const;
    // True while `path` (any spelling of it) is queued or being uploaded.
    bool contains(const std::filesystem::path& path) const;
    std::size_t size() const;
    // Files that have failed at least once.
    std::size_t retrying() const;
    std::vector<QueuedUpload> items() const;

    // The delay before attempt `failed_attempts + 1`.
    std::chrono::milliseconds delay_after(int failed_attempts) const;

    static std::filesystem::path journal_file(const std::filesystem::path& output_dir);
    // The files a journal names, without starting anything (empty when it is
    // missing or unreadable). For callers that run while no uploader does.
    static std::vector<std::string> paths_in(const std::filesystem::path& journal);
    // The spelling the queue compares: absolute, lexically normal.
    static std::string normal_path(const std::filesystem::path& path);

  private:
    std::string save_locked_snapshot(std::unique_lock<std::mutex>& lock);

    const std::filesystem::path journal_;
    const UploadRetryPolicy policy_;
    mutable std::mutex mutex_;
    std::vector<QueuedUpload> items_;
    std::uint64_t next_id_ = 1;
    util::TimePoint server_retry_at_{};
    std::uint64_t generation_ = 0;

    std::mutex save_mutex_;
    std::uint64_t saved_generation_ = 0;
};

}  // namespace nimbuswatch::distribution
