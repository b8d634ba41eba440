#pragma once
// Where the program's own files live.

#include <filesystem>

namespace nimbuswatch::util {

// The program's data directory: the directory of the running executable,
// which holds samedec, fips_counties.json, wfo_station_map.json,
// EASData.json and version.txt (the install puts them there too).
std::filesystem::path program_dir();

}  // namespace nimbuswatch::util
