// A hundred event streams held open through the relay while the service keeps sending on every one of them.
//
// Each stream must deliver every event the service wrote, in order and unaltered, with no stall and no error,
// and end cleanly when the service ends it; streams the web view walks away from must be let go at the service
// too; and the memory and descriptors of the process hosting the server must stay flat while the streams run.
//
// The hold lasts 10 s by default; ORVANE_SOAK_SECONDS sets another length (60 for the full minute).

#include "agent_setup/agent_manager.hpp"
#include "base/embedded_bundle.hpp"
#include "server/local_server.hpp"
#include "support/fake_app.hpp"
#include "support/http_probe.hpp"
#include "support/upstream_server.hpp"
#include "updates/ui_state.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using testing::UpstreamServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStreams = 100;
constexpr auto kEventInterval = 20ms;
// Far above the interval: a stream this long without an event has stalled (a transfer paused and never resumed,
// a wake-up lost), not merely met a busy machine.
constexpr auto kLongestSilence = 3s;

std::chrono::seconds hold_duration() {
  if (const char* value = std::getenv("ORVANE_SOAK_SECONDS")) {
    if (int seconds = std::atoi(value); seconds > 0) return std::chrono::seconds(seconds);
  }
  return 10s;
}

// Data of event `seq` on stream `stream`. The padding differs per event, so that a byte lost, repeated or taken
// from another stream shows up as a mismatch.
std::string event_data(int stream, long seq) {
  std::string pad(96 + seq % 7, ' ');
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<char>('a' + (seq + stream + i) % 26);
  return R"({"stream":)" + std::to_string(stream) + R"(,"seq":)" + std::to_string(seq) + R"(,"pad":")" + pad + "\"}";
}

std::string chunk(std::string_view payload) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  return size + std::string(payload) + "\r\n";
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

long resident_kib() {
  std::ifstream status{"/proc/self/status"};
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) ++count;
  return count;
}

// The service side: every stream request gets an event every kEventInterval until `stop`, then an "end" event
// naming the last one, then the end of the chunked body.
class EventService {
 public:
  EventService()
      : server_([this](const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
          serve(request, connection);
        }) {
    for (auto& count : sent_) count = 0;
  }

  std::string origin() const { return server_.origin(); }
  void stop() { stop_ = true; }
  long sent(int stream) const { return sent_[static_cast<std::size_t>(stream)]; }
  // Streams whose writes started failing: the relay let go of them.
  int abandoned() const { return abandoned_; }
  int unexpected_requests() const { return unexpected_; }

 private:
  void serve(const UpstreamServer::Request& request, UpstreamServer::Connection& connection) {
    const std::string prefix = "/api/v1/projects/p";
    auto target = request.target();
    if (target == "/api/v1/ping") {
      connection.write(UpstreamServer::answer(200, "Content-Type: application/json\r\n", R"({"ok":true})"));
      return;
    }
    if (!target.starts_with(prefix)) {
      ++unexpected_;
      connection.write(UpstreamServer::answer(404, "", ""));
      return;
    }
    int stream = std::atoi(target.c_str() + prefix.size());
    if (stream < 0 || stream >= kStreams) {
      ++unexpected_;
      connection.write(UpstreamServer::answer(404, "", ""));
      return;
    }
    auto& sent = sent_[static_cast<std::size_t>(stream)];
    if (!connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                          "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      ++abandoned_;
      return;
    }
    while (!stop_) {
      long seq = sent + 1;
      auto event = "id: " + std::to_string(seq) + "\nevent: tick\ndata: " + event_data(stream, seq) + "\n\n";
      if (!connection.write(chunk(event))) {
        ++abandoned_;
        return;
      }
      sent = seq;
      std::this_thread::sleep_for(kEventInterval);
    }
    connection.write(chunk("event: end\ndata: {\"last\":" + std::to_string(sent.load()) + "}\n\n") + "0\r\n\r\n");
  }

  std::array<std::atomic<long>, kStreams> sent_;
  std::atomic<bool> stop_{false};
  std::atomic<int> abandoned_{0};
  std::atomic<int> unexpected_{0};
  UpstreamServer server_;  // last: its threads run serve() and must end before the members above go
};

