#include <portaudio.h>

#include "audio/audio_input.h"
#include "audio/pa_session.h"

namespace nimbuswatch::audio {

DeviceList list_devices() {
    PortAudioSession session;
    DeviceList list;
    const int count = Pa_GetDeviceCount();
    if (count < 0) {
        throw AudioError(std::string("Cannot list audio devices: ") + Pa_GetErrorText(count));
    }
    list.devices.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) {
            continue;
        }
        DeviceInfo device;
        device.index = index;
        device.name = info->name != nullptr ? info->name : "";
        device.max_input_channels = info->maxInputChannels;
        device.max_output_channels = info->maxOutputChannels;
        device.default_samplerate = info->defaultSampleRate;
        list.devices.push_back(std::move(device));
    }
    const PaDeviceIndex in = Pa_GetDefaultInputDevice();
    const PaDeviceIndex out = Pa_GetDefaultOutputDevice();
    list.default_input = in == paNoDevice ? -1 : in;
    list.default_output = out == paNoDevice ? -1 : out;
    return list;
}

}  // namespace nimbuswatch::audio
