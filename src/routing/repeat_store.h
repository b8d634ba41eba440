#pragma once
// RepeatStore: the SAME headers acted on, each until its purge time, kept in
// a small JSON file so that a restart during a warning does not act on it
// again. The file is replaced in one step (written beside it, synced,
// renamed) after every change; entries past their purge time are dropped
// then. Used by one thread at a time (the router, under its lock).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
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

    // When `header` (the whole "ZCZC-...-" text) was acted on, if it was and
    // `now` is before its purge time.
    std::optional<util::TimePoint> find(const std::string& header, util::TimePoint now) const;

    // Records `header` as acted on at `acted_at`, kept until `purge_at`, and
    // rewrites the file; a write failure is reported (ERROR) and the entry
    // still counts for this run.
    void remember(const std::string& header, util::TimePoint acted_at, util::TimePoint purge_at);

    std::size_t size() const { return entries_.size(); }
    const std::filesystem::path& file() const { return file_; }

  private:
    struct Entry {
        std::string header;
        std::int64_t acted_at;  // Unix seconds
        std::int64_t purge_at;
    };

    void load();
    void save() const;

    std::filesystem::path file_;
    RoutingLog log_;
    std::vector<Entry> entries_;
};

}  // namespace nimbuswatch::routing
