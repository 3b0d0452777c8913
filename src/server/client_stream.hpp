#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace orvane {

// A connection of the local server with one deadline for whatever read or write is under way.
//
// Setting the deadline only records it: most requests set one and clear it again long before it could pass, so
// the connection's one timer is armed for the deadline it first sees and, when it goes off, either ends the
// connection or sleeps again until the deadline recorded since. Only a deadline earlier than the one the timer
// waits for re-arms it. A connection whose deadline passes is shut down, not closed (its descriptor stays its
// own until the session ends): the operation under way and every later one fail, and timed_out() says why.
//
// Reads and writes go straight to the socket, so the stream serves where a socket does (Beast's HTTP reads and
// writes, Asio's composed writes). Used from the connection's thread only.
class ClientStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using clock = std::chrono::steady_clock;

  explicit ClientStream(boost::asio::ip::tcp::socket socket);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const boost::asio::ip::tcp::socket& socket() const { return socket_; }

  void expires_after(std::chrono::milliseconds limit);
  void expires_never();
  // Whether a deadline passed; the connection is shut down from then on.
  bool timed_out() const { return deadline_->timed_out; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Shared with the timer's pending wait, which may complete after the stream is gone.
  struct Deadline {
    explicit Deadline(const executor_type& executor) : timer(executor) {}

    boost::asio::steady_timer timer;
    clock::time_point at = clock::time_point::max();     // the deadline recorded last
    clock::time_point armed = clock::time_point::max();  // what the timer waits for; max while it does not wait
    boost::asio::ip::tcp::socket* socket = nullptr;      // cleared when the stream goes
    bool timed_out = false;
  };

  static void arm(const std::shared_ptr<Deadline>& deadline);

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<Deadline> deadline_;
};

}  // namespace orvane
