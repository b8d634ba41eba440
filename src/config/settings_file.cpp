#include "config/settings_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "config/config_error.h"

namespace nimbuswatch::config {

namespace {

namespace fs = std::filesystem;

std::string reason(int error) {
    return std::generic_category().message(error);
}

// Closes the descriptor on scope exit unless release() took it.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file the settings end up in: a symbolic link is followed so that the
// file it points to is replaced (or created, for a link to a file that does
// not exist yet), not the link. Throws ConfigError for a loop of links.
fs::path target_of(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    fs::path target(path);
    for (int hops = 0;; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(target, ec)) {
            return target;
        }
        if (hops == kMaxLinks) {
            throw ConfigError(
                fmt::format("cannot write settings file '{}': {}", path, reason(ELOOP)));
        }
        fs::path link = fs::read_symlink(target, ec);
        if (ec) {
            return target;
        }
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
}

}  // namespace

std::string read_settings_file(const std::string& path) {
    const auto fail = [&](int error) {
        throw ConfigError(fmt::format("cannot read settings file '{}': {}", path, reason(error)));
    };
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        fail(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        fail(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw ConfigError(fmt::format("cannot read settings file '{}': not a regular file", path));
    }
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        if (n == 0) {
            break;
        }
        if (text.size() + static_cast<size_t>(n) > kMaxSettingsFileBytes) {
            throw ConfigError(fmt::format(
                "cannot read settings file '{}': larger than {} bytes, not a settings file", path,
                kMaxSettingsFileBytes));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

void write_settings_file(const std::string& path, const std::string& text) {
    const auto fail = [&](const std::string& why) {
        throw ConfigError(fmt::format("cannot write settings file '{}': {}", path, why));
    };
    if (path.empty()) {
        fail("no path given");
    }
    const fs::path target = target_of(path);
    if (target.filename().empty()) {
        fail("the path names a directory");
    }
    fs::path directory = target.parent_path();
    if (directory.empty()) {
        directory = ".";
    }

    std::string temp_leaf = ".";
    temp_leaf += target.filename().string();
    temp_leaf += ".XXXXXX";
    std::string temp_name = (directory / temp_leaf).string();
    FileDescriptor fd(::mkostemp(temp_name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        fail(reason(errno));
    }
    // From here on a failure removes the temporary file again.
    bool renamed = false;
    struct TempRemover {
        const std::string& name;
        const bool& renamed;
        ~TempRemover() {
            if (!renamed) {
                ::unlink(name.c_str());
            }
        }
    } remover{temp_name, renamed};

    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !write_all(fd.get(), text) ||
        ::fsync(fd.get()) != 0) {
        fail(reason(errno));
    }
    if (::close(fd.release()) != 0) {
        fail(reason(errno));
    }
    if (::rename(temp_name.c_str(), target.c_str()) != 0) {
        fail(reason(errno));
    }
    renamed = true;

    // Make the rename itself durable; the new file is in place either way.
    FileDescriptor dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) {
        ::fsync(dir_fd.get());
    }
}

}  // namespace nimbuswatch::config
