#include "platform/http_client.hpp"

#include "platform/ascii.hpp"
#include "platform/tls_authorities.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace orvane {

namespace asio = boost::asio;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One request in flight. The engine fills it in (under the engine's lock, on whichever runtime thread drives
// curl at the moment); the awaiting coroutine takes from it. `signal` wakes the coroutine whenever something
// changed; a wake-up that finds nothing new is harmless. The signal posts, so it is safe to raise under the
// engine's lock.
class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
 public:
  HttpTransfer(asio::any_io_executor executor, std::size_t buffer_limit, bool follow_redirects)
      : signal(std::move(executor), 1), buffer_limit(buffer_limit), follow_redirects(follow_redirects) {}

  void notify() { signal.try_send(boost::system::error_code{}); }

  // From curl's callbacks, under the engine's mutex: the coroutine is woken once the engine's call into curl has
  // returned, so that it finds everything that call brought (the head, the body, the end) in one wake-up instead
  // of waking for the head while the body is still being taken in.
  void wake_later() {
    if (!wake_list) {
      notify();
    } else if (!wake_pending) {
      wake_pending = true;
      wake_list->push_back(shared_from_this());
    }
  }

  std::mutex mutex;
  bool head_ready = false;           // guarded by mutex
  int status = 0;                    // guarded by mutex
  HeaderList headers;                // guarded by mutex
  std::string body;                  // guarded by mutex
  bool paused = false;               // guarded by mutex
  bool finished = false;             // guarded by mutex
  bool released = false;             // guarded by mutex: the reader is gone
  std::optional<std::string> error;  // guarded by mutex

  Signal signal;
  const std::size_t buffer_limit;
  const bool follow_redirects;

  // Guarded by the engine's mutex once the transfer has been added.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  int block_status = 0;
  HeaderList block_headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::vector<std::shared_ptr<HttpTransfer>>* wake_list = nullptr;  // the engine's, once added
  bool wake_pending = false;

  // Publishes the header block collected so far as the answer's head. Caller holds the mutex.
  void publish_head_locked() {
    if (head_ready) return;
    head_ready = true;
    status = block_status;
    headers = std::move(block_headers);
  }
};

namespace {

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& header) { return iequals_ascii(header.first, name); });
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
      transfer.wake_later();
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.block_headers.empty()) {
    transfer.block_headers.back().second += ' ';
    transfer.block_headers.back().second += trim_ascii(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.block_headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1))));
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
  transfer.wake_later();
  return size * count;
}

