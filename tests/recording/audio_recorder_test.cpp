#include "recording/audio_recorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace nimbuswatch::recording {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sample n of the test signal: a ramp that never repeats within a test, so
// a missing, doubled or misplaced sample shows.
float ramp(std::size_t n) {
    return (static_cast<float>(n % 60000) - 30000.0f + 0.5f) / 32767.0f;
}

// The 16-bit sample the recorder must write for ramp(n): the ramp sits half
// way between two steps, and the conversion truncates toward zero.
std::int16_t ramp_pcm(std::size_t n) {
    const int m = static_cast<int>(n % 60000);
    return static_cast<std::int16_t>(m >= 30000 ? m - 30000 : m - 29999);
}

// Writes `count` samples of the ramp starting at sample `first`, in blocks.
void write_ramp(AudioRecorder& recorder, std::size_t first, std::size_t count,
                std::size_t block = 1024) {
    std::vector<float> buffer;
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(block, count - done);
        buffer.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            buffer[i] = ramp(first + done + i);
        }
        recorder.write_audio(buffer);
        done += n;
    }
}

struct Wav {
    bool opened = false;
    SF_INFO info{};
    std::vector<std::int16_t> samples;
};

Wav read_wav(const fs::path& path) {
    Wav wav;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &wav.info);
    if (f == nullptr) {
        return wav;
    }
    wav.opened = true;
    wav.samples.resize(static_cast<std::size_t>(wav.info.frames * wav.info.channels));
    const sf_count_t got = sf_readf_short(f, wav.samples.data(), wav.info.frames);
    wav.samples.resize(static_cast<std::size_t>(got * wav.info.channels));
    sf_close(f);
    return wav;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    }
    return v;
}

// The file is a mono 16-bit PCM WAV whose header sizes match its length,
// holding exactly the ramp samples [first, first + count).
void expect_ramp_wav(const fs::path& path, std::size_t first, std::size_t count,
                     int sample_rate = 22050) {
    SCOPED_TRACE(path.string());
    const std::string bytes = test::read_file(path);
    ASSERT_EQ(bytes.size(), 44 + 2 * count);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
    const Wav wav = read_wav(path);
    ASSERT_TRUE(wav.opened);
    EXPECT_EQ(wav.info.channels, 1);
    EXPECT_EQ(wav.info.samplerate, sample_rate);
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(wav.samples.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        if (wav.samples[i] != ramp_pcm(first + i)) {
            ADD_FAILURE() << "sample " << i << " is " << wav.samples[i] << ", expected "
                          << ramp_pcm(first + i);
            return;
        }
    }
}

std::uintmax_t size_of(const fs::path& path) {
    return fs::file_size(path);
}

TEST(AudioRecorder, EmptyRecordingIsValidHeaderOnlyWav) {
    TempDir dir;
    AudioRecorder recorder(22050, dir / "rec");
    EXPECT_FALSE(recorder.is_recording());
    const fs::path path = recorder.start_recording("EAS_RWT_20260101_120000");
    EXPECT_EQ(path, dir / "rec" / "EAS_RWT_20260101_120000.wav");
    EXPECT_TRUE(recorder.is_recording());
    const auto stopped = recorder.stop_recording();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, path);
    EXPECT_FALSE(recorder.is_recording());
    expect_ramp_wav(path, 0, 0);
    EXPECT_FALSE(recorder.stop_recording().has_value());
}

TEST(AudioRecorder, CreatesNestedOutputDirectory) {
    TempDir dir;
    AudioRecorder recorder(22050, dir / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_EQ(recorder.output_dir(), dir / "a" / "b" / "c");
}

TEST(AudioRecorder, WritesOncePerSecondAndKeepsEverySample) {
    TempDir dir;
    AudioRecorder recorder(22050, dir.path(), 0.0);
    const fs::path path = recorder.start_recording("TONE_1050Hz_20260101_120000");
    EXPECT_EQ(size_of(path), 44u);
    std::size_t written = 0;
    for (int block = 1; block <= 33; ++block) {  // 33 x 1024 >= 1.5 s
        write_ramp(recorder, written, 1024);
        written += 1024;
        if (block == 21) {
            EXPECT_EQ(size_of(path), 44u) << "no write before one second of audio";
        }
        if (block == 22) {
            EXPECT_EQ(size_of(path), 44u + 2 * 22528) << "the first write holds 22528 samples";
            expect_ramp_wav(path, 0, 22528);
        }
    }
    EXPECT_EQ(size_of(path), 44u + 2 * 22528);
    ASSERT_EQ(recorder.stop_recording(), path);
    expect_ramp_wav(path, 0, written);
}

TEST(AudioRecorder, ConvertsByClippingAndTruncating) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {{1.7f, 32767},      {-3.0f, -32767},
                          {0.5f, 16383},      {-0.5f, -16383},
                          {1.0f, 32767},      {-1.0f, -32767},
                          {0.0f, 0},          {-1e-9f, 0},
                          {std::nanf(""), 0}, {std::numeric_limits<float>::infinity(), 32767}};
    std::vector<float> block;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(AudioRecorder::to_pcm16(c.in), c.out);
        block.push_back(c.in);
    }
    TempDir dir;
    AudioRecorder recorder(22050, dir.path(), 0.0);
    const fs::path path = recorder.start_recording("conv");
    recorder.write_audio(block);
    recorder.stop_recording();
    const Wav wav = read_wav(path);
    ASSERT_EQ(wav.samples.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(wav.samples[i], cases[i].out) << "sample " << i;
    }
}

