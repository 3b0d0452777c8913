#pragma once

#include "server/connection_table.hpp"
#include "server/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace orvane {

// Requests whose header block is larger than this are refused with 431. Generous, because the web client's
// cookies travel in it.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// How long a request header may take from its first byte to its end.
inline constexpr std::chrono::seconds kHeaderTimeout{30};
// How long a connection may wait for its next request (or its first).
inline constexpr std::chrono::seconds kIdleTimeout{60};
// How long one write to the client may take: a peer that stops reading is dropped after this.
inline constexpr std::chrono::seconds kWriteTimeout{120};

// The time limits of a connection. Each belongs to one kind of operation; nothing limits how long a handler
// may wait for something else (the relay waiting for the service's answer, an event stream between events).
struct SessionLimits {
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
};

// Serves requests on one connection until the peer closes it, a request is malformed, an answer asks for the
// connection to close, or the table closes it to make room. Errors of the connection itself end it quietly.
// Runs on the socket's executor, which must never run two of its handlers at once (a context run by one thread,
// or a strand). `entry` is the connection's record in the table of open connections, if there is one; the
// session keeps it up to date and drops it before it closes the socket.
boost::asio::awaitable<void> do_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                        SessionLimits limits = {}, ConnectionTable::Entry entry = {});

}  // namespace orvane
