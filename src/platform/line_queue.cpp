/*
 * Merges lines read from several POSIX descriptors into one bounded queue. Each descriptor gets a
 * coroutine on a shared strand that splits its bytes with LineSplitter and sends each line into a
 * concurrent channel, then sends an eof marker when its stream ends. next() counts those markers
 * against open_streams and returns nothing once every stream has ended or the channel is closed.
 * close(), also run by the destructor, closes the channel and the descriptors on the strand, which
 * makes the readers stop.
 */
#include "platform/line_queue.hpp"

#include "base/url_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace orvane {

namespace asio = boost::asio;

namespace {

// The length of the longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string without_carriage_return(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    auto piece = bytes.substr(0, end);
    // Once a line is overlong, its remaining bytes are dropped until the next newline.
    if (!overlong_) {
      pending_.append(piece);
      if (pending_.size() > kLineLimit) {
        pending_.resize(cut_point(pending_, kLineLimit));
        overlong_ = true;
      }
    }
    if (end == std::string_view::npos) break;
    // CRLF input gives the same lines as LF input.
    lines.push_back(without_carriage_return(std::move(pending_)));
    pending_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  // A last line without a newline is still returned.
  if (pending_.empty() && !overlong_) return std::nullopt;
  overlong_ = false;
  return without_carriage_return(std::exchange(pending_, {}));
}

using LineChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct LineQueue::State {
  asio::strand<asio::any_io_executor> strand;
  LineChannel channel;
  std::vector<std::shared_ptr<asio::posix::stream_descriptor>> streams;  // used on the strand only
  std::size_t open_streams = 0;                                          // used by the consumer only

  // The channel holds at most kLineQueueCapacity lines, and a send waits while it is full, so a
  // slow consumer holds back the readers.
  explicit State(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), channel(strand, kLineQueueCapacity) {}
};

namespace {

// Sends one line; false once the queue no longer takes any.
asio::awaitable<bool> deliver(LineChannel& channel, std::string line) {
  auto [error] = co_await channel.async_send(boost::system::error_code{}, std::move(line),
                                             asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

asio::awaitable<void> read_lines(std::shared_ptr<LineQueue::State> state,
                                 std::shared_ptr<asio::posix::stream_descriptor> stream) {
  LineSplitter splitter;
  std::array<char, kLineReadBuffer> buffer;
  bool open = true;
  while (open) {
    // A read can return bytes together with an error, so the bytes are fed to the splitter before
    // the error is handled.
    auto [error, count] = co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    std::vector<std::string> lines = splitter.feed({buffer.data(), count});
    if (error) {
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
      open = false;
    }
    for (auto& line : lines) {
      // The first line that is not valid UTF-8 ends this stream: it and the lines after it are
      // dropped, but the eof marker is still sent.
      if (!is_valid_utf8(line)) {
        open = false;
        break;
      }
      // A failed send means the channel was closed, so no eof marker is sent.
      if (!co_await deliver(state->channel, std::move(line))) co_return;
    }
  }
  // The end of this stream: the consumer counts these.
  co_await state->channel.async_send(asio::error::eof, std::string{}, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::shared_ptr<LineQueue> LineQueue::start(asio::any_io_executor executor,
                                            std::vector<asio::posix::stream_descriptor> streams) {
  auto state = std::make_shared<State>(executor);
  state->open_streams = streams.size();
  for (auto& stream : streams) {
    // Each descriptor is rebound to the strand, so its reads complete on the same strand the
    // channel uses.
    auto shared = std::make_shared<asio::posix::stream_descriptor>(state->strand, stream.release());
    state->streams.push_back(shared);
  }
  for (auto& stream : state->streams) asio::co_spawn(state->strand, read_lines(state, stream), asio::detached);
  return std::shared_ptr<LineQueue>(new LineQueue(state));
}

LineQueue::~LineQueue() { close(); }

asio::awaitable<std::optional<std::string>> LineQueue::next() {
  while (state_->open_streams > 0) {
    auto [error, line] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    // An eof marker marks one finished stream and is never returned as a line.
    if (error == asio::error::eof) {
      --state_->open_streams;
      continue;
    }
    if (error) co_return std::nullopt;
    co_return std::move(line);
  }
  co_return std::nullopt;
}

void LineQueue::close() {
  // The work is posted to the strand because the descriptors are used only there, and the captured
  // state keeps them alive after the queue itself is gone.
  asio::post(state_->strand, [state = state_] {
    state->channel.close();
    for (auto& stream : state->streams) {
      boost::system::error_code ignored;
      stream->close(ignored);
    }
  });
}

}  // namespace orvane
