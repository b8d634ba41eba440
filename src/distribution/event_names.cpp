#include "distribution/event_names.h"

#include <stdexcept>

#include "distribution/discord_data.h"
#include "distribution/discord_tables.h"
#include "util/text.h"

namespace nimbuswatch::distribution {

std::optional<std::string> event_name_of(const std::string& code) {
    const auto& eas_data = discord_data().EAS_DATA;
    if (eas_data.contains(code)) {
        const auto& entry = eas_data.at(code);
        if (!entry.is_array() || entry.empty() || !entry.at(0).is_string()) {
            throw std::runtime_error("EASData.json: the entry " + code +
                                     " is not a list beginning with the event name");
        }
        return util::to_valid_utf8(entry.at(0).get<std::string>());
    }
    return built_in_event_name(code);
}

std::optional<std::string> built_in_event_name(const std::string& code) {
    if (const auto name = lookup(EAS_EVENTS, code)) {
        return std::string(*name);
    }
    return std::nullopt;
}

}  // namespace nimbuswatch::distribution
