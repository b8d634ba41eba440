#include "distribution/discord_tables.h"

#ifndef NIMBUSWATCH_ICON_SERVICE_BASE_URL
#define NIMBUSWATCH_ICON_SERVICE_BASE_URL ""
#endif

namespace nimbuswatch::distribution {

const std::string_view ICON_SERVICE_BASE_URL = NIMBUSWATCH_ICON_SERVICE_BASE_URL;

}  // namespace nimbuswatch::distribution
