#include "platform/http_client.hpp"

#include "platform/tls_authorities.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orvane {

namespace asio = boost::asio;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One request in flight. The curl thread fills it in; the awaiting coroutine takes from it. `signal` wakes the
// coroutine whenever something changed; a wake-up that finds nothing new is harmless.
class HttpTransfer {
 public:
  HttpTransfer(asio::any_io_executor executor, std::size_t buffer_limit, bool follow_redirects)
      : signal(std::move(executor), 1), buffer_limit(buffer_limit), follow_redirects(follow_redirects) {}

  // Called without holding the mutex: the woken coroutine takes it first thing.
  void notify() { signal.try_send(boost::system::error_code{}); }

  std::mutex mutex;
  bool head_ready = false;        // guarded by mutex
  int status = 0;                 // guarded by mutex
  HeaderList headers;             // guarded by mutex
  std::string body;               // guarded by mutex
  bool paused = false;            // guarded by mutex
  bool finished = false;          // guarded by mutex
  bool released = false;          // guarded by mutex: the reader is gone
  std::optional<std::string> error;  // guarded by mutex

  Signal signal;
  const std::size_t buffer_limit;
  const bool follow_redirects;

  // Curl thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  int block_status = 0;
  HeaderList block_headers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Publishes the header block collected so far as the answer's head. Caller holds the mutex.
  void publish_head_locked() {
    if (head_ready) return;
    head_ready = true;
    status = block_status;
    headers = std::move(block_headers);
  }
};

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& header) { return equals_ignoring_case(header.first, name); });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  std::string_view line{data, size * count};
  if (line.starts_with("HTTP/")) {
    transfer.block_headers.clear();
    auto space = line.find(' ');
    transfer.block_status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    int status = transfer.block_status;
    bool interim = status < 200;
    bool followed = transfer.follow_redirects && status >= 300 && status < 400 &&
                    has_header(transfer.block_headers, "location");
    if (!interim && !followed) {
      {
        std::lock_guard lock(transfer.mutex);
        transfer.publish_head_locked();
      }
      transfer.notify();
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.block_headers.empty()) {
    transfer.block_headers.back().second += ' ';
    transfer.block_headers.back().second += trim(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.block_headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.released) return 0;  // aborts the transfer
    transfer.publish_head_locked();
    if (transfer.body.size() >= transfer.buffer_limit) {
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.body.append(data, size * count);
  }
  transfer.notify();
  return size * count;
}

}  // namespace

constexpr long kIdleConnections = 64;

// The curl thread and its queue of requests from other threads. Shared by the client and every answer still
// being read, so that it outlives both.
struct HttpEngine {
  enum class Command { add, remove, resume };

  HttpEngine() : multi(curl_multi_init()) {
    // Keep idle connections for reuse. curl's own limit follows the number of transfers in flight, so between
    // bursts it would close connections only to open them again moments later.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
    thread = std::jthread([this](std::stop_token stop) { loop(stop); });
  }

  ~HttpEngine() {
    thread.request_stop();
    curl_multi_wakeup(multi);
    thread.join();
    for (auto& [easy, transfer] : transfers) release(*transfer);
    curl_multi_cleanup(multi);
  }

  void post(Command command, std::shared_ptr<HttpTransfer> transfer) {
    {
      std::lock_guard lock(mutex);
      commands.emplace_back(command, std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  void loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      decltype(commands) pending;
      {
        std::lock_guard lock(mutex);
        pending.swap(commands);
      }
      for (auto& [command, transfer] : pending) run(command, transfer);

      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = transfers.find(message->easy_handle);
        if (found == transfers.end()) continue;
        finish(*found->second, message->data.result);
        release(*found->second);
        transfers.erase(found);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void run(Command command, const std::shared_ptr<HttpTransfer>& transfer) {
    switch (command) {
      case Command::add:
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
          finish(*transfer, CURLE_FAILED_INIT);
          release(*transfer);
          return;
        }
        transfers.emplace(transfer->easy, transfer);
        return;
      case Command::remove:
        if (auto found = transfers.find(transfer->easy); found != transfers.end()) {
          release(*transfer);
          transfers.erase(found);
        }
        return;
      case Command::resume:
        if (transfers.contains(transfer->easy)) curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        return;
    }
  }

  static void finish(HttpTransfer& transfer, CURLcode result) {
    {
      std::lock_guard lock(transfer.mutex);
      transfer.finished = true;
      if (result != CURLE_OK) {
        transfer.error = transfer.error_buffer[0] ? std::string(transfer.error_buffer) : curl_easy_strerror(result);
      } else {
        transfer.publish_head_locked();
      }
    }
    transfer.notify();
  }

  void release(HttpTransfer& transfer) {
    if (!transfer.easy) return;
    curl_multi_remove_handle(multi, transfer.easy);
    curl_easy_cleanup(transfer.easy);
    curl_slist_free_all(transfer.header_list);
    transfer.easy = nullptr;
    transfer.header_list = nullptr;
  }

  CURLM* multi;
  std::mutex mutex;
  std::vector<std::pair<Command, std::shared_ptr<HttpTransfer>>> commands;  // guarded by mutex
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> transfers;       // curl thread only
  std::jthread thread;
};

namespace {

// Waits until `ready` (called under the transfer's lock) says it has what it needs.
template <typename Ready>
asio::awaitable<bool> wait_for(HttpTransfer& transfer, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(transfer.mutex);
      if (ready()) co_return true;
    }
    auto [error] = co_await transfer.signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error && error != asio::experimental::channel_errc::channel_closed) co_return false;
  }
}

