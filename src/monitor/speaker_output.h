#pragma once
// SpeakerOutput: the alert speaker as an alert output. At an alert's start
// it plays the cue (1.0 s at 1000 Hz for a SAME alert, 0.5 s at 1050 Hz for
// an attention tone, or the user's clip) and then the live audio until the
// alert's end. The player belongs to the coordinator; its operations never
// wait, so every call returns at once on the caller's thread.

#include "audio/alert_audio_player.h"
#include "routing/alert_output.h"

namespace nimbuswatch::monitor {

class SpeakerOutput final : public routing::AlertOutput {
  public:
    explicit SpeakerOutput(audio::AlertAudioPlayer& player) : player_(player) {}

    std::string name() const override { return "the alert speaker"; }
    void on_alert_started(const routing::Alert& alert) override;
    void on_alert_audio(std::span<const float> block) override;
    void on_alert_ended(const routing::Alert& alert, routing::AlertEnd how) override;

  private:
    audio::AlertAudioPlayer& player_;
};

}  // namespace nimbuswatch::monitor
