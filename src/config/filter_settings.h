#pragma once
// Where the record keeps each alert filter: the default filter ([filter])
// and the own filter of each output ([filter_<output>]). The settings table
// and the coordinator both read the filters through this one list, so an
// output's filter is one entry here plus its fields in Config. Pure, any
// thread.

#include <string>
#include <vector>

#include "config/config.h"

namespace nimbuswatch::config {

struct FilterMembers {
    const char* section;  // "filter", "filter_discord", ...
    const char* output;   // "discord", ... ; nullptr for the default filter
    const char* title;    // as the settings dialog names it: "Discord", ...
    bool Config::*own;    // nullptr for the default filter
    std::string Config::*events;
    std::string Config::*exclude_events;
    std::string Config::*locations;
    std::string Config::*originators;
    bool Config::*tests;
    bool Config::*tone_only;
};

// The default filter first, then the outputs' own filters.
const std::vector<FilterMembers>& filter_members();
// The entry of an output ("discord"); the default filter for nullptr or an unknown name.
const FilterMembers& filter_members_of(const char* output);

// One filter's values.
struct FilterSettings {
    std::string events;
    std::string exclude_events;
    std::string locations;
    std::string originators;
    bool tests = true;
    bool tone_only = true;
};

// What `output` uses: its own filter when it has one switched on, else the default.
FilterSettings filter_settings_for(const Config& config, const char* output);

}  // namespace nimbuswatch::config
