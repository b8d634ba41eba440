#pragma once
// libcurl's process-wide set-up, shared by every libcurl user in this
// library (HTTP client, file uploads). Any thread; runs curl_global_init once.

namespace nimbuswatch::net {

void ensure_curl_initialized();

}  // namespace nimbuswatch::net
