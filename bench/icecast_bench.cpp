// Figures of the Icecast live stream against a real Icecast server (started
// here on a free loopback port) and Debian's ffmpeg:
//  - the fan-out thread's time in feed_audio per 1024-sample block,
//  - CPU per audio hour of the streamer (this process: writer, drain,
//    feeding) and of its ffmpeg child,
//  - the delay from feed_audio to a listener receiving the audio.
// Usage: icecast_bench [audio seconds for the CPU figure, default 120]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "distribution/icecast_streamer.h"
#include "support/child_process.h"
#include "support/icecast_server.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using nimbuswatch::distribution::IcecastStreamer;
using nimbuswatch::distribution::IcecastStreamerOptions;

namespace {

constexpr int kRate = 22050;
constexpr std::size_t kBlock = 1024;
const auto kBlockTime = std::chrono::microseconds(kBlock * 1'000'000 / kRate);

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double child_cpu_seconds(pid_t pid) {
    const std::string text = nimbuswatch::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1.0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0;
    double stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) {
            utime = std::stod(f);
        } else if (i == 15) {
            stime = std::stod(f);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<float> tone_block(double amplitude, std::size_t offset = 0) {
    std::vector<float> b(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        b[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                       static_cast<double>(offset + i) / kRate));
    }
    return b;
}

struct Capture {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> arrivals;
    std::string body;
};

// Reads the mount, stamping when each piece of the body arrived.
Capture listen(int port, const std::string& mount, std::chrono::milliseconds duration) {
    Capture cap;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return cap;
    }
    const std::string req = "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    bool in_body = false;
    const auto end = std::chrono::steady_clock::now() + duration;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        std::string piece(buf, static_cast<std::size_t>(n));
        if (!in_body) {
            head += piece;
            const auto e = head.find("\r\n\r\n");
            if (e == std::string::npos) {
                continue;
            }
            piece = head.substr(e + 4);
            in_body = true;
        }
        cap.body += piece;
        cap.arrivals.emplace_back(now, cap.body.size());
    }
    ::close(fd);
    return cap;
}

// Decodes MP3 bytes to 16-bit samples with ffmpeg.
std::vector<std::int16_t> decode(const std::string& mp3) {
    nimbuswatch::test::TempDir dir;
    nimbuswatch::test::write_file(dir / "c.mp3", mp3);
    nimbuswatch::test::ChildOptions o;
    o.args = {"-v",  "error", "-i",  (dir / "c.mp3").string(), "-f",    "s16le",
              "-ac", "1",     "-ar", std::to_string(kRate),    "pipe:1"};
    const auto r = nimbuswatch::test::run_program(nimbuswatch::test::find_program("ffmpeg"), o);
    std::vector<std::int16_t> s(r.out.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(r.out[2 * i]) |
                                         (static_cast<std::uint8_t>(r.out[2 * i + 1]) << 8));
    }
    return s;
}

