#pragma once
// DiscordData: the notifier's three data-file tables (county names, station
// to office map, event names and icons), read once per process from the
// program's data directory on first use.
//
// discord_data() may be called from any thread; the first call loads the
// files (std::call_once), every other caller waits for that load to finish,
// and the tables are only read afterwards. A missing or unreadable file
// prints one warning to standard output and leaves its table empty.

#include <filesystem>
#include <nlohmann/json.hpp>

namespace nimbuswatch::distribution {

struct DiscordData {
    // Each is the file's top-level object; entries are checked where they are used.
    nlohmann::json FIPS_COUNTIES = nlohmann::json::object();    // "048201" -> "Harris"
    nlohmann::json WFO_STATION_MAP = nlohmann::json::object();  // "PAFC" -> "afc"
    nlohmann::json EAS_DATA = nlohmann::json::object();         // "SQW" -> ["Snow Squall Warning"]
};

// The loaded tables (loads them on the first call).
const DiscordData& discord_data();

// Reads the three files from `directory` into fresh tables, printing the
// warnings; what discord_data() does once.
DiscordData load_discord_data(const std::filesystem::path& directory);

// Points the one-time load at another directory instead of the program's
// data directory (tests and tools). Only effective before the first use:
// returns false, changing nothing, once the tables are loaded.
bool set_discord_data_directory(const std::filesystem::path& directory);

}  // namespace nimbuswatch::distribution
