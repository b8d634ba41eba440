#pragma once
// RecordingRetention: keeps the recordings of a long-running monitor within
// an age and a size limit. It deletes the recordings (EAS_*/TONE_* .wav and
// .raw.txt files in the output directory, oldest first) that are older than
// `max_age_days`, and then as many more as it takes to bring everything under
// the output directory (logs included) down to `max_total_gb`. The alert
// logs in logs/ stay. A file is never deleted while the keep query says so
// (waiting for upload, being recorded) nor within ten minutes of its last
// change. Each deletion is logged.
//
// Threads: start() runs a sweep at once and then once an hour on a thread of
// its own, waiting on the given clock; stop() (any thread, also from the
// destructor) ends it, after the first sweep at the earliest. sweep() may be called from any
// thread, one at a time. The keep query is called on the sweeping thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace nimbuswatch::recording {

struct RetentionLimits {
    double max_age_days = 0.0;  // 0: no age limit
    double max_total_gb = 0.0;  // 0: no size limit (1 GB = 10^9 bytes)

    bool any() const { return max_age_days > 0.0 || max_total_gb > 0.0; }
};

class RecordingRetention {
  public:
    using KeepQuery = std::function<bool(const std::filesystem::path&)>;
    using Log = std::function<void(const std::string&)>;

    static constexpr util::Seconds kPeriod{3600.0};
    static constexpr util::Seconds kGrace{600.0};

    RecordingRetention(std::filesystem::path output_dir, RetentionLimits limits, util::Clock& clock,
                       Log log, KeepQuery keep = {});
    ~RecordingRetention();

    RecordingRetention(const RecordingRetention&) = delete;
    RecordingRetention& operator=(const RecordingRetention&) = delete;

    void start();
    void stop();

    // One pass over the output directory; returns the files it deleted.
    std::vector<std::filesystem::path> sweep();

  private:
    std::filesystem::path output_dir_;
    RetentionLimits limits_;
    util::Clock& clock_;
    Log log_;
    KeepQuery keep_;
    std::jthread thread_;
};

}  // namespace nimbuswatch::recording