TEST(AudioRecorder, StartWhileRecordingClosesOldFileCompletely) {
    TempDir dir;
    AudioRecorder recorder(22050, dir.path(), 0.0);
    const fs::path first = recorder.start_recording("first");
    write_ramp(recorder, 0, 30000);  // one flush and 7472 samples still buffered
    const fs::path second = recorder.start_recording("second");
    EXPECT_EQ(second, dir / "second.wav");
    EXPECT_TRUE(recorder.is_recording());
    expect_ramp_wav(first, 0, 30000);
    write_ramp(recorder, 30000, 5000);
    ASSERT_EQ(recorder.stop_recording(), second);
    expect_ramp_wav(second, 30000, 5000);
}

TEST(AudioRecorder, StartReplacesExistingFile) {
    TempDir dir;
    test::write_file(dir / "again.wav", std::string(100000, 'x'));
    AudioRecorder recorder(22050, dir.path(), 0.0);
    const fs::path path = recorder.start_recording("again");
    write_ramp(recorder, 0, 100);
    recorder.stop_recording();
    expect_ramp_wav(path, 0, 100);
}

TEST(AudioRecorder, PreRollHoldsTheMostRecentSamplesOldestFirst) {
    struct Case {
        int sample_rate;
        double seconds;
        std::size_t block;
        std::size_t before;    // samples written before start_recording
        std::size_t expected;  // pre-roll length
    };
    const Case cases[] = {
        {1000, 0.5, 128, 1700, 500},          // wrapped ring
        {1000, 0.5, 700, 1400, 500},          // blocks larger than the pre-buffer
        {1000, 0.5, 128, 300, 300},           // not yet full
        {1000, 0.0, 128, 1000, 0},            // off
        {1000, 0.0015, 128, 1000, 1},         // int(1.5) samples
        {22050, 10.0, 1024, 300000, 220500},  // the coordinator's default length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sample_rate << " Hz, " << c.seconds << " s, block "
                                          << c.block << ", " << c.before << " before");
        TempDir dir;
        AudioRecorder recorder(c.sample_rate, dir.path(), c.seconds);
        write_ramp(recorder, 0, c.before, c.block);
        const fs::path path = recorder.start_recording("alert");
        // The pre-roll is in the file at once, ahead of the recording proper.
        expect_ramp_wav(path, c.before - c.expected, c.expected, c.sample_rate);
        write_ramp(recorder, c.before, 200, c.block);
        recorder.stop_recording();
        expect_ramp_wav(path, c.before - c.expected, c.expected + 200, c.sample_rate);
    }
}

TEST(AudioRecorder, PreBufferIsEmptiedByStart) {
    TempDir dir;
    AudioRecorder recorder(1000, dir.path(), 0.5);
    write_ramp(recorder, 0, 2000, 100);
    recorder.start_recording("a");
    write_ramp(recorder, 2000, 200, 100);
    recorder.stop_recording();
    // Only what came after the first start, not the samples already used.
    const fs::path b = recorder.start_recording("b");
    recorder.stop_recording();
    expect_ramp_wav(b, 2000, 200, 1000);
}

TEST(AudioRecorder, WritesMono) {
    TempDir dir;
    AudioRecorder recorder(22050, dir.path(), 0.0);
    const fs::path path = recorder.start_recording("mono");
    write_ramp(recorder, 0, 3000);
    recorder.stop_recording();
    expect_ramp_wav(path, 0, 3000);
}

