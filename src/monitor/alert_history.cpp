#include "monitor/alert_history.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "audio/sound_file_length.h"
#include "distribution/discord_webhook_sender.h"
#include "monitor/alert_names.h"
#include "util/text.h"

namespace nimbuswatch::monitor {

namespace {

// Logs larger than this are not alert logs.
constexpr std::uintmax_t kMaxLogBytes = 64 * 1024;
// Older logs than the newest this many are not read (only names are listed).
constexpr std::size_t kRepeatWindow = 200;

std::optional<std::string> field(std::string_view text, std::string_view key) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (line.starts_with(key)) {
            return util::trim(line.substr(key.size()));
        }
        start = end + 1;
    }
    return std::nullopt;
}

// "EAS_TOR_20231114_221320" -> "20231114_221320": the names sort by time.
std::string time_key(const std::string& name) {
    return name.size() >= 15 ? name.substr(name.size() - 15) : name;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxLogBytes) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<AlertHistoryEntry> parse_alert_log(const std::string& name, std::string_view text,
                                                 const std::filesystem::path& output_dir) {
    AlertHistoryEntry entry;
    entry.name = name;
    entry.tone = name.starts_with("TONE_");
    if (!entry.tone && !name.starts_with("EAS_")) {
        return std::nullopt;
    }
    const std::optional<std::string> time = field(text, "Timestamp: ");
    const std::optional<std::string> audio = field(text, "Audio File: ");
    if (!time || !audio) {
        return std::nullopt;
    }
    entry.local_time = *time;
    if (entry.tone) {
        entry.event_name = "1050 Hz attention tone";
    } else {
        entry.event_code = field(text, "Event Code: ").value_or("");
        entry.event_name = event_name(entry.event_code);
        entry.raw_header = field(text, "Raw Header: ").value_or("");
        for (const std::string& piece :
             util::split(field(text, "Locations (FIPS): ").value_or(""), ',')) {
            const std::string code = util::trim(piece);
            if (!code.empty()) {
                entry.places.push_back(distribution::fips_to_county(code));
            }
        }
    }
    // "(not saved: …)" names no file; a file never leaves the directory.
    if (!audio->starts_with("(") && audio->find('/') == std::string::npos) {
        const std::filesystem::path wav = output_dir / *audio;
        std::error_code ec;
        if (std::filesystem::is_regular_file(wav, ec)) {
            entry.wav_path = wav;
            entry.duration_seconds = audio::sound_file_seconds(wav);
        }
    }
    return entry;
}

std::vector<AlertHistoryEntry> read_alert_history(const std::filesystem::path& output_dir,
                                                  std::size_t limit) {
    std::vector<std::pair<std::string, std::filesystem::path>> logs;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(output_dir / "logs", ec)) {
        const std::string file = item.path().filename().string();
        if ((file.starts_with("EAS_") || file.starts_with("TONE_")) && file.ends_with(".txt")) {
            logs.emplace_back(file.substr(0, file.size() - 4), item.path());
        }
    }
    // Newest first.
    std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
        const std::string ka = time_key(a.first);
        const std::string kb = time_key(b.first);
        return ka != kb ? ka > kb : a.first > b.first;
    });
    if (logs.size() > kRepeatWindow) {
        logs.resize(kRepeatWindow);
    }
    std::vector<AlertHistoryEntry> entries;
    for (const auto& [name, path] : logs) {
        if (const std::optional<std::string> text = read_small_file(path)) {
            if (auto entry = parse_alert_log(name, *text, output_dir)) {
                entries.push_back(std::move(*entry));
            }
        }
    }
    // A header heard before (an older entry) marks the newer one a repeat.
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = entries.size(); i-- > 0;) {
        AlertHistoryEntry& e = entries[i];
        if (e.raw_header.empty() || e.raw_header == "N/A") {
            continue;
        }
        e.repeat = !seen.emplace(e.raw_header, i).second;
    }
    if (entries.size() > limit) {
        entries.resize(limit);
    }
    return entries;
}

}  // namespace nimbuswatch::monitor
