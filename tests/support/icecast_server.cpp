#include "support/icecast_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbuswatch::test {

namespace {

class Socket {
  public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::string config_text(int port, const std::string& password, const std::filesystem::path& dir,
                        const std::string& location) {
    return "<icecast>\n"
           "  <location>" +
           location +
           "</location><admin>test@localhost</admin>"
           "<hostname>127.0.0.1</hostname>\n"
           "  <limits><clients>20</clients><sources>4</sources><source-timeout>10</source-timeout>"
           "<burst-on-connect>1</burst-on-connect></limits>\n"
           "  <authentication><source-password>" +
           password +
           "</source-password><admin-user>admin</admin-user>"
           "<admin-password>adminpass</admin-password></authentication>\n"
           "  <listen-socket><port>" +
           std::to_string(port) +
           "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
           "  <paths><basedir>/usr/share/icecast2</basedir><logdir>" +
           dir.string() +
           "</logdir><webroot>/usr/share/icecast2/web</webroot>"
           "<adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
           "  <logging><accesslog>-</accesslog><errorlog>-</errorlog><loglevel>3</loglevel>"
           "</logging>\n"
           "  <security><chroot>0</chroot>" +
           std::string(
               ::geteuid() == 0
                   ? "<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
                   : "") +
           "</security>\n"
           "</icecast>\n";
}

}  // namespace

int free_tcp_port() {
    Socket s;
    sockaddr_in addr = loopback(0);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

HttpReply http_get(int port, const std::string& path, std::chrono::milliseconds duration) {
    HttpReply reply;
    Socket s;
    sockaddr_in addr = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return reply;
    }
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: nimbuswatch-test\r\n\r\n";
    if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return reply;
    }
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    char buffer[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{s.get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        return reply;
    }
    reply.headers = data.substr(0, end);
    reply.body = data.substr(end + 4);
    const auto space = reply.headers.find(' ');
    if (space != std::string::npos) {
        reply.status = std::atoi(reply.headers.c_str() + space + 1);
    }
    return reply;
}

StuckServer::StuckServer(Mode mode, int port) : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Inherited by accepted sockets: a stalled reader's window fills soon.
    const int small = 4096;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("StuckServer cannot listen: " + reason);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

StuckServer::~StuckServer() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

bool StuckServer::wait_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

void StuckServer::serve() {
    struct Peer {
        int fd;
        std::string request;
        bool reading = true;
    };
    std::vector<Peer> peers;
    for (;;) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Peer& p : peers) {
            fds.push_back({p.reading ? p.fd : -1, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                peers.push_back({fd, {}, mode_ == Mode::stalls});
                std::lock_guard lock(mutex_);
                ++accepted_;
                cv_.notify_all();
            }
        }
        for (std::size_t i = 0; i + 2 < fds.size(); ++i) {
            Peer& p = peers[i];
            if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[1024];
            const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                p.reading = false;
                continue;
            }
            p.request.append(buffer, static_cast<std::size_t>(n));
            const auto end = p.request.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            const std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
            (void)::send(p.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (p.request.substr(0, end).find("Authorization:") != std::string::npos) {
                p.reading = false;
            }
            p.request.erase(0, end + 4);
        }
    }
    for (const Peer& p : peers) {
        ::close(p.fd);
    }
}

IcecastServer::IcecastServer(std::string source_password) : password_(std::move(source_password)) {
    program_ = find_program("icecast2");
    if (program_.empty()) {
        throw std::runtime_error("icecast2 is not installed (scripts/install-deps.sh installs it)");
    }
    // Another test may take the port between our probe and the server's
    // bind: then the server ends at once and we try another port.
    std::string last_log;
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
        port_ = free_tcp_port();
        last_log = launch();
    }
    if (!server_) {
        throw std::runtime_error("icecast2 did not start: " + last_log);
    }
}

