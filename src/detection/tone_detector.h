#pragma once
// ToneDetector: finds the 1050 Hz attention tone.
//
// process runs on the audio thread; pause and resume come from the alert
// handling, normally on the same thread, resume also from the thread that
// stops monitoring. The operations are serialised by one internal lock.
// The callback runs inside process() on the caller's thread, with the lock
// released, and may call back into the detector.
//
// Every time is audio time, counted from the samples handed to process()
// (paused or not): the tone's length, the minimum duration, the cool-down
// and a pause's length mean the same for a sound card, a file read in real
// time and a pipe read as fast as it delivers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace nimbuswatch::detection {

class ToneDetector {
  public:
    using Callback = std::function<void(double duration_seconds)>;

    struct Status {
        bool tone_active = false;
        double current_duration = 0.0;
        int total_detections = 0;
        std::optional<double> last_detection;  // seconds of audio processed, or none
    };

    ToneDetector(int sample_rate = 22050, double target_freq = 1050.0,
                 double detection_threshold = 0.6, double min_duration = 4.0,
                 Callback callback = {}, double tolerance_hz = 20.0,
                 double cooldown_seconds = 180.0, double snr_threshold = 8.0,
                 double prominence_threshold = 4.0, int smooth_frames = 7);
    virtual ~ToneDetector();

    ToneDetector(const ToneDetector&) = delete;
    ToneDetector& operator=(const ToneDetector&) = delete;

    void process(std::span<const float> block);
    void pause(double duration_seconds = 0.0);
    void resume(double cooldown_seconds = 6.0);
    void reset();
    Status get_status() const;
    bool paused() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The detector with the fixed NWR settings.
class NWRToneDetector : public ToneDetector {
  public:
    explicit NWRToneDetector(int sample_rate = 22050, double min_duration = 4.0,
                             Callback callback = {});
};

}  // namespace nimbuswatch::detection
