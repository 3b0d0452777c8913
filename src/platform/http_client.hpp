#pragma once

#include "platform/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Zero means no limit on the whole transfer (an event stream may stay open for hours).
  std::chrono::milliseconds total_timeout{0};
  // A transfer that moves fewer than `low_speed_bytes_per_second` for `low_speed_time` is aborted; a zero time
  // means no such limit. It bounds a download that may rightly take long (a large body on a slow link) by its
  // progress instead of by its length.
  std::size_t low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = false;
  long max_redirects = 10;
  // How much of an answer's body may wait for a slow reader before the transfer is paused.
  std::size_t buffer_limit = 256 * 1024;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order, repeats kept. The client adds no cookies and no Accept-Encoding.
  HeaderList headers;
  std::optional<std::string> body;
  // Sent verbatim as the request target in place of the URL's path and query (the URL still names the
  // server). The URL's own path goes out as given too: "." and ".." segments are never resolved.
  std::optional<std::string> request_target;
};

class HttpTransfer;
struct HttpEngine;

// The answer to one request: its status and headers as soon as they have arrived, and its body read chunk by
// chunk while it is still arriving. Dropping it stops the transfer.
class HttpResponse {
 public:
  HttpResponse(std::shared_ptr<HttpEngine> engine, std::shared_ptr<HttpTransfer> transfer, int status,
               HeaderList headers);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const { return status_; }
  // In the order the server sent them, repeats kept, names as sent.
  const HeaderList& headers() const { return headers_; }

  // The next piece of the body; an empty string once the body is complete; an error when the transfer broke.
  // A reader that does not come back for more pauses the transfer instead of making it buffer without end.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> next_chunk();
  // The same without waiting: nothing when the next piece has not arrived yet.
  [[nodiscard]] std::optional<Result<std::string>> try_next_chunk();
  // Makes a next_chunk() under way return at once with an error (from the awaiting coroutine's own strand); a later
  // call carries on with the transfer.
  void cancel_read();

  // The rest of the body in one piece, refusing bodies larger than `limit`.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit);

 private:
  friend class HttpClient;

  std::shared_ptr<HttpEngine> engine_;
  std::shared_ptr<HttpTransfer> transfer_;
  int status_;
  HeaderList headers_;
};

// The application's HTTP client (the relay has a leaner one of its own for when no proxy is set): libcurl's
// multi interface driven from the async runtime (its sockets and its timer are Asio objects on the runtime of the
// first request), sharing one connection pool between all requests. A request is started on the thread that sends it and its answer is taken in on whichever runtime
// thread sees the socket ready; no thread of its own, no hand-off per request. Proxy variables (https_proxy,
// no_proxy, ...) apply as libcurl defines them; TLS is verified against the system's authorities.
class HttpClient {
 public:
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the answer's status and headers. Fails with the client's error text when
  // no answer arrives (refused, timed out, name or TLS failure, invalid URL, connection broken). Cancelling
  // the awaiting coroutine stops the transfer.
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<HttpResponse>>> send(HttpRequest request);
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<HttpResponse>>> send(HttpRequest request,
                                                                    const HttpClientOptions& options);

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClient(HttpClientOptions options, std::shared_ptr<HttpEngine> engine);

  HttpClientOptions options_;
  std::shared_ptr<HttpEngine> engine_;
};

}  // namespace orvane