// One event stream read from the local server: the answer's head, then the chunked body, then the events in it.
class StreamReader {
 public:
  StreamReader(int index, std::uint16_t port) : index_(index) {
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail("cannot connect");
      return;
    }
    auto request = testing::request_text("GET", "/api/v1/projects/p" + std::to_string(index) + "/events/stream",
                                         "127.0.0.1:" + std::to_string(port), "Accept: text/event-stream\r\n");
    if (::send(descriptor_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      fail("cannot send the request");
    }
  }
  ~StreamReader() { close(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  int descriptor() const { return descriptor_; }
  bool open() const { return descriptor_ >= 0; }
  bool finished() const { return phase_ == Phase::done; }
  const std::string& error() const { return error_; }
  long last_seq() const { return last_seq_; }
  long end_seq() const { return end_seq_; }
  Clock::duration longest_silence() const { return longest_silence_; }

  // Reads what has arrived. The connection stays open after the stream ends (keep-alive); the caller closes it.
  void on_readable() {
    char buffer[16384];
    auto received = ::recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (received <= 0) {
      if (phase_ != Phase::done) fail(received == 0 ? "the connection closed mid-stream" : std::strerror(errno));
      close();
      return;
    }
    feed(std::string_view(buffer, static_cast<std::size_t>(received)));
  }

  // Notes a silence that is still going on (a stream that stopped altogether never gets another event).
  void check_silence(Clock::time_point now) {
    if (descriptor_ < 0 || phase_ == Phase::done || last_seq_ == 0) return;
    longest_silence_ = std::max(longest_silence_, now - last_event_at_);
  }

  void close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
  }

 private:
  enum class Phase { head, chunk_size, chunk_data, chunk_end, trailer, done, failed };

  void fail(std::string why) {
    if (error_.empty()) error_ = "stream " + std::to_string(index_) + ": " + std::move(why);
    phase_ = Phase::failed;
  }

  void feed(std::string_view bytes) {
    while (!bytes.empty() && phase_ != Phase::failed && phase_ != Phase::done) {
      switch (phase_) {
        case Phase::head: {
          head_.append(bytes);
          bytes = {};
          auto end = head_.find("\r\n\r\n");
          if (end == std::string::npos) break;
          std::string rest = head_.substr(end + 4);
          head_.resize(end + 2);
          check_head();
          if (phase_ == Phase::failed) return;
          phase_ = Phase::chunk_size;
          feed(rest);
          return;
        }
        case Phase::chunk_size: {
          char c = bytes.front();
          bytes.remove_prefix(1);
          if (c != '\n') {
            size_line_ += c;
            if (size_line_.size() > 32) fail("a chunk size line that does not end");
            break;
          }
          char* end = nullptr;
          chunk_left_ = std::strtoul(size_line_.c_str(), &end, 16);
          if (end == size_line_.c_str()) fail("a chunk without a size: " + size_line_);
          size_line_.clear();
          phase_ = chunk_left_ ? Phase::chunk_data : Phase::trailer;
          break;
        }
        case Phase::chunk_data: {
          auto take = std::min(bytes.size(), chunk_left_);
          on_body(bytes.substr(0, take));
          bytes.remove_prefix(take);
          chunk_left_ -= take;
          if (!chunk_left_) {
            phase_ = Phase::chunk_end;
            crlf_seen_ = 0;
          }
          break;
        }
        case Phase::chunk_end:
          if (bytes.front() != "\r\n"[crlf_seen_]) {
            fail("a chunk that does not end with CRLF");
            break;
          }
          bytes.remove_prefix(1);
          if (++crlf_seen_ == 2) phase_ = Phase::chunk_size;
          break;
        case Phase::trailer:
          trailer_ += bytes.front();
          bytes.remove_prefix(1);
          if (trailer_ == "\r\n") {
            if (end_seq_ < 0) {
              fail("the body ended without the service's end event");
            } else {
              phase_ = Phase::done;
            }
          } else if (trailer_.size() >= 2) {
            fail("unexpected bytes after the last chunk");
          }
          break;
        case Phase::done:
        case Phase::failed:
          break;
      }
    }
  }

  void check_head() {
    auto head = lower(head_);
    if (!head.starts_with("http/1.1 200 ")) return fail("answered " + head_.substr(0, head_.find('\r')));
    if (head.find("\r\ncontent-type: text/event-stream") == std::string::npos) return fail("not an event stream");
    if (head.find("\r\ncache-control: no-cache, no-transform\r\n") == std::string::npos) {
      return fail("Cache-Control is not \"no-cache, no-transform\": " + head_);
    }
    if (head.find("\r\ntransfer-encoding: chunked\r\n") == std::string::npos) return fail("not chunked: " + head_);
  }

  void on_body(std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') {
        line_ += c;
        continue;
      }
      on_line();
      line_.clear();
      if (phase_ == Phase::failed) return;
    }
  }

  void on_line() {
    if (!line_.empty()) {
      auto colon = line_.find(": ");
      if (colon == std::string::npos) return fail("a line that is not a field: " + line_);
      auto field = line_.substr(0, colon);
      auto value = line_.substr(colon + 2);
      if (field == "id") {
        id_ = value;
      } else if (field == "event") {
        type_ = value;
      } else if (field == "data") {
        data_ += value;
      } else {
        fail("an unknown field: " + line_);
      }
      return;
    }
    // A blank line ends the event.
    if (end_seq_ >= 0) return fail("an event after the end event");
    if (type_ == "tick") {
      long seq = last_seq_ + 1;
      if (id_ != std::to_string(seq) || data_ != event_data(index_, seq)) {
        return fail("expected event " + std::to_string(seq) + ", got id " + id_ + " data " + data_);
      }
      auto now = Clock::now();
      if (last_seq_ > 0) longest_silence_ = std::max(longest_silence_, now - last_event_at_);
      last_event_at_ = now;
      last_seq_ = seq;
    } else if (type_ == "end") {
      end_seq_ = std::atol(data_.c_str() + data_.find(':') + 1);
    } else {
      return fail("an event of type \"" + type_ + "\"");
    }
    id_.clear();
    type_.clear();
    data_.clear();
  }

  int index_;
  int descriptor_ = -1;
  Phase phase_ = Phase::head;
  std::string error_;
  std::string head_;
  std::string size_line_;
  std::size_t chunk_left_ = 0;
  int crlf_seen_ = 0;
  std::string trailer_;
  std::string line_, id_, type_, data_;
  long last_seq_ = 0;
  long end_seq_ = -1;
  Clock::time_point last_event_at_;
  Clock::duration longest_silence_{};
};

