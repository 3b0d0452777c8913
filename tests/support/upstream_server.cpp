/*
 * Runs a minimal HTTP/1.1 server on a loopback port. An acceptor thread starts one thread per
 * connection. Each thread reads requests in turn, cutting the head at the blank line and the body
 * by Content-Length, and stores them under the mutex. It then wakes waiters and passes each
 * request and its connection to the script, which may answer, stall or close. The destructor stops
 * the acceptor first, then shuts every open connection so all threads end and can be joined.
 */
#include "support/upstream_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace orvane::testing {

namespace {

std::string lower(std::string_view text) {
  std::string result{text};
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

}  // namespace

std::string UpstreamServer::Request::method() const { return head.substr(0, head.find(' ')); }

std::string UpstreamServer::Request::target() const {
  // The target lies between the first and second space, as "/a" in "GET /a HTTP/1.1".
  auto start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

std::vector<std::string> UpstreamServer::Request::header(std::string_view name) const {
  std::vector<std::string> values;
  std::string_view rest = head;
  // Skips the request line; each later line is split at its first colon, and lines without one are
  // passed over.
  rest.remove_prefix(rest.find("\r\n") + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    values.emplace_back(value);
  }
  return values;
}

bool UpstreamServer::Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE; partial sends
    // loop until every byte is out.
    auto sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool UpstreamServer::Connection::wait_closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char scratch[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{descriptor_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&watch, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    auto received = ::recv(descriptor_, scratch, sizeof scratch, 0);
    // End of stream and an error both count as closed; data the client sends meanwhile is
    // discarded.
    if (received <= 0) return true;
  }
  return false;
}

// Only shuts the socket down; the serving thread then sees end of stream and closes the descriptor
// itself.
void UpstreamServer::Connection::close() { ::shutdown(descriptor_, SHUT_RDWR); }

UpstreamServer::UpstreamServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port zero in the zeroed address lets the kernel choose a free port, which getsockname reads
  // back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 128) != 0) {
    throw std::runtime_error("upstream server cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (descriptor < 0) {
        // Accept fails once the destructor shuts the listener down; stopping_ tells that apart
        // from a passing failure.
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      descriptors_.push_back(descriptor);
      threads_.emplace_back([this, descriptor] { serve(descriptor); });
    }
  });
}

UpstreamServer::~UpstreamServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // The acceptor is joined before the threads are swapped out, so no connection thread can be
  // added after the swap.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    // Clients keep connections open for reuse; end them so that their threads finish.
    for (int descriptor : descriptors_) ::shutdown(descriptor, SHUT_RDWR);
  }
  for (auto& thread : threads) thread.join();
}

void UpstreamServer::serve(int descriptor) {
  std::string buffer;
  char scratch[65536];
  Connection connection{descriptor};
  for (;;) {
    auto end = buffer.find("\r\n\r\n");
    while (end == std::string::npos) {
      auto received = ::recv(descriptor, scratch, sizeof scratch, 0);
      if (received <= 0) {
        {
          std::lock_guard lock(mutex_);
          std::erase(descriptors_, descriptor);
        }
        ::close(descriptor);
        ++finished_;
        return;
      }
      buffer.append(scratch, static_cast<std::size_t>(received));
      end = buffer.find("\r\n\r\n");
    }
    // The head keeps its final CRLF so every header line ends in one; bytes past the body stay in
    // buffer for the next pipelined request.
    Request request{buffer.substr(0, end + 2), {}};
    buffer.erase(0, end + 4);
    auto lengths = request.header("content-length");
    // A missing Content-Length means no body; if the client stops early, the body is shorter than
    // announced.
    std::size_t length = lengths.empty() ? 0 : std::strtoull(lengths.front().c_str(), nullptr, 10);
    while (buffer.size() < length) {
      auto received = ::recv(descriptor, scratch, sizeof scratch, 0);
      if (received <= 0) break;
      buffer.append(scratch, static_cast<std::size_t>(received));
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, std::min(length, buffer.size()));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    arrived_.notify_all();
    script_(request, connection);
  }
}

std::vector<UpstreamServer::Request> UpstreamServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool UpstreamServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Each header line passed in must end in CRLF, and the reason phrase is always "Status". For
// example, answer(200, "", "ok") gives "HTTP/1.1 200 Status\r\nContent-Length: 2\r\n\r\nok".
std::string UpstreamServer::answer(int status, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace orvane::testing
