/*
 * Feeds raw 16-bit little-endian samples through a pipe into the descriptor input and checks the
 * float blocks that arrive in the ring. The tests write to one end while the input reads the other
 * in the background; closing the write end is what signals the end of input. The remaining cases
 * cover a stop during a blocked read, a descriptor that is not open, and a read error, which must
 * be told apart from a normal end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio_input.h"

namespace nimbuswatch::audio {
namespace {

using namespace std::chrono_literals;

// Owns both pipe ends. The input under test is a local of the test body, so it is gone before
// TearDown() closes the read end.
class FdInputTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    void TearDown() override {
        close_write();
        ::close(fds_[0]);
    }
    void write_bytes(const std::string& bytes) {
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Setting -1 lets a test close the end early and TearDown() call this again without closing a
    // descriptor number that may by then belong to something else.
    void close_write() {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }
    int fds_[2] = {-1, -1};
};

// Encodes low byte first. The conversion to unsigned keeps the bit pattern of negative values:
// -32768 becomes 0x8000 and is written as 00 80.
std::string le16(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

TEST_F(FdInputTest, ConvertsSamplesAcrossSplitReadsAndDeliversTheShortLastBlock) {
    BlockRing ring(8, 4);
    auto input = make_fd_input(fds_[0], 22050, 4);
    input->start(ring);

    const std::string bytes = le16({0, 16384, -32768, 32767, -1, 256});
    // Three bytes are one and a half samples. The reader has to keep the odd byte and join it to
    // the next write, and deliver nothing before 4 frames are complete.
    write_bytes(bytes.substr(0, 3));  // a sample split between two writes
    Block block;
    EXPECT_FALSE(ring.pop(block, 50ms));
    write_bytes(bytes.substr(3));
    ASSERT_TRUE(ring.pop(block, 5s));
    ASSERT_EQ(block.frames, 4u);
    // Samples are divided by 32768: 16384 gives 0.5 and -32768 gives exactly -1, while 32767 stays
    // just below 1.
    EXPECT_FLOAT_EQ(block.samples[0], 0.0f);
    EXPECT_FLOAT_EQ(block.samples[1], 0.5f);
    EXPECT_FLOAT_EQ(block.samples[2], -1.0f);
    EXPECT_FLOAT_EQ(block.samples[3], 32767.0f / 32768.0f);
    // The last two samples are still held back as an incomplete block, and the open pipe could
    // bring more.
    EXPECT_FALSE(input->finished());

    write_bytes(std::string(1, '\x7f'));  // a lone half sample at the end is dropped
    close_write();
    ASSERT_TRUE(ring.pop(block, 5s));
    ASSERT_EQ(block.frames, 2u);
    EXPECT_FLOAT_EQ(block.samples[0], -1.0f / 32768.0f);
    EXPECT_FLOAT_EQ(block.samples[1], 256.0f / 32768.0f);
    // The last block can be popped a moment before the input marks itself finished, hence the
    // polling, for about 5 s at least.
    for (int i = 0; i < 5000 && !input->finished(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(input->finished());
    EXPECT_FALSE(input->failure().has_value());  // a normal end of input
    EXPECT_FALSE(ring.pop(block, 0ms));
    input->stop();
}

// An end of input with nothing read must not produce a block of zero frames.
TEST_F(FdInputTest, EmptyInputFinishesWithoutBlocks) {
    BlockRing ring(2, 4);
    auto input = make_fd_input(fds_[0], 22050, 4);
    input->start(ring);
    close_write();
    for (int i = 0; i < 5000 && !input->finished(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(input->finished());
    Block block;
    EXPECT_FALSE(ring.pop(block, 0ms));
}

TEST_F(FdInputTest, StopReturnsWhileThePipeIsSilent) {
    BlockRing ring(2, 4);
    auto input = make_fd_input(fds_[0], 22050, 4);
    input->start(ring);
    std::this_thread::sleep_for(20ms);  // the reader is blocked on the empty pipe
    const auto before = std::chrono::steady_clock::now();
    input->stop();
    // At once, not after some read timeout; nothing was read, so not finished.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_FALSE(input->finished());
}

// Creating the input is outside the expectation, so the refusal has to come from start(), where
// the caller can handle it before any block is awaited.
TEST_F(FdInputTest, ClosedDescriptorIsRefused) {
    BlockRing ring(2, 4);
    auto input = make_fd_input(987, 22050, 4);
    EXPECT_THROW(input->start(ring), AudioError);
}

}  // namespace
}  // namespace nimbuswatch::audio

// Opening a directory for reading succeeds, so start() has nothing to refuse and the error appears
// only in the reader. finished() becomes true as at a normal end; only failure() tells the two
// apart.
TEST(FdInputReadErrorTest, EndsTheInputAsAFailure) {
    // read() on a directory fails with EISDIR: an input that cannot be read
    // to its end must say so instead of ending like a normal end of input.
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto input = nimbuswatch::audio::make_fd_input(fd, 22050, 1024);
    nimbuswatch::audio::BlockRing ring(4, 1024);
    input->start(ring);
    for (int i = 0; i < 500 && !input->finished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(input->finished());
    const auto failure = input->failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("Cannot read raw audio"), std::string::npos) << *failure;
    // Stops the input before the descriptor is closed, so nothing is still reading from that
    // number.
    input->stop();
    ::close(fd);
}
