#include "monitor/upload_output.h"

#include <system_error>

namespace nimbuswatch::monitor {

void UploadOutput::on_alert_saved(const routing::Alert& alert) {
    queue_.queue_upload(alert.wav_path.string(), delete_after_);
    std::error_code ec;
    if (!alert.raw_log_path.empty() && std::filesystem::exists(alert.raw_log_path, ec)) {
        queue_.queue_upload(alert.raw_log_path.string(), delete_after_);
    }
}

}  // namespace nimbuswatch::monitor