void set_headers(HttpTransfer& transfer, const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    // "Name:" alone would tell curl to leave the header out; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
  }
  // curl would otherwise add a form content type to bodies, and hold large bodies back for a 100 Continue.
  if (request.body && !has_header(request.headers, "content-type")) {
    transfer.header_list = curl_slist_append(transfer.header_list, "Content-Type:");
  }
  if (!has_header(request.headers, "expect")) transfer.header_list = curl_slist_append(transfer.header_list, "Expect:");
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<HttpEngine> engine, std::shared_ptr<HttpTransfer> transfer, int status,
                           HeaderList headers)
    : engine_(std::move(engine)), transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

HttpResponse::~HttpResponse() {
  {
    std::lock_guard lock(transfer_->mutex);
    transfer_->released = true;
  }
  engine_->post(HttpEngine::Command::remove, transfer_);
}

asio::awaitable<Result<std::string>> HttpResponse::next_chunk() {
  bool resume = false;
  std::string chunk;
  std::optional<std::string> failure;
  bool woke = co_await wait_for(*transfer_, [&] {
    auto& transfer = *transfer_;
    if (!transfer.body.empty()) {
      chunk.swap(transfer.body);
      resume = std::exchange(transfer.paused, false);
      return true;
    }
    if (transfer.finished) {
      failure = transfer.error;
      return true;
    }
    return false;
  });
  if (!woke) co_return std::unexpected(Error{"the transfer was cancelled"});
  if (resume) engine_->post(HttpEngine::Command::resume, transfer_);
  if (failure) co_return std::unexpected(Error{*failure});
  co_return chunk;
}

asio::awaitable<Result<std::string>> HttpResponse::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return all;
    if (all.size() + chunk->size() > limit) co_return std::unexpected(Error{"the answer is too large"});
    all += *chunk;
  }
}

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<HttpEngine> engine)
    : options_(options), engine_(std::move(engine)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return std::unexpected(Error{curl_easy_strerror(initialised)});
  auto engine = std::make_shared<HttpEngine>();
  if (!engine->multi) return std::unexpected(Error{"the HTTP client could not be created"});
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(engine)));
}

asio::awaitable<Result<std::unique_ptr<HttpResponse>>> HttpClient::send(HttpRequest request) {
  co_return co_await send(std::move(request), options_);
}

asio::awaitable<Result<std::unique_ptr<HttpResponse>>> HttpClient::send(HttpRequest request,
                                                                       const HttpClientOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<HttpTransfer>(executor, options.buffer_limit, options.follow_redirects);

  CURL* easy = curl_easy_init();
  if (!easy) co_return std::unexpected(Error{"the HTTP client could not start a request"});
  transfer->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  apply_certificate_authorities(easy);

  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set_headers(*transfer, request);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  if (request.body) {
    transfer->request_body = std::move(*request.body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
    // POSTFIELDS turns the method into POST; a custom method set above still wins on the wire.
    if (request.method == "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  }

  engine_->post(HttpEngine::Command::add, transfer);

  // From here on the transfer belongs to an answer object, whose destructor stops it if we leave early
  // (an error, or the caller being cancelled).
  auto response = std::make_unique<HttpResponse>(engine_, transfer, 0, HeaderList{});
  std::optional<std::string> failure;
  bool woke = co_await wait_for(*transfer, [&] {
    if (transfer->head_ready) return true;
    if (transfer->finished) {
      failure = transfer->error.value_or("the server closed the connection without answering");
      return true;
    }
    return false;
  });
  if (!woke) co_return std::unexpected(Error{"the request was cancelled"});
  if (failure) co_return std::unexpected(Error{*failure});

  {
    std::lock_guard lock(transfer->mutex);
    response->status_ = transfer->status;
    response->headers_ = transfer->headers;
  }
  co_return response;
}

}  // namespace orvane
