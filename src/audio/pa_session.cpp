#include "audio/pa_session.h"

#include <portaudio.h>

#include <mutex>
#include <string>

#include "audio/audio_input.h"

namespace nimbuswatch::audio {

namespace {

std::mutex& session_mutex() {
    static std::mutex mutex;
    return mutex;
}

int session_count = 0;

}  // namespace

PortAudioSession::PortAudioSession() {
    std::lock_guard lock(session_mutex());
    if (session_count == 0) {
        const PaError err = Pa_Initialize();
        if (err != paNoError) {
            throw AudioError(std::string("PortAudio cannot start: ") + Pa_GetErrorText(err));
        }
    }
    ++session_count;
}

PortAudioSession::~PortAudioSession() {
    std::lock_guard lock(session_mutex());
    if (--session_count == 0) {
        Pa_Terminate();
    }
}

}  // namespace nimbuswatch::audio
