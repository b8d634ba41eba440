#pragma once
// RecordingPlayer: plays one sound file (a saved recording) on an output
// device, to its end or until stopped; one file at a time.
//
// Threads: play() and stop() may be called from any thread and return at
// once (play() waits, at most one block's write, for an earlier playback it
// stops). The playback runs on a thread of its own: it reads the file in
// blocks (mixed to mono) and writes them to a blocking PortAudio output
// stream. `on_finished` is called on that thread when the file has played,
// was stopped or could not be played (with the reason). The destructor
// stops and joins it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nimbuswatch::audio {

class RecordingPlayer {
  public:
    // `error` is empty when the file played to its end or was stopped.
    using Finished =
        std::function<void(const std::filesystem::path& path, const std::string& error)>;

    explicit RecordingPlayer(Finished on_finished = {});
    ~RecordingPlayer();

    RecordingPlayer(const RecordingPlayer&) = delete;
    RecordingPlayer& operator=(const RecordingPlayer&) = delete;

    // Stops what plays, then plays `path` on output device `device` (none:
    // the default output).
    void play(const std::filesystem::path& path, std::optional<int> device);
    // Ends the playback (it stops within one block).
    void stop();
    bool playing() const { return playing_.load(); }

  private:
    void run(const std::filesystem::path& path, std::optional<int> device,
             std::shared_ptr<std::atomic<bool>> stop);

    Finished on_finished_;
    std::mutex mutex_;  // guards thread_ and stop_
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::atomic<bool> playing_{false};
};

}  // namespace nimbuswatch::audio
