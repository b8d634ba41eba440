// Time from a SAME header to the start of the alert command: the header is
// handed to the coordinator's event handler (as the fan-out thread does) and
// the command is `date +%s%N`, whose first output line (its own reading of
// the clock) shows when it ran. Also the handler's own time on the fan-out
// thread, with and without a command. Real child processes; machine-dependent.
//
//     build/bin/command_bench [runs]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "detection/eas_header.h"
#include "monitor/nwr_recorder.h"
#include "monitor/program_log.h"

namespace {

using nimbuswatch::config::Config;
using nimbuswatch::monitor::NWRRecorder;
using nimbuswatch::monitor::NWRRecorderOptions;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

nimbuswatch::detection::EASHeader header(int n) {
    nimbuswatch::detection::EASHeader h;
    h.raw = "ZCZC-WXR-TOR-048201+0030-" + std::to_string(1000000 + n) + "-KHGX/NWS-";
    h.originator = "WXR";
    h.event_code = "TOR";
    h.locations = {"048201"};
    h.duration_minutes = 30;
    return h;
}

struct Figures {
    std::vector<double> handler_ms;
    std::vector<double> start_ms;
};

void print(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-46s  (none)\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
    std::printf("%-46s  median %6.2f ms   p90 %6.2f ms   max %6.2f ms   (%zu runs)\n", what,
                at(0.5), at(0.9), v.back(), v.size());
}

Figures measure(bool with_command, int runs) {
    char pattern[] = "/tmp/nwcmdbench.XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    Config config;
    config.output_dir = (dir / "out").string();
    config.eas_enabled = false;
    config.tone_enabled = false;
    config.pre_buffer_seconds = 0.0;
    if (with_command) {
        config.command_on_alert = "/bin/date +%s%N";
    }
    std::FILE* console = std::fopen("/dev/null", "w");
    NWRRecorderOptions options;
    options.console = console;
    Figures f;
    std::vector<std::int64_t> sent;
    {
        NWRRecorder recorder(config, nullptr, options);
        for (int i = 0; i < runs; ++i) {
            const std::int64_t t0 = now_ns();
            recorder._on_eas_event("header", header(i));
            f.handler_ms.push_back(static_cast<double>(now_ns() - t0) / 1e6);
            sent.push_back(t0);
            recorder._on_eas_event("eom", nimbuswatch::detection::EndOfMessage{});
            // One alert at a time, as a receiver hears them.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        recorder.stop();
    }
    nimbuswatch::monitor::ProgramLog::instance().replace_outputs(
        nimbuswatch::util::SystemClock::instance(), {});
    std::fclose(console);
    if (with_command) {
        // "[date] 1700000000123456789", one line per run, in order.
        for (const auto& entry : std::filesystem::directory_iterator(dir / "out" / "logs")) {
            std::ifstream in(entry.path());
            std::size_t run = 0;
            for (std::string line; std::getline(in, line) && run < sent.size();) {
                const auto at = line.find("[date] ");
                if (at != std::string::npos) {
                    const std::int64_t ran = std::stoll(line.substr(at + 7));
                    f.start_ms.push_back(static_cast<double>(ran - sent[run++]) / 1e6);
                }
            }
        }
    }
    std::filesystem::remove_all(dir);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const Figures plain = measure(false, runs);
    const Figures command = measure(true, runs);
    print("header handling, no command", plain.handler_ms);
    print("header handling, with the command's start", command.handler_ms);
    print("header to the command's first instruction", command.start_ms);
    return 0;
}