pid_t last_child_pid(const std::vector<std::string>& lines) {
    const std::string prefix = "[Icecast] ffmpeg process started (PID: ";
    pid_t pid = -1;
    for (const auto& l : lines) {
        if (l.starts_with(prefix)) {
            pid = static_cast<pid_t>(std::stoi(l.substr(prefix.size())));
        }
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    const double audio_seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    nimbuswatch::test::IcecastServer server("benchpass");
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    IcecastStreamerOptions options;
    options.ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
    IcecastStreamer streamer(
        "127.0.0.1", server.port(), "/bench.mp3", "source", "benchpass", kRate, 1, 64, "Bench",
        "Bench", "Weather", "",
        [&](const std::string& l) {
            std::lock_guard lock(lines_mutex);
            lines.push_back(l);
        },
        options);
    if (!streamer.start()) {
        std::fprintf(stderr, "the stream did not start\n");
        return 1;
    }
    pid_t ffmpeg_pid;
    {
        std::lock_guard lock(lines_mutex);
        ffmpeg_pid = last_child_pid(lines);
    }

    // 1. Latency: silence, then a tone from a known moment on.
    auto listener =
        std::async(std::launch::async, [&] { return listen(server.port(), "/bench.mp3", 12s); });
    std::this_thread::sleep_for(300ms);
    const std::vector<float> silence(kBlock, 0.0f);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 80; ++i) {  // ~3.7 s of silence
        streamer.feed_audio(std::span<const float>(silence));
        next += kBlockTime;
        std::this_thread::sleep_until(next);
    }
    const auto onset = std::chrono::steady_clock::now();
    for (int i = 0; i < 120; ++i) {  // ~5.6 s of tone, timed per call
        const auto block = tone_block(0.5, static_cast<std::size_t>(i) * kBlock);
        streamer.feed_audio(std::span<const float>(block));
        next += kBlockTime;
        std::this_thread::sleep_until(next);
    }
    const Capture cap = listener.get();
    const auto pcm = decode(cap.body);
    std::size_t first_loud = pcm.size();
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        if (std::abs(pcm[i]) > 4000) {
            first_loud = i;
            break;
        }
    }
    if (first_loud < pcm.size() && !cap.arrivals.empty()) {
        // 64 kbit/s CBR: the onset's byte in the listener's stream.
        const auto byte =
            static_cast<std::size_t>(static_cast<double>(first_loud) / kRate * 8000.0);
        auto it = std::find_if(cap.arrivals.begin(), cap.arrivals.end(),
                               [&](const auto& a) { return a.second > byte; });
        if (it != cap.arrivals.end()) {
            const double latency = std::chrono::duration<double>(it->first - onset).count();
            std::printf(
                "latency feed_audio -> listener: %.3f s (tone onset at decoded sample %zu)\n",
                latency, first_loud);
        }
    } else {
        std::printf("latency: the tone was not found in what the listener received\n");
    }

    // 2. The fan-out's time in feed_audio, in real time with a running writer.
    {
        std::vector<double> us;
        const auto block = tone_block(0.5);
        next = std::chrono::steady_clock::now();
        for (int i = 0; i < 400; ++i) {
            const auto t = std::chrono::steady_clock::now();
            streamer.feed_audio(std::span<const float>(block));
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t)
                    .count());
            next += kBlockTime;
            std::this_thread::sleep_until(next);
        }
        std::sort(us.begin(), us.end());
        std::printf(
            "feed_audio per 1024-sample block (real time, %zu blocks): median %.2f us, p99 %.2f "
            "us, max %.2f us\n",
            us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
        // With the queue full (writer behind): the drop-oldest path.
        const auto t = std::chrono::steady_clock::now();
        constexpr int kBurst = 20000;
        for (int i = 0; i < kBurst; ++i) {
            streamer.feed_audio(std::span<const float>(block));
        }
        const double per =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t)
                .count() /
            kBurst;
        std::printf("feed_audio per block, back to back (queue full, oldest dropped): %.2f us\n",
                    per);
    }
    std::this_thread::sleep_for(3s);  // let the writer drain the burst

    // 3. CPU per audio hour, fed at 4x real time so the figure comes sooner.
    {
        const auto block = tone_block(0.5);
        const double ours0 = process_cpu_seconds();
        const double ff0 = child_cpu_seconds(ffmpeg_pid);
        const auto blocks = static_cast<int>(audio_seconds * kRate / kBlock);
        next = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i) {
            streamer.feed_audio(std::span<const float>(block));
            next += kBlockTime / 4;
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(1500ms);
        const double ours = process_cpu_seconds() - ours0;
        const double ff = child_cpu_seconds(ffmpeg_pid) - ff0;
        const double hours = blocks * static_cast<double>(kBlock) / kRate / 3600.0;
        std::printf(
            "CPU per audio hour (%.0f s of audio at 4x): streamer (this process) %.2f s, ffmpeg "
            "%.2f s\n",
            hours * 3600.0, ours / hours, ff / hours);
        std::printf("blocks dropped: %llu\n",
                    static_cast<unsigned long long>(streamer.dropped_blocks()));
    }
    streamer.stop();
    return 0;
}
