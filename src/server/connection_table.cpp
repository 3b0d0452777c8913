/*
 * Tracks the server's open connections by descriptor in idle, busy and closing lists under one
 * mutex. Records move between the lists by splice, so each Entry's list iterator stays valid for
 * its life. An Entry adds its record on construction, marks it busy or idle, and removes it on
 * release. make_room shuts down the longest-idle connections to get under the limit, and closing
 * ones keep counting until their sessions remove them.
 */
#include "server/connection_table.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace orvane {

ConnectionTable::ConnectionTable(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::size_t ConnectionTable::default_limit() {
  rlimit descriptors{};
  // Half the soft descriptor limit, at least 16: 1024 gives 512, and an unreadable or unlimited
  // limit gives 4096.
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<std::size_t>(descriptors.rlim_cur / 2, 16);
}

ConnectionTable::Handle ConnectionTable::add(int descriptor) {
  std::lock_guard lock(mutex_);
  idle_.push_back(Record{descriptor, Record::State::idle});
  return std::prev(idle_.end());
}

void ConnectionTable::set_busy(Handle handle) {
  std::lock_guard lock(mutex_);
  // Only an idle record turns busy; a closing one stays closing.
  if (handle->state != Record::State::idle) return;
  handle->state = Record::State::busy;
  busy_.splice(busy_.end(), idle_, handle);
}

void ConnectionTable::set_idle(Handle handle) {
  std::lock_guard lock(mutex_);
  if (handle->state == Record::State::closing) return;
  auto& from = handle->state == Record::State::busy ? busy_ : idle_;
  handle->state = Record::State::idle;
  // Appending keeps idle_ oldest first, so shut_down_oldest_idle_locked takes the record that has
  // been idle longest.
  idle_.splice(idle_.end(), from, handle);
}

void ConnectionTable::remove(Handle handle) {
  std::lock_guard lock(mutex_);
  switch (handle->state) {
    case Record::State::idle: idle_.erase(handle); return;
    case Record::State::busy: busy_.erase(handle); return;
    case Record::State::closing: closing_.erase(handle); return;
  }
}

void ConnectionTable::shut_down_oldest_idle_locked() {
  auto oldest = idle_.begin();
  // The session sees the end of its stream at once and ends; it still owns and closes the descriptor.
  ::shutdown(oldest->descriptor, SHUT_RDWR);
  oldest->state = Record::State::closing;
  closing_.splice(closing_.end(), idle_, oldest);
}

bool ConnectionTable::make_room(bool at_least_one) {
  std::lock_guard lock(mutex_);
  if (at_least_one && !idle_.empty()) shut_down_oldest_idle_locked();
  auto open = [&] { return idle_.size() + busy_.size() + closing_.size(); };
  while (!idle_.empty() && open() >= limit_) shut_down_oldest_idle_locked();
  // False only while the table is still at or over the limit with a shutdown pending. With limit
  // 2, one busy and one idle, the idle one becomes closing and 2 are still open.
  return open() < limit_ || closing_.empty();
}

std::size_t ConnectionTable::open_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size() + busy_.size() + closing_.size();
}

ConnectionTable::Entry::Entry(std::shared_ptr<ConnectionTable> table, int descriptor) : table_(std::move(table)) {
  // Without a table, the entry records nothing and its calls do nothing.
  if (table_) handle_ = table_->add(descriptor);
}

ConnectionTable::Entry::Entry(Entry&& other) noexcept
    : table_(std::move(other.table_)), handle_(std::exchange(other.handle_, std::nullopt)) {}

ConnectionTable::Entry& ConnectionTable::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

ConnectionTable::Entry::~Entry() { release(); }

void ConnectionTable::Entry::release() {
  if (table_ && handle_) table_->remove(*handle_);
  handle_.reset();
  table_.reset();
}

void ConnectionTable::Entry::busy() {
  if (table_ && handle_) table_->set_busy(*handle_);
}

void ConnectionTable::Entry::idle() {
  if (table_ && handle_) table_->set_idle(*handle_);
}

}  // namespace orvane
