// The local server from the socket inward: the request parser with its limits, the Host guard, the router and
// whatever handler the request reaches (the web client's files, the relay, the return pages, the control
// endpoints). Each input is sent as it stands on a fresh connection, the sending side is then closed, and the
// answer is read to the end. The server must stay up, answer with an HTTP status line or nothing at all, and
// close the connection rather than hang.
//
// "@HOST@" in an input stands for the server's own Host value, "127.0.0.1:{port}", which the Host guard
// demands; the seed corpus uses it so that mutations reach the routes behind the guard.

#include "agent_setup/agent_manager.hpp"
#include "base/embedded_bundle.hpp"
#include "fuzz_check.hpp"
#include "server/local_server.hpp"
#include "support/fake_app.hpp"
#include "updates/ui_state.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

using orvane::fuzz::check;

namespace {

// Nothing listens on the discard port of the loopback address, so relayed requests fail at once.
constexpr const char* kUnreachableService = "http://127.0.0.1:9";
// A hang never ends, so a generous limit still finds one, and an answer slowed by a busy machine is not taken for one.
constexpr int kAnswerLimitSeconds = 40;

struct Server {
  orvane::BundleImage image;
  orvane::testing::FakeApp app;
  std::uint16_t port = 0;

  Server() : image(make_image()), app(image.bundle()) {
    auto ui_state = std::make_shared<orvane::UiState>(app, std::nullopt, 100, std::nullopt);
    auto started = orvane::start_local_server_blocking(app.runtime(), app, ui_state,
                                                       orvane::AgentManager::create(app, kUnreachableService),
                                                       {.preferred_port = 0, .backend_origin = kUnreachableService});
    check(started.has_value(), "the server starts");
    port = started->port;
  }

  static orvane::BundleImage make_image() {
    const orvane::BundleImage::File files[] = {
        {"/index.html", "<!doctype html><html><body>fuzz</body></html>"},
        {"/ui-version.json", R"({"build":100,"appVersion":"0.6.8"})"},
        {"/assets/index-abc.js", "console.log(1)"},
        {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    };
    auto image = orvane::BundleImage::compress(files, 1);
    check(image.has_value(), "the test bundle builds");
    return std::move(*image);
  }
};

Server* server = nullptr;

std::string with_host(std::string_view input, std::uint16_t port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string bytes;
  for (std::size_t at = 0;;) {
    auto mark = input.find("@HOST@", at);
    bytes.append(input.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
    if (mark == std::string_view::npos) break;
    bytes += host;
    at = mark + 6;
  }
  return bytes;
}

// A server that does not answer is stuck somewhere. What says where: its sockets (a listener with connections
// waiting in its queue has stopped accepting; a connection with unread bytes has a session that stopped reading),
// how many descriptors it holds, and where each of its threads stands (when gdb is installed to ask).
void print_server_state(std::uint16_t port) {
  const auto pid = std::to_string(::getpid());
  const std::string sockets = "ss -tan '( sport = :" + std::to_string(port) + " or dport = :" +
                              std::to_string(port) + " )' >&2";
  const std::string descriptors = "echo \"open descriptors: $(ls /proc/" + pid + "/fd | wc -l)\" >&2";
  const std::string stacks = "gdb -p " + pid + " -batch -ex 'thread apply all bt 30' >&2 2>/dev/null </dev/null";
  for (const auto& command : {sockets, descriptors, stacks}) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(could not run: %s)\n", command.c_str());
  }
}

// A connect interrupted by a signal goes on in the background; it is waited for, not started again.
bool connect_through_interruptions(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  for (;;) {
    pollfd wait{fd, POLLOUT, 0};
    int ready = ::poll(&wait, 1, kAnswerLimitSeconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

std::string send_and_read(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "a socket can be made");
  timeval limit{kAnswerLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timeout alarm interrupts whatever call it lands in (every half of -timeout): an interrupted call is
  // made again, never taken for the server's doing.
  check(connect_through_interruptions(fd, address), "the server still accepts");

  // The server may answer and close before it has read everything (a refused header); that is not a fault.
  for (std::size_t sent = 0; sent < request.size();) {
    auto count = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buffer[16384];
  for (;;) {
    auto count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count == 0) break;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      if (errno != ECONNRESET) {
        std::fprintf(stderr, "receiving the answer failed after %zu bytes: %s\n", answer.size(), std::strerror(errno));
        print_server_state(port);
      }
      check(errno == ECONNRESET, "the server closes the connection within the time limit");
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before any thread starts: the agent endpoints may start a setup job, which writes below the data directory
  // and must never touch the real one of the user running the fuzzer.
  std::string home = "/tmp/orvane-server-fuzz-XXXXXX";
  check(::mkdtemp(home.data()) != nullptr, "a scratch home can be made");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  static const std::string scratch = home;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  server = new Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = send_and_read(server->port, with_host(std::string_view(reinterpret_cast<const char*>(data), size),
                                                 server->port));
  if (!answer.empty()) {
    bool status_line = answer.size() >= 12 && (answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 ")) &&
                       answer[9] >= '1' && answer[9] <= '5' && std::isdigit(static_cast<unsigned char>(answer[10])) &&
                       std::isdigit(static_cast<unsigned char>(answer[11]));
    check(status_line, "an answer starts with an HTTP status line");
  }
  return 0;
}
