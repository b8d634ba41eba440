#pragma once
// PortAudioSession: keeps PortAudio initialised while at least one session
// object is alive. Pa_Initialize and Pa_Terminate are reference-counted
// under one process-wide lock, so inputs, the device list and other users
// can come and go on any thread without terminating PortAudio under each
// other.

namespace nimbuswatch::audio {

class PortAudioSession {
  public:
    // Throws AudioError with PortAudio's text when PortAudio cannot start.
    PortAudioSession();
    ~PortAudioSession();

    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
};

}  // namespace nimbuswatch::audio
