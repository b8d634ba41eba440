// Recording upload figures on loopback: throughput of a 10 MB WAV over SFTP
// (OpenSSH), FTP and FTPS (vsftpd), the time from queue_upload (the moment a
// recording is closed) until the file is complete under its own name on the
// server, on a new and on a kept connection, and how long a frozen SFTP
// session (its sshd child stopped) holds the uploader at the stall limit.
// Needs root (test servers).
//
//   build/bin/upload_bench [repeats] [stall seconds, default 60]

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
         const std::filesystem::path& work, const std::filesystem::path& ca_file = {}) {
    nimbuswatch::distribution::RecordingUploaderOptions options;
    options.known_hosts_file = work / (std::string(protocol) + "_known_hosts");
    options.ca_file = ca_file;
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

// Freezes the session an upload has kept and queues the next file: the time
// until the uploader gives the frozen connection up (and then uses a new one).
void frozen(int stall_seconds, const std::filesystem::path& work) {
    nimbuswatch::test::SshServer ssh;
    nimbuswatch::distribution::RecordingUploaderOptions options;
    options.known_hosts_file = work / "frozen_known_hosts";
    options.timeouts.stall = seconds(stall_seconds);
    std::mutex mutex;
    std::condition_variable cv;
    steady_clock::time_point gave_up{};
    RecordingUploader uploader(
        "both", "sftp", "127.0.0.1", ssh.port(), nimbuswatch::test::kUploadTestUser,
        nimbuswatch::test::kUploadTestPassword, ssh.root().string(), "",
        [&](UploadLogLevel, const std::string& line) {
            if (line.find("Kept connection failed") != std::string::npos) {
                std::lock_guard lock(mutex);
                gave_up = steady_clock::now();
                cv.notify_all();
            }
        },
        options);
    uploader.start();
    const auto first = work / "frozen_first.wav";
    write_random(first, 1000, 7);
    uploader.queue_upload(first.string());
    wait_arrival(ssh.root() / first.filename(), 1000, steady_clock::now());
    ssh.freeze_sessions();
    const auto next = work / "frozen_next.wav";
    write_random(next, 2'600'000, 8);
    const auto t0 = steady_clock::now();
    uploader.queue_upload(next.string());
    {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, seconds(stall_seconds + 60),
                    [&] { return gave_up != steady_clock::time_point{}; });
    }
    const double held = duration<double>(gave_up - t0).count();
    const double arrived = wait_arrival(ssh.root() / next.filename(), 2'600'000, t0);
    uploader.stop();
    std::printf(
        "sftp frozen session, stall limit %d s: given up after %.2f s (clean-up included), the "
        "file on the server over a new connection after %.2f s\n",
        stall_seconds, held, arrived);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int stall = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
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
    {
        nimbuswatch::test::FtpServerOptions tls;
        tls.tls = true;
        nimbuswatch::test::FtpServer ftps(tls);
        run("ftps", ftps.port(), ftps.root(), repeats, work.path(), ftps.ca_file());
    }
    frozen(stall, work.path());
    return 0;
}
