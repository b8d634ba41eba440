#include "monitor/speaker_output.h"

namespace nimbuswatch::monitor {

void SpeakerOutput::on_alert_started(const routing::Alert& alert) {
    player_.stop();
    if (alert.is_tone()) {
        player_.play_alert_tone(0.5, 1050);
    } else {
        player_.play_alert_tone(1.0, 1000);
    }
    player_.start_audio_stream(alert.sample_rate_hz);
}

void SpeakerOutput::on_alert_audio(std::span<const float> block) {
    player_.feed_audio_chunk(block);
}

void SpeakerOutput::on_alert_ended(const routing::Alert& /*alert*/, routing::AlertEnd how) {
    if (how == routing::AlertEnd::cancelled) {
        player_.stop();
    } else {
        player_.stop_audio_stream();
    }
}

}  // namespace nimbuswatch::monitor
