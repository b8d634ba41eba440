// Stand-in for samedec in the decoder bridge tests, driven by the samples it
// is sent (signed 16-bit little-endian on standard input):
//   1..255    that byte goes to standard output (written out at each '\n')
//   256..511  the byte (value - 256) goes to standard error (likewise)
//   -1        stop reading standard input for good
//   -2        exit at once with status 0
//   -3        ignore SIGTERM from now on
// Any other value is ignored. At the end of input it exits with status 0.
// FAKE_SAMEDEC_LOG names a file that gets one line per start: the process
// id and the arguments. FAKE_SAMEDEC_DUMP names a file that gets every byte
// read from standard input. FAKE_SAMEDEC_REFUSE makes it print that text
// (and a line feed) to standard error and exit with status 2 at once, as a
// samedec that refuses its command line does.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void write_fully(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void append_to(const char* path, const std::string& text) {
    if (path == nullptr) {
        return;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_fully(fd, text);
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string start = std::to_string(::getpid());
    for (int i = 0; i < argc; ++i) {
        start += ' ';
        start += argv[i];
    }
    append_to(std::getenv("FAKE_SAMEDEC_LOG"), start + "\n");
    const char* dump = std::getenv("FAKE_SAMEDEC_DUMP");
    if (const char* refusal = std::getenv("FAKE_SAMEDEC_REFUSE")) {
        write_fully(STDERR_FILENO, std::string(refusal) + "\n");
        return 2;
    }

    std::string out_line;
    std::string err_line;
    unsigned char buf[4096];
    bool have_odd = false;
    unsigned char odd = 0;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            return 1;
        }
        if (dump != nullptr) {
            append_to(dump,
                      std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (!have_odd) {
                odd = buf[i];
                have_odd = true;
                continue;
            }
            have_odd = false;
            const auto value = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(odd | (static_cast<unsigned>(buf[i]) << 8)));
            if (value >= 1 && value <= 255) {
                out_line.push_back(static_cast<char>(value));
                if (value == '\n') {
                    write_fully(STDOUT_FILENO, out_line);
                    out_line.clear();
                }
            } else if (value >= 256 && value <= 511) {
                err_line.push_back(static_cast<char>(value - 256));
                if (value - 256 == '\n') {
                    write_fully(STDERR_FILENO, err_line);
                    err_line.clear();
                }
            } else if (value == -1) {
                while (true) {
                    ::pause();
                }
            } else if (value == -2) {
                return 0;
            } else if (value == -3) {
                ::signal(SIGTERM, SIG_IGN);
            }
        }
    }
    write_fully(STDOUT_FILENO, out_line);
    write_fully(STDERR_FILENO, err_line);
    return 0;
}
