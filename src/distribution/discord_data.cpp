#include "distribution/discord_data.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "util/paths.h"
#include "util/text.h"

namespace nimbuswatch::distribution {

namespace {

std::mutex directory_mutex;
std::optional<std::filesystem::path> directory_override;
bool loaded = false;

nlohmann::json load_table(const std::filesystem::path& file, const std::string& missing_text) {
    const std::string name = file.filename().string();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        util::print_line("Warning: " + name + " not found at " + file.string() + ". " +
                         missing_text);
        return nlohmann::json::object();
    }
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open the file");
        }
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) {
            throw std::runtime_error("cannot read the file");
        }
        auto table = nlohmann::json::parse(text.str());
        if (!table.is_object()) {
            throw std::runtime_error("the top level is not a JSON object");
        }
        return table;
    } catch (const std::exception& e) {
        util::print_line("Warning: Could not load " + name + ": " + e.what());
        return nlohmann::json::object();
    }
}

}  // namespace

DiscordData load_discord_data(const std::filesystem::path& directory) {
    DiscordData data;
    data.FIPS_COUNTIES =
        load_table(directory / "fips_counties.json", "County names will not be displayed.");
    data.WFO_STATION_MAP =
        load_table(directory / "wfo_station_map.json", "WFO map URLs may be limited.");
    data.EAS_DATA = load_table(directory / "EASData.json", "Event icons will not be displayed.");
    return data;
}

const DiscordData& discord_data() {
    static std::once_flag once;
    // Never destroyed: post threads may still read it while the program exits.
    static DiscordData& data = *new DiscordData;
    std::call_once(once, [] {
        std::filesystem::path directory;
        {
            std::lock_guard lock(directory_mutex);
            directory = directory_override ? *directory_override : util::program_dir();
            loaded = true;
        }
        data = load_discord_data(directory);
    });
    return data;
}

bool set_discord_data_directory(const std::filesystem::path& directory) {
    std::lock_guard lock(directory_mutex);
    if (loaded) {
        return false;
    }
    directory_override = directory;
    return true;
}

}  // namespace nimbuswatch::distribution
