#include "config/filter_settings.h"

#include <cstring>

namespace nimbuswatch::config {

const std::vector<FilterMembers>& filter_members() {
    using C = Config;
    static const std::vector<FilterMembers> members = {
        {"filter", nullptr, "Default", nullptr, &C::filter_events, &C::filter_exclude_events,
         &C::filter_locations, &C::filter_originators, &C::filter_tests, &C::filter_tone_only},
        {"filter_discord", "discord", "Discord", &C::discord_filter_own, &C::discord_filter_events,
         &C::discord_filter_exclude_events, &C::discord_filter_locations,
         &C::discord_filter_originators, &C::discord_filter_tests, &C::discord_filter_tone_only},
        {"filter_speaker", "speaker", "Alert speaker", &C::speaker_filter_own,
         &C::speaker_filter_events, &C::speaker_filter_exclude_events, &C::speaker_filter_locations,
         &C::speaker_filter_originators, &C::speaker_filter_tests, &C::speaker_filter_tone_only},
        {"filter_upload", "upload", "Uploader", &C::upload_filter_own, &C::upload_filter_events,
         &C::upload_filter_exclude_events, &C::upload_filter_locations,
         &C::upload_filter_originators, &C::upload_filter_tests, &C::upload_filter_tone_only},
        {"filter_command", "command", "Commands", &C::command_filter_own, &C::command_filter_events,
         &C::command_filter_exclude_events, &C::command_filter_locations,
         &C::command_filter_originators, &C::command_filter_tests, &C::command_filter_tone_only},
    };
    return members;
}

const FilterMembers& filter_members_of(const char* output) {
    for (const FilterMembers& m : filter_members()) {
        if (output != nullptr && m.output != nullptr && std::strcmp(m.output, output) == 0) {
            return m;
        }
    }
    return filter_members().front();
}

FilterSettings filter_settings_for(const Config& config, const char* output) {
    const FilterMembers* m = &filter_members_of(output);
    if (m->own == nullptr || !(config.*(m->own))) {
        m = &filter_members().front();
    }
    return {config.*(m->events),      config.*(m->exclude_events), config.*(m->locations),
            config.*(m->originators), config.*(m->tests),          config.*(m->tone_only)};
}

}  // namespace nimbuswatch::config
