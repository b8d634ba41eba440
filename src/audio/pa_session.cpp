#include "audio/pa_session.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio_input.h"

namespace nimbuswatch::audio {

namespace {

std::mutex& session_mutex() {
    static std::mutex mutex;
    return mutex;
}

int session_count = 0;

// PortAudio probes every ALSA device name it knows and tries to reach a JACK
// server; both libraries report every miss on standard error. Those lines
// say nothing about the device the monitor uses, so they are dropped unless
// debugging.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack_message(const char*) {}

void silence_alsa_probe_messages() {
    const char* debug = std::getenv("NIMBUSWATCH_DEBUG");
    if (debug == nullptr || std::strcmp(debug, "1") != 0) {
        snd_lib_error_set_handler(&quiet_alsa_errors);
        jack_set_error_function(&quiet_jack_message);
        jack_set_info_function(&quiet_jack_message);
    }
}

}  // namespace

PortAudioSession::PortAudioSession() {
    std::lock_guard lock(session_mutex());
    if (session_count == 0) {
        silence_alsa_probe_messages();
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

bool close_stream_within(void* stream, std::chrono::milliseconds limit,
                         std::shared_ptr<void> keep_alive) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool closed = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([stream, done, keep = std::move(keep_alive)]() mutable {
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        keep.reset();
        {
            std::lock_guard lock(done->mutex);
            done->closed = true;
        }
        done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    return done->cv.wait_for(lock, limit, [&] { return done->closed; });
}

}  // namespace nimbuswatch::audio
