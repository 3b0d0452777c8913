#pragma once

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
// How long a connection may sit without sending a complete header block.
inline constexpr std::chrono::seconds kHeaderTimeout{30};
// How long one answer of a non-streaming handler may take to reach a slow reader.
inline constexpr std::chrono::seconds kWriteTimeout{120};

// Serves requests on one connection until the peer closes it, a request is malformed, or an answer asks for
// the connection to close. Errors of the connection itself end it quietly.
boost::asio::awaitable<void> do_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);

}  // namespace orvane
