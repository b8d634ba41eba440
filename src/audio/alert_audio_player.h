#pragma once
// AlertAudioPlayer: makes alerts audible on a speaker. Two independent
// activities, each on threads of its own:
// - the one-shot alert sound: the user's clip (read with libsndfile, mixed
//   to mono, played at its own rate) or a generated sine tone at 22050 Hz;
// - the live alert stream: the monitored audio, fed block by block, played
//   on a mono output stream while an alert is being recorded.
//
// Each run of either activity has its own state (stop flag, and for the
// stream its own queue of at most 200 blocks), so a thread of an earlier run
// never touches a later one. The live stream opens its device only once the
// cue that was sounding when it was started has played.
//
// Threads: every public operation may be called from any thread, and none
// waits for the device or for another thread (feed_audio_chunk copies the
// block into the run's queue under a short lock). The destructor stops
// everything and joins the player's threads. Every message goes to the log
// callback as "[AlertAudio] <message>" (standard output without one), from
// the calling thread or from the player's threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace nimbuswatch::audio {

class AlertAudioPlayer {
  public:
    using LogCallback = std::function<void(const std::string&)>;

    static constexpr int kToneRate = 22050;
    static constexpr int kFadeSamples = 1102;
    static constexpr std::size_t kQueueCapacity = 200;
    static constexpr int kSpeakerBlockFrames = 1024;

    explicit AlertAudioPlayer(bool enabled = false, std::optional<int> device_id = std::nullopt,
                              LogCallback log_callback = nullptr, std::string clip_path = "");
    ~AlertAudioPlayer();

    AlertAudioPlayer(const AlertAudioPlayer&) = delete;
    AlertAudioPlayer& operator=(const AlertAudioPlayer&) = delete;

    // Starts the one-shot sound (the clip if there is one, else the tone)
    // and returns at once; nothing when disabled or while one is playing.
    void play_alert_tone(double duration = 2.0, double frequency = 880.0);
    // Starts the live stream for blocks at `sample_rate`; nothing when
    // disabled or while a stream runs.
    void start_audio_stream(int sample_rate = 22050);
    // Queues a copy of the block while the stream runs; the newest block is
    // dropped when the queue is full.
    void feed_audio_chunk(std::span<const float> block);
    void feed_audio_chunk(std::span<const std::int16_t> block);
    // Signals the stream to end after the audio already written has played.
    void stop_audio_stream();
    // Ends the stream and the one-shot sound.
    void stop();

    void set_enabled(bool enabled);
    void set_clip_path(std::string clip_path);
    void set_device(std::optional<int> device_id);

    bool playing() const { return sound_run_.load() != 0; }
    bool streaming() const { return streaming_.load(); }
    // Stream threads that have not ended yet (of every run).
    int stream_threads_alive() const { return stream_threads_alive_.load(); }
    // Blocks dropped because a run's queue was full (all runs).
    std::uint64_t dropped_blocks() const { return dropped_.load(); }

    // The generated tone: N = 22050 × duration samples, full scale, with
    // 1102-sample linear fades at both ends. Throws std::invalid_argument
    // when N is below the fade length.
    static std::vector<float> make_tone(double duration, double frequency);

    struct SoundRun;
    struct StreamRun;

  private:
    void log(const std::string& message) const;
    void sound_thread(std::shared_ptr<SoundRun> run);
    void stream_thread(std::shared_ptr<StreamRun> run);
    void reap_finished_threads();

    LogCallback log_callback_;
    std::atomic<bool> enabled_;
    mutable std::mutex settings_mutex_;
    std::optional<int> device_id_;
    std::string clip_path_;

    // Id of the one-shot run that is playing, 0 for none.
    std::atomic<std::uint64_t> sound_run_{0};
    std::atomic<bool> streaming_{false};
    std::atomic<std::uint64_t> next_run_id_{0};
    std::atomic<int> stream_threads_alive_{0};
    std::atomic<std::uint64_t> dropped_{0};

    // Guards the current runs and the thread lists (held only briefly).
    std::mutex runs_mutex_;
    std::shared_ptr<SoundRun> current_sound_;
    std::shared_ptr<StreamRun> current_stream_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
};

}  // namespace nimbuswatch::audio
