#pragma once
// PortAudioSession: keeps PortAudio initialised while at least one session
// object is alive. Pa_Initialize and Pa_Terminate are reference-counted
// under one process-wide lock, so inputs, the device list and other users
// can come and go on any thread without terminating PortAudio under each
// other.

#include <chrono>
#include <memory>

namespace nimbuswatch::audio {

class PortAudioSession {
  public:
    // Throws AudioError with PortAudio's text when PortAudio cannot start.
    PortAudioSession();
    ~PortAudioSession();

    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
};

// Aborts and closes a PortAudio stream (a PaStream*) on a thread of its own
// and waits at most `limit` for that: a device that no longer answers (a
// sound server that died or is stopped) cannot hold up the caller. True
// when the stream was closed in time; otherwise the thread finishes the
// close whenever the device lets it. `keep_alive` (the stream's callback
// data, a PortAudioSession) is released only once the stream is closed.
bool close_stream_within(void* stream, std::chrono::milliseconds limit,
                         std::shared_ptr<void> keep_alive);

}  // namespace nimbuswatch::audio
