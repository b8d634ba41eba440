#pragma once
// PulseServer: a private PulseAudio daemon for one test, with two mono
// 22050 Hz null sinks, "radio" (the test plays into it; the program captures
// "radio.monitor") and "speaker". Everything lives in the given directory
// (socket, HOME, XDG_RUNTIME_DIR, logs); the destructor stops the daemon.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace nimbuswatch::test {

class PulseServer {
  public:
    // Starts the daemon and waits until it answers. Throws std::runtime_error
    // (with the daemon's log) when it cannot be started.
    explicit PulseServer(const std::filesystem::path& dir);
    ~PulseServer();

    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Environment for a client of this server (PULSE_SERVER, HOME,
    // XDG_RUNTIME_DIR), plus PULSE_SOURCE=radio.monitor.
    std::vector<std::pair<std::string, std::string>> client_env() const;

    // Plays raw s16le mono 22050 Hz samples into the "radio" sink and returns
    // when pacat has finished (true) or failed (false).
    bool play_into_radio(const std::vector<std::int16_t>& samples,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The daemon's log (for failure messages).
    std::string log() const;

    // Kills the daemon (SIGKILL, as when the sound server crashes) and
    // waits until it is gone.
    void kill_daemon();
    // Starts it again in the same directory (same socket and sinks) and
    // waits until it answers. Throws as the constructor does.
    void restart();

    // Records what is played on the "speaker" sink (its monitor), as mono
    // 22050 Hz float samples, from now until stop().
    class SpeakerRecording {
      public:
        explicit SpeakerRecording(const PulseServer& server);
        // Ends the recording (0.4 s from now, so that what was played last
        // comes through) and returns every sample recorded.
        std::vector<float> stop();

      private:
        std::unique_ptr<ChildProcess> parec_;
    };

  private:
    void start_daemon();

    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> daemon_;
};

// True when the PulseAudio programs this fixture needs are installed.
bool pulse_available();

// Writes `dir`/asound.conf, an ALSA configuration whose only devices are
// PulseAudio's ("pulse" and "default"), and returns the ALSA_CONFIG_PATH
// entry that points a child process at it. The machine has no sound card;
// without this, ALSA probes every plugin it knows, and some of them leak
// memory that the sanitizer build reports at exit.
std::pair<std::string, std::string> alsa_pulse_only_env(const std::filesystem::path& dir);

}  // namespace nimbuswatch::test
