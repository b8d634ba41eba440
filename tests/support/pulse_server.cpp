#include "support/pulse_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace nimbuswatch::test {

namespace {

std::string sink_config(const std::filesystem::path& dir) {
    return ".fail\n"
           "load-module module-native-protocol-unix socket=" +
           (dir / "run" / "native").string() +
           " auth-anonymous=1\n"
           "load-module module-null-sink sink_name=radio rate=22050 channels=1 "
           "sink_properties=device.description=Radio_Feed\n"
           "load-module module-null-sink sink_name=speaker rate=22050 channels=1 "
           "sink_properties=device.description=Alert_Speaker\n"
           "set-default-source radio.monitor\n"
           "set-default-sink speaker\n";
}

}  // namespace

std::pair<std::string, std::string> alsa_pulse_only_env(const std::filesystem::path& dir) {
    const auto path = dir / "asound.conf";
    write_file(path,
               "pcm.!default { type pulse }\nctl.!default { type pulse }\n"
               "pcm.pulse { type pulse }\nctl.pulse { type pulse }\n");
    return {"ALSA_CONFIG_PATH", path.string()};
}

bool pulse_available() {
    return !find_program("pulseaudio").empty() && !find_program("pactl").empty() &&
           !find_program("pacat").empty();
}

PulseServer::PulseServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "home");
    ::chmod((dir_ / "run").c_str(), 0700);
    write_file(dir_ / "test.pa", sink_config(dir_));
    alsa_pulse_only_env(dir_);
    start_daemon();
}

void PulseServer::start_daemon() {
    ChildOptions options;
    options.args = {"--daemonize=no",
                    "--exit-idle-time=-1",
                    "--system=false",
                    "-n",
                    "-F",
                    (dir_ / "test.pa").string(),
                    "--log-target=file:" + (dir_ / "pulse.log").string(),
                    "--log-level=notice"};
    options.env = client_env();
    daemon_ = std::make_unique<ChildProcess>(find_program("pulseaudio"), options);

    const auto pactl = find_program("pactl");
    for (int attempt = 0; attempt < 200; ++attempt) {
        ChildOptions probe;
        probe.args = {"info"};
        probe.env = client_env();
        if (run_program(pactl, probe, std::chrono::seconds(5)).status.exit_code == 0) {
            return;
        }
        if (daemon_->wait(std::chrono::milliseconds(0))) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string text = "PulseAudio did not start: " + daemon_->err() + log();
    daemon_.reset();
    throw std::runtime_error(text);
}

void PulseServer::kill_daemon() {
    if (daemon_) {
        daemon_->kill_now();
        daemon_->wait(std::chrono::seconds(10));
        daemon_.reset();
    }
}

void PulseServer::restart() {
    kill_daemon();
    start_daemon();
}

PulseServer::~PulseServer() {
    if (daemon_) {
        daemon_->send_signal(SIGTERM);
        if (!daemon_->wait(std::chrono::seconds(10))) {
            daemon_->kill_now();
        }
    }
}

std::vector<std::pair<std::string, std::string>> PulseServer::client_env() const {
    return {{"PULSE_SERVER", "unix:" + (dir_ / "run" / "native").string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"PULSE_SOURCE", "radio.monitor"},
            {"ALSA_CONFIG_PATH", (dir_ / "asound.conf").string()}};
}

bool PulseServer::play_into_radio(const std::vector<std::int16_t>& samples,
                                  std::chrono::milliseconds timeout) const {
    ChildOptions options;
    options.args = {"--playback",   "--device=radio", "--format=s16le",
                    "--rate=22050", "--channels=1",   "--raw"};
    options.env = client_env();
    options.stdin_data.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        options.stdin_data[2 * i] = static_cast<char>(v & 0xff);
        options.stdin_data[2 * i + 1] = static_cast<char>(v >> 8);
    }
    const RunResult result = run_program(find_program("pacat"), options, timeout);
    return !result.timed_out && result.status.exit_code == 0;
}

PulseServer::SpeakerRecording::SpeakerRecording(const PulseServer& server) {
    ChildOptions options;
    options.args = {"--record",           "--device=speaker.monitor",
                    "--format=float32le", "--rate=22050",
                    "--channels=1",       "--raw",
                    "--latency-msec=20"};
    options.env = server.client_env();
    parec_ = std::make_unique<ChildProcess>(find_program("pacat"), options);
    // The monitor delivers silence as soon as the stream runs: the first
    // bytes mean that nothing played from here on is missed.
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (parec_->out().size() >= 4096) {
            return;
        }
        if (parec_->wait(std::chrono::milliseconds(0))) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the speaker recording did not start: " + parec_->err());
}

std::vector<float> PulseServer::SpeakerRecording::stop() {
    // What the sink played last is still on its way through pacat.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    parec_->send_signal(SIGTERM);
    if (!parec_->wait(std::chrono::seconds(10))) {
        parec_->kill_now();
        parec_->wait(std::chrono::seconds(5));
    }
    const std::string bytes = parec_->out();
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::string PulseServer::log() const {
    return read_file(dir_ / "pulse.log");
}

}  // namespace nimbuswatch::test