std::string IcecastServer::launch() {
    const auto config = dir_ / "icecast.xml";
    // The status page names this server, so that a server another test
    // started on the same port meanwhile is never taken for ours.
    const std::string location = "nw-" + dir_.path().filename().string();
    write_file(config, config_text(port_, password_, dir_.path(), location));
    ChildOptions options;
    options.args = {"-c", config.string()};
    auto server = std::make_unique<ChildProcess>(program_, std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (server->wait(std::chrono::milliseconds(0))) {
            break;
        }
        const HttpReply status =
            http_get(port_, "/status-json.xsl", std::chrono::milliseconds(500));
        if (status.status == 200 &&
            status.body.find("\"location\":\"" + location + "\"") != std::string::npos) {
            server_ = std::move(server);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return server->out() + server->err();
}

void IcecastServer::restart() {
    stop();
    std::string last_log;
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
        last_log = launch();
    }
    if (!server_) {
        throw std::runtime_error("icecast2 did not start again on port " + std::to_string(port_) +
                                 ": " + last_log);
    }
}

IcecastServer::~IcecastServer() {
    stop(true);
}

void IcecastServer::stop(bool hard) {
    if (!server_) {
        return;
    }
    server_->send_signal(hard ? SIGKILL : SIGTERM);
    if (!server_->wait(std::chrono::seconds(5))) {
        server_->kill_now();
    }
    server_.reset();
}

std::string IcecastServer::log() const {
    return server_ ? server_->out() + server_->err() : std::string();
}

bool IcecastServer::has_source(const std::string& mount) const {
    const HttpReply status = http_get(port_, "/status-json.xsl", std::chrono::milliseconds(1000));
    return status.body.find("\"listenurl\":\"http://127.0.0.1:" + std::to_string(port_) + mount +
                            "\"") != std::string::npos;
}

bool IcecastServer::wait_source(const std::string& mount, bool wanted,
                                std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_source(mount) == wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return has_source(mount) == wanted;
}

std::optional<ProbedAudio> probe_audio(const std::filesystem::path& file) {
    ChildOptions options;
    options.args = {"-v",
                    "error",
                    "-select_streams",
                    "a:0",
                    "-count_packets",
                    "-show_entries",
                    "stream=codec_name,sample_rate,channels,nb_read_packets",
                    "-of",
                    "csv=p=0",
                    file.string()};
    const RunResult result = run_program(find_program("ffprobe"), std::move(options));
    if (result.status.exit_code != 0) {
        return std::nullopt;
    }
    // "mp3,22050,1,123"
    std::vector<std::string> fields;
    std::string field;
    for (const char c : result.out) {
        if (c == ',' || c == '\n') {
            fields.push_back(field);
            field.clear();
            if (c == '\n') {
                break;
            }
        } else {
            field.push_back(c);
        }
    }
    if (fields.size() < 4) {
        return std::nullopt;
    }
    ProbedAudio audio;
    audio.codec = fields[0];
    audio.sample_rate = std::atoi(fields[1].c_str());
    audio.channels = std::atoi(fields[2].c_str());
    const double frame = audio.sample_rate >= 32000 ? 1152.0 : 576.0;
    if (audio.sample_rate > 0) {
        audio.duration = std::atof(fields[3].c_str()) * frame / audio.sample_rate;
    }
    return audio;
}

std::string mp3_stream_problem(const std::string& bytes, int sample_rate, double min_seconds) {
    TempDir dir;
    write_file(dir / "stream.mp3", bytes);
    const auto audio = probe_audio(dir / "stream.mp3");
    if (!audio) {
        return "no audio in " + std::to_string(bytes.size()) + " bytes";
    }
    if (audio->codec != "mp3" || audio->sample_rate != sample_rate || audio->channels != 1 ||
        audio->duration <= min_seconds) {
        return audio->codec + ", " + std::to_string(audio->sample_rate) + " Hz, " +
               std::to_string(audio->channels) + " channels, " + std::to_string(audio->duration) +
               " s";
    }
    return {};
}

}  // namespace nimbuswatch::test
