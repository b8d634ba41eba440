#pragma once
// TcpProxy: a loopback TCP relay in front of a test server that can spoil
// the connections it relays part-way, to show what a client does when the
// network fails in the middle of a file.
//
// It listens on 127.0.0.1 at a free port and relays every connection to
// 127.0.0.1:target_port. In FTP mode it also rewrites the server's passive
// replies (227 and 229) so that data connections run through the proxy too;
// spoiling then applies to data connections only.
//
// spoil_next() arms one rule for the next relayed (data) connection: once
// `after_bytes` bytes went from the client to the server,
//   cut:      both sides are closed;
//   freeze:   nothing more is relayed either way, the sockets stay open
//             (until release() or the destructor);
//   truncate: the server side is closed as if the client had finished, and
//             the rest of the client's bytes are read and thrown away, so
//             the server keeps a short file and reports success.
//
// Threads: the test thread calls the public operations; an accept thread
// and one thread per relayed connection run inside; all are joined by the
// destructor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace nimbuswatch::test {

class TcpProxy {
  public:
    enum class Spoil { cut, freeze, truncate };

    explicit TcpProxy(int target_port, bool ftp = false);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }

    void spoil_next(Spoil how, std::uint64_t after_bytes);
    // True once the armed rule has acted (false after `timeout`).
    bool wait_spoiled(std::chrono::milliseconds timeout);
    // Closes every frozen connection.
    void release();

  private:
    struct Rule {
        Spoil how;
        std::uint64_t after_bytes;
    };

    void accept_loop();
    void start_relay(int client, int server_port, bool data);
    void relay(int client, int server, bool data);
    std::optional<Rule> take_rule(bool data);
    // Opens a listener for one passive data connection to `server_port`;
    // returns its port.
    int open_data_listener(int server_port);
    std::string rewrite_passive(const std::string& line);

    int target_port_;
    bool ftp_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Rule> rule_;
    bool spoiled_ = false;
    bool released_ = false;
    std::thread accept_thread_;
    std::list<std::thread> threads_;
};

}  // namespace nimbuswatch::test