struct Sample {
  Clock::time_point at;
  long resident_kib;
  long descriptors;
};

class RelaySoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_state_ = std::make_shared<UiState>(app_, std::nullopt, 0, std::nullopt);
    auto started = start_local_server_blocking(app_.runtime(), app_, ui_state_, AgentManager::create(app_, ""),
                                               {.preferred_port = 0, .backend_origin = service_.origin()});
    ASSERT_TRUE(started) << started.error().message;
    port_ = started->port;
  }

  // Reads every open stream until `done` says so or `limit` passes; false when the limit passed. Samples memory
  // and descriptors into `samples` when given.
  template <typename Done>
  bool pump(std::vector<std::unique_ptr<StreamReader>>& streams, Done done, Clock::duration limit,
            std::vector<Sample>* samples = nullptr) {
    auto deadline = Clock::now() + limit;
    auto next_sample = Clock::now();
    std::vector<pollfd> watch;
    std::vector<StreamReader*> owners;
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      if (samples && now >= next_sample) {
        samples->push_back({now, resident_kib(), open_descriptors()});
        next_sample = now + 200ms;
      }
      watch.clear();
      owners.clear();
      for (auto& stream : streams) {
        if (!stream->open()) continue;
        watch.push_back({stream->descriptor(), POLLIN, 0});
        owners.push_back(stream.get());
      }
      if (watch.empty()) return done();
      if (::poll(watch.data(), watch.size(), 50) < 0) continue;
      for (std::size_t i = 0; i < watch.size(); ++i) {
        if (watch[i].revents) owners[i]->on_readable();
      }
      now = Clock::now();
      for (auto& stream : streams) stream->check_silence(now);
    }
    return true;
  }

  BundleImage image_ = *BundleImage::compress(std::vector<BundleImage::File>{{"/index.html", "<!doctype html>"}});
  testing::FakeApp app_{image_.bundle()};
  EventService service_;
  std::shared_ptr<UiState> ui_state_;
  std::uint16_t port_ = 0;
};

