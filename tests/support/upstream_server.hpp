#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::testing {

// A stand-in for the service: a blocking HTTP/1.1 server on 127.0.0.1 whose answers the test scripts byte by
// byte, so that it can answer slowly, stream, break off, or misbehave on purpose. Every request it receives
// is recorded.
class UpstreamServer {
 public:
  struct Request {
    std::string head;  // request line and headers, as received
    std::string body;
    std::string method() const;
    std::string target() const;
    // Values of every header with this name (case-insensitive), in order.
    std::vector<std::string> header(std::string_view name) const;
  };

  class Connection {
   public:
    explicit Connection(int descriptor) : descriptor_(descriptor) {}
    // False once the peer is gone.
    bool write(std::string_view bytes);
    // True when the peer closed its side within the given time.
    bool wait_closed(std::chrono::milliseconds limit);
    void close();

   private:
    int descriptor_;
  };

  using Script = std::function<void(const Request&, Connection&)>;

  explicit UpstreamServer(Script script);
  ~UpstreamServer();

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const;
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // Connections the script has finished with, whether the peer or the script closed them.
  int finished_connections() const { return finished_.load(); }

  // A complete answer with a Content-Length body.
  static std::string answer(int status, std::string_view headers, std::string_view body);

 private:
  void serve(int descriptor);

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> finished_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;  // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::vector<int> descriptors_;      // guarded by mutex_: open connections, ended when the server goes
  std::thread acceptor_;
};

}  // namespace orvane::testing