TEST(AudioRecorder, DestructorClosesOpenRecording) {
    TempDir dir;
    fs::path path;
    {
        AudioRecorder recorder(22050, dir.path(), 0.0);
        path = recorder.start_recording("unfinished");
        write_ramp(recorder, 0, 25000);
    }
    expect_ramp_wav(path, 0, 25000);
}

TEST(AudioRecorder, OutputDirectoryThatCannotBeCreatedFailsConstruction) {
    TempDir dir;
    test::write_file(dir / "plain_file", "x");
    for (const fs::path& bad : {dir / "plain_file", dir / "plain_file" / "sub"}) {
        SCOPED_TRACE(bad.string());
        try {
            AudioRecorder recorder(22050, bad);
            ADD_FAILURE() << "no error";
        } catch (const RecorderError& e) {
            EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
        }
    }
}

TEST(AudioRecorder, FileThatCannotBeCreatedLeavesRecorderIdle) {
    TempDir dir;
    AudioRecorder recorder(22050, dir.path(), 0.0);
    fs::create_directory(dir / "taken.wav");  // a directory where the file should go
    const fs::path open = recorder.start_recording("open");
    write_ramp(recorder, 0, 1000);
    try {
        recorder.start_recording("taken");
        ADD_FAILURE() << "no error";
    } catch (const RecorderError& e) {
        EXPECT_NE(std::string(e.what()).find("taken.wav"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_FALSE(recorder.stop_recording().has_value());
    expect_ramp_wav(open, 0, 1000);  // the earlier recording was closed first

    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(recorder.start_recording(name), RecorderError);
        EXPECT_FALSE(recorder.is_recording());
    }
    EXPECT_FALSE(fs::exists(dir / "a"));

    const fs::path next = recorder.start_recording("next");
    write_ramp(recorder, 0, 10);
    EXPECT_EQ(recorder.stop_recording(), next);
}

// Lowers this process's file size limit (writes past it fail with EFBIG
// instead of raising SIGXFSZ) until the end of the scope.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(AudioRecorder, WriteFailureDuringFlushKeepsWhatWasWritten) {
    // A limit of 30044 bytes lets 15000 samples through; 30045 lets half a
    // sample more, which must not count.
    for (rlim_t limit : {rlim_t{30044}, rlim_t{30045}}) {
        SCOPED_TRACE(limit);
        TempDir dir;
        AudioRecorder recorder(22050, dir.path(), 0.0);
        const fs::path path = recorder.start_recording("full");
        {
            FileSizeLimit guard(limit);
            write_ramp(recorder, 0, 21 * 1024);
            try {
                write_ramp(recorder, 21 * 1024, 1024);
                ADD_FAILURE() << "no error";
            } catch (const RecorderError& e) {
                EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
            }
            EXPECT_FALSE(recorder.is_recording());
            EXPECT_FALSE(recorder.stop_recording().has_value()) << "nothing reported as saved";
            write_ramp(recorder, 0, 5000);  // idle again: blocks are simply taken
        }
        expect_ramp_wav(path, 0, 15000);

        const fs::path next = recorder.start_recording("next");
        write_ramp(recorder, 0, 30000);
        EXPECT_EQ(recorder.stop_recording(), next);
        expect_ramp_wav(next, 0, 30000);
    }
}

TEST(AudioRecorder, WriteFailureAtStopIsReported) {
    TempDir dir;
    AudioRecorder recorder(22050, dir.path(), 0.0);
    const fs::path path = recorder.start_recording("short");
    write_ramp(recorder, 0, 10000);  // still in the write buffer
    {
        FileSizeLimit guard(44 + 1000);
        EXPECT_THROW(recorder.stop_recording(), RecorderError);
    }
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_FALSE(recorder.stop_recording().has_value());
    expect_ramp_wav(path, 0, 500);
}

TEST(AudioRecorder, FailureWhileWritingPreRollFailsStart) {
    TempDir dir;
    AudioRecorder recorder(22050, dir.path(), 10.0);
    write_ramp(recorder, 0, 220500);
    {
        FileSizeLimit guard(44 + 200);
        EXPECT_THROW(recorder.start_recording("preroll"), RecorderError);
        EXPECT_FALSE(recorder.is_recording());
        // Too small even for the header: no file is left.
        FileSizeLimit tighter(20);
        EXPECT_THROW(recorder.start_recording("noheader"), RecorderError);
        EXPECT_FALSE(fs::exists(dir / "noheader.wav"));
    }
    expect_ramp_wav(dir / "preroll.wav", 0, 100);
}

// A small tmpfs that fills up for real (needs the right to mount; skipped
// otherwise). Unmounted at scope exit.
class SmallTmpfs {
  public:
    explicit SmallTmpfs(const fs::path& at, const char* size) : path_(at) {
        fs::create_directories(at);
        mounted_ =
            ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path path_;
    bool mounted_ = false;
};

TEST(AudioRecorder, DiskFullMidRecording) {
    TempDir dir;
    SmallTmpfs disk(dir / "disk", "64k");
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    AudioRecorder recorder(22050, dir / "disk", 0.0);
    const fs::path path = recorder.start_recording("EAS_TOR_20260101_120000");
    std::size_t written = 0;
    bool failed = false;
    for (int block = 0; block < 200 && !failed; ++block) {
        try {
            write_ramp(recorder, written, 1024);
            written += 1024;
        } catch (const RecorderError& e) {
            failed = true;
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_FALSE(recorder.stop_recording().has_value());
    // What the file holds is a whole, readable prefix of the audio.
    const std::size_t kept = (size_of(path) - 44) / 2;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, written);
    expect_ramp_wav(path, 0, kept);

    // Room again: the next alert is recorded.
    fs::remove(path);
    const fs::path next = recorder.start_recording("EAS_TOR_20260101_121000");
    write_ramp(recorder, 0, 22050);
    EXPECT_EQ(recorder.stop_recording(), next);
    expect_ramp_wav(next, 0, 22050);
}

// Kills the child at scope exit, whatever happened.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() { kill_and_wait(); }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    int kill_and_wait() {
        int status = 0;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return status;
    }

  private:
    pid_t pid_;
};

TEST(AudioRecorder, FileOfKilledProcessHoldsEverythingUpToLastFlush) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        try {
            AudioRecorder recorder(22050, dir.path(), 0.0);
            recorder.start_recording("killed");
            write_ramp(recorder, 0, 44 * 1024);     // two flushes of 22528
            write_ramp(recorder, 44 * 1024, 5000);  // buffered, lost with the process
            const char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            for (;;) {
                ::pause();
            }
        } catch (...) {
            ::_exit(3);
        }
    }
    ChildGuard child(pid);
    ::close(ready[1]);
    char byte = 0;
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ASSERT_EQ(got, 1) << "the recording child failed";
    const int status = child.kill_and_wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    expect_ramp_wav(dir / "killed.wav", 0, 2 * 22528);
}

