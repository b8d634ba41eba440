// Ctrl+C in a terminal: the signal goes to the whole foreground process
// group. The samedec child, in a group of its own, must not see it: the
// monitor stops once and ends the child itself, without a decoder error.

#include <signal.h>

#include "e2e_fixture.h"

namespace nimbuswatch::test {
namespace {

using namespace std::chrono_literals;

TEST_F(E2eTest, SignalToTheWholeProcessGroupStopsOnceWithoutADecoderError) {
    write_settings("");
    write_wav(dir() / "quiet.wav", std::vector<float>(22050 * 60, 0.0f), 22050);
    // Each signal a few times: a child that does get it dies while blocks
    // still flow only most of the time.
    for (const int signo : {SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
        ChildOptions o = options({"--nogui", "--input", "quiet.wav"});
        o.own_process_group = true;
        ChildProcess monitor(nimbuswatch_binary(), o);
        ASSERT_TRUE(monitor.wait_for_output(ChildProcess::Stream::err,
                                            "Nimbuswatch is now monitoring...", 30s))
            << monitor.err();
        // Some audio through the decoder first.
        std::this_thread::sleep_for(500ms);
        monitor.send_signal_to_group(signo);
        const auto status = monitor.wait(30s);
        ASSERT_TRUE(status) << monitor.err();
        EXPECT_EQ(status->exit_code, 0) << monitor.out() << monitor.err();
        const std::string all = monitor.out() + monitor.err();
        EXPECT_EQ(all.find("Pipe error"), std::string::npos) << all;
        EXPECT_EQ(count_of(monitor.err(), "Stopping Nimbuswatch..."), 1u) << all;
        EXPECT_EQ(count_of(monitor.err(), "Nimbuswatch stopped"), 1u) << all;
    }
}

}  // namespace
}  // namespace nimbuswatch::test
