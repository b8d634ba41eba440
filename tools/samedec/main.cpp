// samedec: decodes SAME headers from raw s16le mono audio.
//
//   samedec -r RATE [-v] [--file PATH|-]
//
// Standard output carries only the decoded messages, one per line and
// flushed at once: each header as its "ZCZC..." text and each end of
// message as "NNNN". With -v, diagnostic lines go to standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "same/same_decoder.h"
#include "same/same_encoder.h"

namespace {

void usage() {
    std::fputs(
        "usage: samedec -r RATE [-v] [--file PATH]\n"
        "  -r, --rate RATE   sample rate of the input in Hz (8000..192000)\n"
        "  -v, --verbose     diagnostic lines on standard error\n"
        "  --file PATH       raw signed 16-bit little-endian mono input; - (the\n"
        "                    default) is standard input\n"
        "Prints each SAME header (ZCZC...) and end of message (NNNN) on its own line.\n",
        stderr);
}

bool write_line(std::FILE* stream, const std::string& line) {
    return std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
           std::fputc('\n', stream) != EOF && std::fflush(stream) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    long rate = 0;
    bool verbose = false;
    std::string path = "-";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "samedec: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "-r" || arg == "--rate") {
            const char* text = value();
            char* end = nullptr;
            errno = 0;
            rate = std::strtol(text, &end, 10);
            if (errno != 0 || end == text || *end != '\0') {
                std::fprintf(stderr, "samedec: bad rate \"%s\"\n", text);
                return 2;
            }
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else if (arg == "--file") {
            path = value();
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "samedec: unknown argument \"%s\"\n", arg.c_str());
            usage();
            return 2;
        }
    }
    if (rate < nimbuswatch::same::kMinSampleRate || rate > nimbuswatch::same::kMaxSampleRate) {
        std::fputs("samedec: -r RATE (8000..192000 Hz) is required\n", stderr);
        usage();
        return 2;
    }

    int fd = STDIN_FILENO;
    if (path != "-") {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "samedec: cannot open %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    bool output_failed = false;
    nimbuswatch::same::SameDecoder decoder(
        static_cast<int>(rate),
        [&](const std::string& line) {
            if (!write_line(stdout, line)) {
                output_failed = true;
            }
        },
        verbose ? nimbuswatch::same::SameDecoder::LineHandler(
                      [](const std::string& line) { write_line(stderr, "samedec: " + line); })
                : nimbuswatch::same::SameDecoder::LineHandler{});

    std::vector<unsigned char> buffer(16384);
    std::vector<std::int16_t> samples;
    std::size_t carry = 0;  // an odd byte left from the previous read
    while (!output_failed) {
        const ssize_t got = ::read(fd, buffer.data() + carry, buffer.size() - carry);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "samedec: read failed: %s\n", std::strerror(errno));
            return 1;
        }
        if (got == 0) {
            break;
        }
        const std::size_t bytes = carry + static_cast<std::size_t>(got);
        const std::size_t count = bytes / 2;
        samples.resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            samples[k] = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(buffer[2 * k] | (buffer[2 * k + 1] << 8)));
        }
        carry = bytes % 2;
        if (carry != 0) {
            buffer[0] = buffer[bytes - 1];
        }
        decoder.process(std::span<const std::int16_t>(samples));
    }
    decoder.finish();
    if (verbose) {
        write_line(stderr, "samedec: end of input after " +
                               std::to_string(decoder.samples_processed()) + " samples");
    }
    return output_failed ? 1 : 0;
}
