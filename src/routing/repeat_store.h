#pragma once
// RepeatStore: the SAME headers acted on, each until its purge time, kept in
// a small JSON file so that a restart during a warning does not act on it
// again. Entries past their purge time are dropped at every change; the file
// is then replaced in one step (written beside it, synced, renamed) by the
// store's own writer thread, so the caller never waits for the disk; the
// destructor writes what is still unwritten.
//
// Threads: find() and remember() from one thread at a time (the router,
// under its lock); the writer thread only reads a copy.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "routing/routing_log.h"
#include "util/clock.h"

namespace nimbuswatch::routing {

class RepeatStore {
  public:
    // At most this many headers are kept (the oldest purge first).
    static constexpr std::size_t kMaxEntries = 1000;

    // Reads `file` when it exists. A file that cannot be read or is damaged
    // is reported through `log` (WARNING) and taken as empty.
    RepeatStore(std::filesystem::path file, RoutingLog log);
    ~RepeatStore();

    RepeatStore(const RepeatStore&) = delete;
    RepeatStore& operator=(const RepeatStore&) = delete;

    // When `header` (the whole "ZCZC-...-" text) was acted on, if it was and
    // `now` is before its purge time.
    std::optional<util::TimePoint> find(const std::string& header, util::TimePoint now) const;

    // Records `header` as acted on at `acted_at`, kept until `purge_at`, and
    // has the file rewritten; a write failure is reported (ERROR) and the
    // entry still counts for this run.
    void remember(const std::string& header, util::TimePoint acted_at, util::TimePoint purge_at);

    std::size_t size() const;
    const std::filesystem::path& file() const { return file_; }
    // Blocks until what has been remembered so far is in the file (tests).
    void flush();

  private:
    struct Entry {
        std::string header;
        std::int64_t acted_at;  // Unix seconds
        std::int64_t purge_at;
    };

    void load();
    void write(const std::vector<Entry>& entries) const;
    void writer_loop(std::stop_token stop);

    std::filesystem::path file_;
    RoutingLog log_;

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<Entry> entries_;
    std::uint64_t version_ = 0;  // changes made
    std::uint64_t written_ = 0;  // changes in the file
    std::jthread writer_;
};

}  // namespace nimbuswatch::routing
