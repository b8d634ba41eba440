// Recording upload figures on loopback: throughput of a 10 MB WAV over SFTP
// (OpenSSH) and FTP (vsftpd), and the time from queue_upload (the moment a
// recording is closed) until the file is complete under its own name on the
// server, on a new and on a kept connection. Needs root (test servers).
//
//   build/bin/upload_bench [repeats]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "distribution/recording_uploader.h"
#include "support/temp_dir.h"
#include "support/upload_servers.h"

using namespace std::chrono;
using nimbuswatch::distribution::RecordingUploader;
using nimbuswatch::distribution::UploadLogLevel;

namespace {

void write_random(const std::filesystem::path& path, std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data) {
        c = static_cast<char>(gen() & 0xff);
    }
    nimbuswatch::test::write_file(path, data);
}

// Waits until `path` exists with `size` bytes; seconds since `from`.
double wait_arrival(const std::filesystem::path& path, std::uintmax_t size,
                    steady_clock::time_point from) {
    const auto deadline = from + seconds(120);
    std::error_code ec;
    while (steady_clock::now() < deadline) {
        if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) == size) {
            return duration<double>(steady_clock::now() - from).count();
        }
        std::this_thread::sleep_for(microseconds(200));
    }
    return -1.0;
}

void run(const char* protocol, int port, const std::filesystem::path& root, int repeats,
         const std::filesystem::path& work) {
    nimbuswatch::distribution::RecordingUploaderOptions options;
    options.known_hosts_file = work / (std::string(protocol) + "_known_hosts");
    std::mutex mutex;
    int failures = 0;
    RecordingUploader uploader(
        "both", protocol, "127.0.0.1", port, nimbuswatch::test::kUploadTestUser,
        nimbuswatch::test::kUploadTestPassword, root.string(), "",
        [](UploadLogLevel, const std::string&) {}, options);
    uploader.set_error_callback([&](const std::string& m) {
        std::lock_guard lock(mutex);
        ++failures;
        std::fprintf(stderr, "error: %s\n", m.c_str());
    });
    uploader.start();

    // A one-minute recording at 22050 Hz, 16-bit mono: about 2.6 MB.
    const std::size_t minute = 44 + 22050 * 2 * 60;
    const auto first = work / (std::string(protocol) + "_first.wav");
    write_random(first, minute, 1);
    auto t0 = steady_clock::now();
    uploader.queue_upload(first.string());
    const double fresh = wait_arrival(root / first.filename(), minute, t0);

    double kept_total = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto file = work / (std::string(protocol) + "_minute" + std::to_string(i) + ".wav");
        write_random(file, minute, 10 + i);
        t0 = steady_clock::now();
        uploader.queue_upload(file.string());
        kept_total += wait_arrival(root / file.filename(), minute, t0);
    }

    const std::size_t big = 10 * 1000 * 1000;
    double best = 1e9;
    double total = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto file = work / (std::string(protocol) + "_10mb" + std::to_string(i) + ".wav");
        write_random(file, big, 100 + i);
        t0 = steady_clock::now();
        uploader.queue_upload(file.string());
        const double s = wait_arrival(root / file.filename(), big, t0);
        best = std::min(best, s);
        total += s;
    }
    uploader.stop();
    std::printf(
        "%-4s close->arrival, 2.6 MB recording: new connection %.1f ms, kept connection "
        "%.1f ms (mean of %d)\n",
        protocol, fresh * 1000, kept_total / repeats * 1000, repeats);
    std::printf(
        "%-4s 10 MB WAV: mean %.1f ms (%.0f MB/s), best %.1f ms (%.0f MB/s), %d runs, "
        "%d failures\n",
        protocol, total / repeats * 1000, big / 1e6 / (total / repeats), best * 1000,
        big / 1e6 / best, repeats, failures);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string why = nimbuswatch::test::upload_servers_unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "upload_bench: %s\n", why.c_str());
        return 1;
    }
    nimbuswatch::test::TempDir work;
    {
        nimbuswatch::test::SshServer ssh;
        run("sftp", ssh.port(), ssh.root(), repeats, work.path());
    }
    {
        nimbuswatch::test::FtpServer ftp;
        run("ftp", ftp.port(), ftp.root(), repeats, work.path());
    }
    return 0;
}