TEST_F(RelaySoakTest, HundredStreamsStayWholeAndMemoryStaysFlat) {
  const auto hold = hold_duration();
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<StreamReader>(i, port_));

  auto all_flowing = [&] {
    return std::ranges::all_of(streams, [](const auto& s) { return s->last_seq() > 0 || !s->error().empty(); });
  };
  ASSERT_TRUE(pump(streams, all_flowing, 15s)) << "not every stream delivered its first event";
  for (const auto& stream : streams) ASSERT_EQ(stream->error(), "") << "before the hold";

  // The hold: every stream keeps flowing; memory and descriptors are sampled throughout.
  std::vector<Sample> samples;
  auto hold_end = Clock::now() + hold;
  pump(streams, [&] { return Clock::now() >= hold_end; }, hold + 1s, &samples);

  // The web view leaves half of the streams: the relay must let go of them at the service as well.
  for (int i = 0; i < kStreams; i += 2) streams[static_cast<std::size_t>(i)]->close();
  auto half = kStreams / 2;
  bool released = pump(streams, [&] { return service_.abandoned() >= half; }, 10s);
  EXPECT_TRUE(released) << "the service still sends on " << half - service_.abandoned()
                        << " streams the web view has left";

  // The service ends the others: each must end cleanly with everything that was sent.
  service_.stop();
  auto remaining_finished = [&] {
    for (int i = 1; i < kStreams; i += 2) {
      const auto& stream = *streams[static_cast<std::size_t>(i)];
      if (!stream.finished() && stream.error().empty()) return false;
    }
    return true;
  };
  EXPECT_TRUE(pump(streams, remaining_finished, 10s)) << "not every stream ended";

  long least_events = -1;
  Clock::duration longest_silence{};
  for (int i = 0; i < kStreams; ++i) {
    const auto& stream = *streams[static_cast<std::size_t>(i)];
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_EQ(stream.error(), "");
    EXPECT_LE(stream.longest_silence(), kLongestSilence)
        << "went " << std::chrono::duration_cast<std::chrono::milliseconds>(stream.longest_silence()).count()
        << " ms without an event";
    longest_silence = std::max(longest_silence, stream.longest_silence());
    least_events = least_events < 0 ? stream.last_seq() : std::min(least_events, stream.last_seq());
    if (i % 2) {
      EXPECT_TRUE(stream.finished());
      EXPECT_EQ(stream.last_seq(), service_.sent(i)) << "events lost at the end";
      EXPECT_EQ(stream.end_seq(), service_.sent(i));
    }
  }
  EXPECT_EQ(service_.unexpected_requests(), 0);
  // Each stream carried events through the whole hold, not only at its start.
  auto hold_ms = std::chrono::duration_cast<std::chrono::milliseconds>(hold).count();
  EXPECT_GE(least_events, hold_ms / kEventInterval.count() / 4) << "a stream fell far behind its service";

  // Flat memory: the highest resident size in the last third of the hold against the highest in the first.
  // Nothing about a stream in full flow should grow: its buffers are sized at its start. The allowance is many
  // times the drift seen in healthy runs (well under 1 MiB), and below what keeping one event-sized allocation per
  // event adds up to over the default hold (about 7 MiB between the thirds).
  ASSERT_GE(samples.size(), 6u);
  auto third = samples.size() / 3;
  auto peak = [](auto first, auto last, auto field) {
    long highest = 0;
    for (auto it = first; it != last; ++it) highest = std::max(highest, (*it).*field);
    return highest;
  };
  long early_kib = peak(samples.begin(), samples.begin() + third, &Sample::resident_kib);
  long late_kib = peak(samples.end() - third, samples.end(), &Sample::resident_kib);
  long early_fds = peak(samples.begin(), samples.begin() + third, &Sample::descriptors);
  long late_fds = peak(samples.end() - third, samples.end(), &Sample::descriptors);
  // Under a sanitizer the resident size is mostly the sanitizer's own: the address sanitizer's quarantine holds on
  // to freed memory by design, and the thread sanitizer's shadow and history fill up over the first seconds of a
  // run (about 50 MiB in a 10 s hold, then level: 303 -> 310 MiB over a 40 s one). The plain build keeps this
  // check, and the address sanitizer's run has its leak checker.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  long allowed_kib = std::max(4L * 1024, early_kib / 10);
  EXPECT_LE(late_kib - early_kib, allowed_kib)
      << "resident memory grew from " << early_kib << " KiB to " << late_kib << " KiB while the streams ran";
#endif
  EXPECT_LE(late_fds - early_fds, 10) << "descriptors grew from " << early_fds << " to " << late_fds;

  // The server still answers an ordinary request afterwards.
  auto host = "127.0.0.1:" + std::to_string(port_);
  auto answer = testing::send_raw(port_, testing::request_text("GET", "/api/v1/ping", host));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true})");

  std::printf("[ soak     ] %d streams held %lld s: at least %ld events each (%ld sent on stream 1), longest silence "
              "%lld ms; resident %ld KiB (first third peak) -> %ld KiB (last third peak); descriptors %ld -> %ld\n",
              kStreams, static_cast<long long>(hold.count()), least_events, service_.sent(1),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_silence).count()),
              early_kib, late_kib, early_fds, late_fds);
}

}  // namespace
}  // namespace orvane
