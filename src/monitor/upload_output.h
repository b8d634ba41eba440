#pragma once
// UploadOutput: the recording uploader as an alert output. When an alert's
// files are saved it queues the recording and then, for a SAME alert, its
// raw SAME log (the readable alert log stays local). The queue belongs to
// the coordinator; queue_upload returns at once.

#include "monitor/nwr_recorder.h"
#include "routing/alert_output.h"

namespace nimbuswatch::monitor {

class UploadOutput final : public routing::AlertOutput {
  public:
    // delete_after: upload mode "remote" (the local copy goes once uploaded).
    UploadOutput(RecordingUploadQueue& queue, bool delete_after)
        : queue_(queue), delete_after_(delete_after) {}

    std::string name() const override { return "the uploader"; }
    void on_alert_started(const routing::Alert& /*alert*/) override {}
    void on_alert_saved(const routing::Alert& alert) override;

  private:
    RecordingUploadQueue& queue_;
    bool delete_after_;
};

}  // namespace nimbuswatch::monitor