TEST(AudioRecorder, ConcurrentStartStopAndWritesKeepFilesWhole) {
    TempDir dir;
    AudioRecorder recorder(22050, dir.path(), 0.1);
    // Each round hands the writer a fixed number of blocks, written while the
    // round starts and stops recordings: the work is bounded however slowly
    // the machine runs (an unbounded writer filled the disk on a loaded one).
    constexpr int kRounds = 40;
    constexpr int kBlocksPerRound = 16;
    std::atomic<int> budget{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> block(1024, 0.25f);
        while (true) {
            if (budget.load() > 0) {
                recorder.write_audio(block);
                budget.fetch_sub(1);
            } else if (done) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<fs::path> paths;
    for (int i = 0; i < kRounds; ++i) {
        paths.push_back(recorder.start_recording("r" + std::to_string(i)));
        budget.fetch_add(kBlocksPerRound);
        for (int spin = 0; spin < 2000 && budget.load() > 0; ++spin) {
            std::this_thread::yield();
        }
        if (i % 2 == 0) {
            recorder.stop_recording();
        }
    }
    recorder.stop_recording();
    done = true;
    writer.join();
    std::uintmax_t total_bytes = 0;
    for (const auto& path : paths) {
        SCOPED_TRACE(path.string());
        const std::string bytes = test::read_file(path);
        total_bytes += bytes.size();
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes.size() % 2, 0u);
        EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
        const Wav wav = read_wav(path);
        ASSERT_TRUE(wav.opened);
        for (auto s : wav.samples) {
            ASSERT_EQ(s, 8191);  // 0.25 * 32767, truncated
        }
    }
    // Every block went to at most one file (plus each file's pre-roll).
    EXPECT_LE(total_bytes, static_cast<std::uintmax_t>(kRounds) * (44 + 2 * 2205 + 2 * 1024) +
                               2u * 1024 * kRounds * kBlocksPerRound);
}

}  // namespace
}  // namespace nimbuswatch::recording
