#pragma once

#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

struct SessionLimits;
class ClientStream;

// What the peer did while a handler waited for something else.
enum class PeerEvent {
  sent_more,    // more bytes arrived (a pipelined request): nothing more can be told without reading them
  half_closed,  // the peer ended its side; it may still be reading, as a client that half-closes after its
                // request does
  gone,         // the connection broke
};

// One request on a connection of the local server, as a handler sees it: the parsed header, the router's path
// parameters, the body when the handler asks for it, and the way to answer.
//
// The body is not read before the handler runs, so that each handler applies its own limit. A handler that
// leaves the body unread gets the connection closed after its answer. Every read and write carries its own
// deadline from the session's limits; waiting between them has none.
class Exchange {
 public:
  Exchange(ClientStream& stream, boost::beast::flat_buffer& buffer,
           http::request_parser<http::string_body>& parser, const SessionLimits& limits);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const RequestHeader& request() const { return parser_.get().base(); }
  http::verb method() const { return request().method(); }
  // The target in origin form (path and query), exactly as it arrived otherwise. A target in absolute form
  // ("http://127.0.0.1:47823/api/x", which servers must accept) loses its scheme and authority here.
  std::string_view target() const { return origin_target_; }
  // The authority of a target in absolute form; empty for the usual origin form.
  std::string_view authority() const { return authority_; }
  // The target up to the query, exactly as it arrived (not percent-decoded).
  std::string_view path() const;
  // The text after the first "?", without it; empty when there is none.
  std::string_view query() const;

  // Percent-decoded path parameters in the order of the route pattern, filled in by the router.
  const std::vector<std::string>& params() const { return params_; }
  void set_params(std::vector<std::string> params) { params_ = std::move(params); }

  // Reads the whole request body, refusing bodies larger than `limit` bytes ("request body too large") and
  // bodies that end early or break the framing ("request body incomplete"). Either way the connection is closed
  // after the answer. A client that asked to be told to go on ("Expect: 100-continue") is told so first; one
  // whose body is refused on its announced size is not.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit);

  // Sends a complete answer. For HEAD the headers go out unchanged and the body is left off.
  boost::asio::awaitable<void> respond(Response response);
  // Sends a bare status with an empty body.
  boost::asio::awaitable<void> respond(http::status status);
  // Sends a complete answer whose head fields arrive as text (an answer passed on from the service), written
  // straight to the wire with its length and the connection's keep-alive field, in one write with the body.
  // The bytes are those respond() would send for the same fields, except that the fields keep exactly the order
  // given (a message groups repeats of a name); for HEAD the body is left off. For a status that has a body.
  boost::asio::awaitable<void> respond(unsigned status, std::span<const std::pair<std::string, std::string>> fields,
                                       std::string_view body);
  // Sends a complete answer whose body is the first `size` bytes of the open file, handed from the file to the
  // socket by the kernel. For HEAD only the header goes out. A file that turns out shorter than `size` ends the
  // connection, since the promised length can no longer be kept.
  boost::asio::awaitable<void> respond_file(http::response_header<> header, int descriptor, std::size_t size);

  // Answers whose body follows in pieces as it arrives (an answer passed on from the service, its head fields as
  // text in the order given, as for respond() above): the head first (the body sent chunked, or for HTTP/1.0 until
  // the connection closes), then the pieces, then the end. Without a body only the head is sent. A piece already at
  // hand goes out in the same write as the head, and `last` ends the body in that write too.
  // Each returns false once the peer is gone; the handler then stops.
  boost::asio::awaitable<bool> begin_stream(unsigned status,
                                            std::span<const std::pair<std::string, std::string>> fields,
                                            bool with_body, std::string_view first_piece = {}, bool last = false);
  // One piece; with `last`, the end of the body follows in the same write.
  boost::asio::awaitable<bool> send_chunk(std::string_view data, bool last = false);
  boost::asio::awaitable<bool> end_stream();

  // Watches the peer while the handler waits for something else, with one wait on the socket that lasts until
  // the peer does something or stop_watching() is called, however many pieces the handler passes on meanwhile.
  // When the peer does something, `interrupt` runs on the connection's thread and take_peer_event() tells what
  // it was; the handler breaks off its own wait from `interrupt`. Nothing is watched again after an event.
  void watch_peer(std::function<void()> interrupt);
  // After half_closed and probe_peer(): checks every `interval` whether the connection has been reset, and then
  // reports gone the same way.
  void watch_for_reset(std::chrono::milliseconds interval);
  // What the watch saw, once; nothing while it has seen nothing.
  std::optional<PeerEvent> take_peer_event();
  bool has_peer_event() const;
  // Ends the watch; `interrupt` is not called after this. Also done when the exchange ends.
  void stop_watching();
  // After the peer ended its side: makes a peer that has really gone answer with a reset, by sending a byte
  // that changes nothing for a peer still reading (a leading zero of the next chunk size). Only possible
  // for a chunked answer under way; returns false otherwise.
  boost::asio::awaitable<bool> probe_peer();
  // Whether the connection has been reset (the peer is gone for certain).
  bool peer_reset() const;

  // Whether the connection can carry another request after this answer.
  bool keep_alive() const;
  void close_after() { close_after_ = true; }
  bool responded() const { return responded_; }
  bool failed() const { return failed_; }

 private:
  template <typename Operation>
  boost::asio::awaitable<bool> write(Operation operation);
  template <typename Serializer>
  boost::asio::awaitable<bool> write_message(Serializer& serializer, bool header_only);
  // Writes what the socket takes now (it is non-blocking). True when all of `buffers` went out; otherwise
  // `written` says how much did, and a broken connection has marked the exchange failed.
  template <typename Buffers>
  bool write_at_once(const Buffers& buffers, std::size_t& written);
  // The rest of `buffers` after the first `written` bytes, under the write deadline.
  template <typename Buffers>
  boost::asio::awaitable<bool> write_rest(const Buffers& buffers, std::size_t written);
  template <typename Buffers>
  boost::asio::awaitable<bool> write_buffers(const Buffers& buffers);
  boost::asio::awaitable<bool> send_pieces(boost::asio::const_buffer prefix, std::string_view data, bool last);

  struct Watch;
  void wait_for_peer();

  ClientStream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  const SessionLimits& limits_;
  std::string_view origin_target_;
  std::string_view authority_;
  std::string rebuilt_target_;  // backs origin_target_ when the absolute form had no path
  std::vector<std::string> params_;
  bool body_read_ = false;
  bool close_after_ = false;
  bool responded_ = false;
  bool failed_ = false;
  bool probed_ = false;
  std::shared_ptr<Watch> watch_;  // shared with the watch's pending wait, which may complete after the exchange
  enum class Framing { none, chunked, until_close } framing_ = Framing::none;
};

}  // namespace orvane
