/*
 * Keeps one lazily re-armed timer per connection through a Deadline shared with the pending wait.
 * That wait may complete after the stream is gone, so the destructor clears the socket pointer and
 * cancels.
 */
#include "server/client_stream.hpp"

namespace orvane {

namespace asio = boost::asio;

ClientStream::ClientStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), deadline_(std::make_shared<Deadline>(socket_.get_executor())) {
  deadline_->socket = &socket_;
}

ClientStream::~ClientStream() {
  deadline_->socket = nullptr;
  deadline_->timer.cancel();
}

void ClientStream::expires_after(std::chrono::milliseconds limit) {
  deadline_->at = clock::now() + limit;
  // `armed` is max while nothing waits, so any finite deadline arms the timer; a later deadline is
  // left for the handler.
  if (deadline_->at < deadline_->armed) arm(deadline_);
}

void ClientStream::expires_never() { deadline_->at = clock::time_point::max(); }

void ClientStream::arm(const std::shared_ptr<Deadline>& deadline) {
  // Moving the expiry cancels a wait under way; its handler sees that `armed` has changed and leaves.
  deadline->armed = deadline->at;
  deadline->timer.expires_at(deadline->armed);
  deadline->timer.async_wait([deadline, armed = deadline->armed](boost::system::error_code) {
    if (!deadline->socket || deadline->armed != armed) return;
    deadline->armed = clock::time_point::max();
    if (deadline->at == clock::time_point::max()) return;
    // The deadline moved later after arming: at 5 s the handler finds 8 s recorded and sleeps
    // until then.
    if (clock::now() < deadline->at) {
      arm(deadline);
      return;
    }
    deadline->timed_out = true;
    boost::system::error_code ignored;
    // Shut down and cancelled, not closed, so pending operations fail while the descriptor stays
    // open.
    deadline->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    deadline->socket->cancel(ignored);
  });
}

}  // namespace orvane
