#include "recording/recording_retention.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace nimbuswatch::recording {

namespace {

namespace fs = std::filesystem;

struct Candidate {
    fs::path path;
    util::TimePoint modified;
    std::uintmax_t size = 0;
};

bool is_recording_file(const fs::path& path) {
    const std::string name = path.filename().string();
    const bool ours = name.starts_with("EAS_") || name.starts_with("TONE_");
    return ours && (name.ends_with(".wav") || name.ends_with(".raw.txt"));
}

util::TimePoint to_time_point(fs::file_time_type time) {
    return std::chrono::time_point_cast<util::TimePoint::duration>(
        std::chrono::file_clock::to_sys(time));
}

double days(util::Seconds age) {
    return age.count() / 86400.0;
}

double gigabytes(std::uintmax_t bytes) {
    return static_cast<double>(bytes) / 1e9;
}

}  // namespace

RecordingRetention::RecordingRetention(fs::path output_dir, RetentionLimits limits,
                                       util::Clock& clock, Log log, KeepQuery keep)
    : output_dir_(std::move(output_dir)),
      limits_(limits),
      clock_(clock),
      log_(std::move(log)),
      keep_(std::move(keep)) {}

RecordingRetention::~RecordingRetention() {
    stop();
}

void RecordingRetention::start() {
    if (!limits_.any() || thread_.joinable()) {
        return;
    }
    // The first sweep runs even when a stop comes at once (a short run).
    thread_ = std::jthread([this](std::stop_token stop) {
        do {
            sweep();
        } while (clock_.wait_until(
            clock_.now() + std::chrono::duration_cast<util::TimePoint::duration>(kPeriod), stop));
    });
}

void RecordingRetention::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::vector<fs::path> RecordingRetention::sweep() {
    std::vector<fs::path> deleted;
    if (!limits_.any()) {
        return deleted;
    }
    const util::TimePoint now = clock_.now();
    std::vector<Candidate> candidates;
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(output_dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) {
            continue;
        }
        const std::uintmax_t size = it->file_size(entry_ec);
        if (entry_ec) {
            continue;
        }
        total += size;
        if (it.depth() == 0 && is_recording_file(it->path())) {
            const auto modified = it->last_write_time(entry_ec);
            if (!entry_ec) {
                candidates.push_back({it->path(), to_time_point(modified), size});
            }
        }
    }
    if (ec) {
        log_(fmt::format("[Retention] Cannot read {}: {}", output_dir_.string(), ec.message()));
        return deleted;
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

    const auto max_bytes = static_cast<std::uintmax_t>(limits_.max_total_gb * 1e9);
    const util::Seconds max_age(limits_.max_age_days * 86400.0);
    std::size_t held = 0;
    for (const Candidate& file : candidates) {
        const util::Seconds age = now - file.modified;
        const bool too_old = limits_.max_age_days > 0.0 && age > max_age;
        const bool over_size = limits_.max_total_gb > 0.0 && total > max_bytes;
        if (!too_old && !over_size) {
            // Sorted oldest first: nothing later is older, and the size is met.
            break;
        }
        if (age < kGrace || (keep_ && keep_(file.path))) {
            ++held;
            continue;
        }
        std::error_code remove_ec;
        if (!fs::remove(file.path, remove_ec) || remove_ec) {
            if (remove_ec) {
                log_(fmt::format("[Retention] Could not delete {}: {}", file.path.string(),
                                 remove_ec.message()));
            }
            continue;
        }
        const std::string why =
            too_old ? fmt::format("{:.1f} days old, the limit is {:g} days", days(age),
                                  limits_.max_age_days)
                    : fmt::format("the output directory held {:.2f} GB, the limit is {:g} GB",
                                  gigabytes(total), limits_.max_total_gb);
        log_(fmt::format("[Retention] Deleted {} ({})", file.path.string(), why));
        total -= std::min(total, file.size);
        deleted.push_back(file.path);
    }
    if (limits_.max_total_gb > 0.0 && total > max_bytes) {
        log_(fmt::format(
            "[Retention] The output directory holds {:.2f} GB, more than the limit of {:g} GB; "
            "{} recording file(s) are kept (waiting for upload, being recorded or just written)",
            gigabytes(total), limits_.max_total_gb, held));
    }
    return deleted;
}

}  // namespace nimbuswatch::recording
