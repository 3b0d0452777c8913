#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace orvane {

// The open connections of the local server, so that a flood of connections that never finish a request cannot
// lock the web view out. A connection is idle while it waits for (or reads) a request header, and busy while a
// handler serves it. When the table is full, the connections idle the longest are shut down to make room; busy
// ones are never touched, so a relayed event stream survives any flood.
//
// Thread-safe: sessions on the runtime's threads and the accept loop all call in. The mutex is held only to move a
// record between lists and, when evicting, for the shutdown call itself, so that a descriptor is never shut
// down after its session has closed it (a session removes its record before closing its socket).
class ConnectionTable {
 public:
  struct Record {
    int descriptor;
    enum class State { idle, busy, closing } state;
  };
  using Handle = std::list<Record>::iterator;

  explicit ConnectionTable(std::size_t limit);

  // How many connections may be open before idle ones are closed: half the process's descriptor limit (the
  // other half serves the connections to the service, files and child processes), at least 16.
  static std::size_t default_limit();

  // A new connection, idle until its first request header is complete.
  Handle add(int descriptor);
  void set_busy(Handle handle);
  // Back to waiting for a request; it becomes the newest idle connection.
  void set_idle(Handle handle);
  void remove(Handle handle);

  // While the table holds `limit` connections or more, shuts down the oldest idle ones. With `at_least_one`,
  // closes one idle connection even below the limit (the process ran out of descriptors). Returns false while
  // the table is still full of connections that are shut down but not yet closed by their sessions: the caller
  // should give them a moment before accepting more, or their descriptors pile up. A table full of busy
  // connections returns true: the web view's next connection must not wait for a long relay to end.
  bool make_room(bool at_least_one = false);

  std::size_t open_connections() const;
  std::size_t limit() const { return limit_; }

  // A connection's record for as long as the entry is held: made when the connection is accepted, so that the
  // count is right before its session starts, and removed when the entry goes. Whoever holds it must drop it
  // before closing the descriptor. An entry without a table does nothing.
  class Entry {
   public:
    Entry() = default;
    Entry(std::shared_ptr<ConnectionTable> table, int descriptor);
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry();

    void busy();
    void idle();

   private:
    void release();

    std::shared_ptr<ConnectionTable> table_;
    std::optional<Handle> handle_;
  };

 private:
  void shut_down_oldest_idle_locked();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::list<Record> idle_;     // guarded by mutex_: oldest first
  std::list<Record> busy_;     // guarded by mutex_
  std::list<Record> closing_;  // guarded by mutex_: shut down, waiting for their sessions to end
};

}  // namespace orvane
