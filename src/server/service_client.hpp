#pragma once

#include "platform/error.hpp"
#include "platform/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct ServiceClientOptions {
  // Covers name resolution, the TCP connection and the TLS handshake of a new connection. Nothing limits the
  // answer itself: an event stream stays open as long as the project is.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Idle connections kept for the next requests; beyond that the longest idle one is closed.
  std::size_t idle_connections = 32;
  // An idle connection older than this is closed rather than reused: services drop quiet connections after a
  // while, and a fresh one is cheaper than a failed attempt.
  std::chrono::seconds idle_limit{50};
};

struct ServiceRequest {
  std::string method;
  // Sent exactly as given: nothing is resolved, decoded or dropped.
  std::string target;
  // Sent in order, repeats kept. Host comes from the origin; Accept is added when absent.
  HeaderList headers;
  // Sent with its Content-Length when present, even when empty.
  std::optional<std::string> body;
};

struct ServiceConnection;
struct ServicePool;

// The answer to one request: status and headers once they have arrived, the body read from the service only when
// the reader asks for the next piece. A connection whose answer was read to its end goes back to the pool when
// the answer is dropped; one dropped earlier, or whose read was cancelled, is closed.
class ServiceAnswer {
 public:
  ServiceAnswer(std::shared_ptr<ServicePool> pool, std::unique_ptr<ServiceConnection> connection, bool head_request);
  ~ServiceAnswer();
  ServiceAnswer(const ServiceAnswer&) = delete;
  ServiceAnswer& operator=(const ServiceAnswer&) = delete;

  int status() const { return status_; }
  // In the order the service sent them, repeats kept, names as sent.
  const HeaderList& headers() const { return headers_; }

  // The next piece of the body; an empty string once the body is complete; an error when the connection broke
  // or the read was cancelled. A cancelled read loses nothing: a later call carries on where it stopped.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> next_chunk();
  // The same from what has already been received, without waiting: nothing when that holds no more of the body.
  [[nodiscard]] std::optional<Result<std::string>> try_next_chunk();
  // Makes a next_chunk() under way return at once with an error, like a cancelled read (call it on the executor
  // of the coroutine that reads); a later call carries on where it stopped.
  void cancel_read();

 private:
  friend class ServiceClient;

  // Writes the request and reads the answer's head. `answered` tells whether any byte of an answer came back.
  boost::asio::awaitable<Result<void>> exchange(const std::string& head, const std::optional<std::string>& body);
  bool answered() const;
  Result<std::string> take_body();
  // Marks the body complete and hands a connection that can carry another request back to the pool.
  void finish();

  std::shared_ptr<ServicePool> pool_;
  std::unique_ptr<ServiceConnection> connection_;
  bool head_request_;
  bool complete_ = false;
  bool reusable_ = true;
  std::optional<Error> failure_;
  int status_ = 0;
  HeaderList headers_;
};

// The relay's own HTTP/1.1 client for one origin ("http://host:port" or "https://host", with an optional base
// path): keeps connections alive in a bounded pool, verifies TLS against the system's authorities (or those that
// SSL_CERT_FILE and SSL_CERT_DIR name) with the origin's host name, and retries a request once on a new
// connection when a kept one turns out closed before any byte of the answer. It knows no proxies: with a proxy
// configured the relay uses HttpClient instead. Safe to share between threads.
class ServiceClient {
 public:
  // Fails for an origin this client does not handle (another scheme, user information, a malformed authority).
  [[nodiscard]] static Result<std::shared_ptr<ServiceClient>> create(std::string_view origin,
                                                                     ServiceClientOptions options = {});
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // The origin's path ("/base" or empty), to put in front of a relayed target.
  const std::string& base_path() const { return base_path_; }

  // Sends the request and waits for the answer's status and headers. Fails with the reason when no answer
  // arrives (name, refused, timed out, TLS, connection broken). Cancelling the awaiting coroutine closes the
  // connection.
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<ServiceAnswer>>> send(ServiceRequest request);

 private:
  struct Origin;
  ServiceClient(std::unique_ptr<Origin> origin, std::string base_path, ServiceClientOptions options,
                std::shared_ptr<ServicePool> pool);

  boost::asio::awaitable<Result<std::unique_ptr<ServiceConnection>>> connect();
  std::string request_head(const ServiceRequest& request) const;

  std::unique_ptr<Origin> origin_;
  std::string base_path_;
  ServiceClientOptions options_;
  std::shared_ptr<ServicePool> pool_;
};

// Whether a proxy variable that applies to the relay is set (http_proxy, https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY; HTTP_PROXY is ignored, as curl does). The relay then goes through HttpClient, which honours them.
bool relay_proxy_configured();

}  // namespace orvane