// The underlying io_context of a coroutine's executor (usually a strand of one), so that curl's sockets do not
// belong to the strand of whichever connection happened to send first.
asio::any_io_executor context_executor(const asio::any_io_executor& executor) {
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace

constexpr long kIdleConnections = 64;
constexpr std::size_t kSpareHandles = 64;

// One socket curl asked us to watch.
struct SocketWatch {
  SocketWatch(const asio::any_io_executor& executor, curl_socket_t socket) : descriptor(executor) {
    boost::system::error_code error;
    descriptor.assign(socket, error);
    usable = !error;
  }
  asio::posix::stream_descriptor descriptor;
  bool usable = false;
  int wanted = 0;        // CURL_POLL_IN, _OUT or _INOUT
  bool reading = false;  // a wait for reading is pending
  bool writing = false;  // a wait for writing is pending
  bool removed = false;  // curl is done with it; pending waits only end
};

// libcurl's multi handle and everything that drives it. Every call into curl happens under `mutex`, on whichever
// thread needs it: the coroutine that starts or releases a transfer, or the runtime thread whose socket wait or
// timer completed. Shared by the client and every answer still being read, so that it outlives both.
struct HttpEngine : std::enable_shared_from_this<HttpEngine> {
  HttpEngine() : multi(curl_multi_init()) {
    if (!multi) return;
    // Keep idle connections for reuse. curl's own limit follows the number of transfers in flight, so between
    // bursts it would close connections only to open them again moments later.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~HttpEngine() {
    if (!multi) return;
    for (auto& [easy, transfer] : transfers) {
      curl_multi_remove_handle(multi, easy);
      discard(*transfer);
    }
    for (auto& [socket, watch] : sockets) {
      watch->removed = true;
      if (watch->usable) watch->descriptor.release();
    }
    sockets.clear();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    for (CURL* easy : spare) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  // Takes the runtime on first use. Caller holds the mutex.
  void bind_locked(const asio::any_io_executor& executor) {
    if (timer) return;
    io = context_executor(executor);
    timer.emplace(io);
  }

  CURL* take_easy() {
    std::lock_guard lock(mutex);
    if (spare.empty()) return curl_easy_init();
    CURL* easy = spare.back();
    spare.pop_back();
    return easy;
  }

  // Hands the easy handle back for the next request (it keeps curl's DNS cache and buffers). Caller holds the
  // mutex.
  void discard(HttpTransfer& transfer) {
    if (transfer.easy) {
      if (spare.size() < kSpareHandles) {
        curl_easy_reset(transfer.easy);
        spare.push_back(transfer.easy);
      } else {
        curl_easy_cleanup(transfer.easy);
      }
    }
    curl_slist_free_all(transfer.header_list);
    transfer.easy = nullptr;
    transfer.header_list = nullptr;
    transfer.request_body.clear();
  }

  void add(const std::shared_ptr<HttpTransfer>& transfer, const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    bind_locked(executor);
    transfer->wake_list = &woken;
    if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
      finish(*transfer, CURLE_FAILED_INIT);
      discard(*transfer);
      wake_locked();
      return;
    }
    transfers.emplace(transfer->easy, transfer);
    // Start at once, on this thread: on a kept connection the request is written before this returns.
    settle_locked();
  }

  void remove(const std::shared_ptr<HttpTransfer>& transfer) {
    std::lock_guard lock(mutex);
    auto found = transfers.find(transfer->easy);
    if (found == transfers.end()) return;
    curl_multi_remove_handle(multi, transfer->easy);
    transfers.erase(found);
    discard(*transfer);
    settle_locked();
  }

  void resume(const std::shared_ptr<HttpTransfer>& transfer) {
    std::lock_guard lock(mutex);
    if (!transfers.contains(transfer->easy)) return;
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    settle_locked();
  }

  // Runs what curl asked to run "at once" from inside a callback, where it may not be called again, then
  // collects finished transfers. Caller holds the mutex.
  void settle_locked() {
    for (int round = 0; timeout_due && round < 16; ++round) {
      timeout_due = false;
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (timeout_due) {
      // curl keeps asking; let other work run in between.
      timeout_due = false;
      arm_timer_locked(0);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = transfers.find(message->easy_handle);
      if (found == transfers.end()) continue;
      auto transfer = found->second;
      transfers.erase(found);
      finish(*transfer, message->data.result);
      curl_multi_remove_handle(multi, transfer->easy);
      discard(*transfer);
    }
    wake_locked();
  }

  void wake_locked() {
    for (auto& transfer : woken) {
      transfer->wake_pending = false;
      transfer->notify();
    }
    woken.clear();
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
    transfer.wake_later();
  }

  // curl moves its timeout on nearly every call. One wait is kept pending: a later timeout leaves it alone (when it
  // fires early it waits again for the rest), only an earlier one re-arms it.
  void arm_timer_locked(long milliseconds) {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    timer_due = due;
    if (timer_waiting && timer->expiry() <= due) return;
    wait_timer_locked(due);
  }

  void wait_timer_locked(std::chrono::steady_clock::time_point due) {
    timer_waiting = true;
    auto generation = ++timer_generation;
    timer->expires_at(due);
    timer->async_wait([weak = weak_from_this(), generation](const boost::system::error_code& error) {
      if (error) return;
      auto engine = weak.lock();
      if (!engine) return;
      std::lock_guard lock(engine->mutex);
      if (generation != engine->timer_generation) return;
      engine->timer_waiting = false;
      if (!engine->timer_due) return;
      if (auto due = *engine->timer_due; std::chrono::steady_clock::now() < due) {
        engine->wait_timer_locked(due);
        return;
      }
      engine->timer_due.reset();
      int running = 0;
      curl_multi_socket_action(engine->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      engine->settle_locked();
    });
  }

  static int on_timer(CURLM*, long milliseconds, void* user) {
    auto& engine = *static_cast<HttpEngine*>(user);
    if (!engine.timer) return 0;
    if (milliseconds < 0) {
      engine.timer_due.reset();
    } else if (milliseconds == 0) {
      engine.timer_due.reset();
      engine.timeout_due = true;
    } else {
      engine.arm_timer_locked(milliseconds);
    }
    return 0;
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& engine = *static_cast<HttpEngine*>(user);
    auto found = engine.sockets.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (found == engine.sockets.end()) return 0;
      auto& watch = *found->second;
      watch.removed = true;
      // The socket stays open: curl closes it, or keeps it for the next request.
      if (watch.usable) watch.descriptor.release();
      engine.sockets.erase(found);
      return 0;
    }
    if (!engine.timer) return 0;
    if (found == engine.sockets.end()) {
      found = engine.sockets.emplace(socket, std::make_shared<SocketWatch>(engine.io, socket)).first;
    }
    found->second->wanted = what;
    engine.arm_socket_locked(found->second, socket);
    return 0;
  }

  void arm_socket_locked(const std::shared_ptr<SocketWatch>& watch, curl_socket_t socket) {
    if (!watch->usable || watch->removed) return;
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [weak = weak_from_this(), watch, socket](const boost::system::error_code& error) {
                                     if (auto engine = weak.lock()) engine->on_ready(watch, socket, CURL_CSELECT_IN, error);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [weak = weak_from_this(), watch, socket](const boost::system::error_code& error) {
                                     if (auto engine = weak.lock()) engine->on_ready(watch, socket, CURL_CSELECT_OUT, error);
                                   });
    }
  }

  void on_ready(const std::shared_ptr<SocketWatch>& watch, curl_socket_t socket, int direction,
                const boost::system::error_code& error) {
    std::lock_guard lock(mutex);
    (direction == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
    if (watch->removed || error == asio::error::operation_aborted) return;
    // Only act on what curl still wants: a wait left over from before it changed its mind is dropped.
    int wanted_bit = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (watch->wanted & wanted_bit) {
      int running = 0;
      curl_multi_socket_action(multi, socket, error ? CURL_CSELECT_ERR : direction, &running);
      settle_locked();
    }
    if (auto current = sockets.find(socket); current != sockets.end() && current->second == watch) {
      arm_socket_locked(watch, socket);
    }
  }

  CURLM* multi;
  std::mutex mutex;
  asio::any_io_executor io;                                                  // guarded by mutex
  std::optional<asio::steady_timer> timer;                                   // guarded by mutex
  bool timeout_due = false;                                                  // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> timer_due;            // guarded by mutex
  bool timer_waiting = false;                                                // guarded by mutex
  std::uint64_t timer_generation = 0;                                        // guarded by mutex
  std::vector<std::shared_ptr<HttpTransfer>> woken;                          // guarded by mutex
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;   // guarded by mutex
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> transfers;        // guarded by mutex
  std::vector<CURL*> spare;                                                  // guarded by mutex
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
  engine_->remove(transfer_);
}

std::optional<Result<std::string>> HttpResponse::try_next_chunk() {
  bool resume = false;
  std::optional<Result<std::string>> taken;
  {
    std::lock_guard lock(transfer_->mutex);
    auto& transfer = *transfer_;
    if (!transfer.body.empty()) {
      taken.emplace(std::move(transfer.body));
      transfer.body.clear();
      resume = std::exchange(transfer.paused, false);
    } else if (transfer.finished) {
      if (transfer.error) {
        taken.emplace(std::unexpected(Error{*transfer.error}));
      } else {
        taken.emplace(std::string{});
      }
    }
  }
  if (resume) engine_->resume(transfer_);
  return taken;
}

asio::awaitable<Result<std::string>> HttpResponse::next_chunk() {
  std::optional<Result<std::string>> taken;
  bool woke = co_await wait_for(*transfer_, [&] {
    return !transfer_->body.empty() || transfer_->finished;
  });
  if (!woke) co_return std::unexpected(Error{"the transfer was cancelled"});
  taken = try_next_chunk();
  if (!taken) co_return std::unexpected(Error{"the transfer was cancelled"});
  co_return std::move(*taken);
}

void HttpResponse::cancel_read() { transfer_->signal.cancel(); }

asio::awaitable<Result<std::string>> HttpResponse::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return all;
    if (all.size() + chunk->size() > limit) co_return std::unexpected(Error{"the answer is too large"});
    if (all.empty()) {
      all = std::move(*chunk);
    } else {
      all += *chunk;
    }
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

  CURL* easy = engine_->take_easy();
  if (!easy) co_return std::unexpected(Error{"the HTTP client could not start a request"});
  transfer->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  if (request.request_target) curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, request.request_target->c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // Set on every request: the handle may come back from an earlier one.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes_per_second));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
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

  // From here on the transfer belongs to an answer object, whose destructor stops it if we leave early
  // (an error, or the caller being cancelled).
  auto response = std::make_unique<HttpResponse>(engine_, transfer, 0, HeaderList{});
  engine_->add(transfer, executor);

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
    response->headers_ = std::move(transfer->headers);
  }
  co_return response;
}

}  // namespace orvane
