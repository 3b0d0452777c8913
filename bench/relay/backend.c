/* The service stand-in for the relay benchmarks: one thread, epoll, keep-alive HTTP/1.1 on 127.0.0.1. Both
 * relays measured by bench/run_relay talk to the same instance of it, and it is measured on its own as well.
 *
 *   relay_backend [-p PORT] [-o PORTFILE] [-l LOG]
 *
 *   -p  the port to listen on (default 0: the system picks one)
 *   -o  write the port to PORTFILE once listening (written whole, then renamed into place)
 *   -l  append one line per request outside the benchmark paths to LOG (what else reached the service)
 *
 * Paths (the query string is read as name=value pairs):
 *
 *   GET /api/small                       200, a fixed JSON body of about a hundred bytes, Content-Length framing
 *   GET /api/bytes?n=N                   200, N bytes of application/octet-stream, Content-Length framing; byte k
 *                                        is 'a' + k % 26, written from a ready-made buffer as fast as the peer reads
 *   GET /api/events?count=N&interval-us=U&pad=P
 *                                        200, text/event-stream, chunked: N events, one every U microseconds, each
 *                                        one chunk written with one write():
 *                                          id: <seq>
 *                                          data: {"seq":<seq>,"sent_ns":<CLOCK_MONOTONIC ns>,"pad":"<P bytes>"}
 *                                        sent_ns is read just before the write, so a reader on the same machine gets
 *                                        the delay from this write to its read. Then the last chunk; the connection
 *                                        stays open for the next request. Events fall due on multiples of U on
 *                                        CLOCK_MONOTONIC, the first at least U/2 after the request, so streams with
 *                                        the same U tick in step however far apart their requests arrived.
 *   GET /bench/connections               200, text/plain: how many connections have been accepted so far (the
 *                                        bench asks for it directly, to count the connections a relay opens)
 *   anything else                        404 with a small JSON error (and a line in the log)
 *
 * Request bodies are skipped by Content-Length. It ends on SIGTERM or SIGINT.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_CONNECTIONS 4096
#define INPUT_LIMIT (64 * 1024)
#define PATTERN_SIZE (1024 * 1024)
#define MAX_PAD 65536

static const char SMALL_BODY[] =
    "{\"data\":{\"id\":\"prj_checkout\",\"name\":\"Checkout\",\"status\":\"active\",\"openRuns\":2},"
    "\"meta\":{\"requestId\":\"req_0001\"}}";
static const char NOT_FOUND_BODY[] = "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"Nothing here.\"}}";

enum mode { IDLE, SENDING, BYTES, EVENTS };

struct connection {
  int fd;
  char input[INPUT_LIMIT];
  size_t input_used;
  size_t skip_body;  /* request body bytes still to discard */
  char* output;
  size_t output_used, output_sent, output_capacity;
  enum mode mode;
  uint64_t bytes_left, bytes_offset;
  uint64_t events_left, seq, next_due_ns, interval_ns;
  size_t pad;
  int want_write;
  int closing;
};

static struct connection* connections[MAX_CONNECTIONS];
static char pattern[PATTERN_SIZE + 26];
static char pad_text[MAX_PAD];
static int epoll_fd;
static int event_streams;  /* connections in EVENTS mode */
static int highest_fd;
static unsigned long long accepted_connections;
static FILE* log_file;
static volatile sig_atomic_t stopping;

static void on_signal(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

static uint64_t now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

/* A stream's first event: the first multiple of its interval at least half an interval away. Streams with the same
 * interval then tick together, however far apart their requests came, and the events of streams opened together
 * come in one burst every interval, as a service's would after one change that concerns them all. */
static uint64_t first_due_ns(uint64_t now, uint64_t interval) {
  if (interval == 0) return now;
  uint64_t due = (now / interval + 1) * interval;
  if (due - now < interval / 2) due += interval;
  return due;
}

static void append(struct connection* c, const char* data, size_t size) {
  if (c->output_used + size > c->output_capacity) {
    size_t capacity = c->output_capacity ? c->output_capacity : 4096;
    while (capacity < c->output_used + size) capacity *= 2;
    c->output = realloc(c->output, capacity);
    if (!c->output) {
      perror("relay_backend: realloc");
      exit(1);
    }
    c->output_capacity = capacity;
  }
  memcpy(c->output + c->output_used, data, size);
  c->output_used += size;
}

static void watch_writable(struct connection* c, int on) {
  if (c->want_write == on) return;
  struct epoll_event event = {.events = EPOLLIN | (on ? EPOLLOUT : 0), .data.fd = c->fd};
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &event);
  c->want_write = on;
}

static void drop(struct connection* c) {
  if (c->mode == EVENTS) --event_streams;
  connections[c->fd] = NULL;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->output);
  free(c);
}

/* Writes what is pending. Returns -1 when the connection broke, 1 when everything of the current answer went
 * out, 0 when the socket is full. */
static int flush(struct connection* c) {
  while (c->output_sent < c->output_used) {
    ssize_t sent = send(c->fd, c->output + c->output_sent, c->output_used - c->output_sent, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return -1;
    }
    c->output_sent += (size_t)sent;
  }
  c->output_used = c->output_sent = 0;
  while (c->mode == BYTES && c->bytes_left > 0) {
    size_t offset = (size_t)(c->bytes_offset % 26);
    size_t size = c->bytes_left < PATTERN_SIZE ? (size_t)c->bytes_left : PATTERN_SIZE;
    ssize_t sent = send(c->fd, pattern + offset, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return -1;
    }
    c->bytes_left -= (uint64_t)sent;
    c->bytes_offset += (uint64_t)sent;
  }
  return c->mode == EVENTS ? 0 : 1;
}

static uint64_t query_number(const char* query, const char* name, uint64_t fallback) {
  size_t length = strlen(name);
  for (const char* at = query; at && *at;) {
    if (strncmp(at, name, length) == 0 && at[length] == '=') return strtoull(at + length + 1, NULL, 10);
    at = strchr(at, '&');
    if (at) ++at;
  }
  return fallback;
}

static void begin_answer(struct connection* c, const char* status, const char* type, const char* body) {
  char head[256];
  int size = snprintf(head, sizeof head, "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n", status,
                      type, strlen(body));
  append(c, head, (size_t)size);
  append(c, body, strlen(body));
  c->mode = SENDING;
}

static void emit_event(struct connection* c) {
  char event[MAX_PAD + 256];
  uint64_t sent = now_ns();
  int body = snprintf(event + 16, sizeof event - 16, "id: %" PRIu64 "\ndata: {\"seq\":%" PRIu64 ",\"sent_ns\":%" PRIu64
                      ",\"pad\":\"%.*s\"}\n\n\r\n", c->seq, c->seq, sent, (int)c->pad, pad_text);
  char size_line[16];
  int prefix = snprintf(size_line, sizeof size_line, "%x\r\n", body - 2);
  memcpy(event + 16 - prefix, size_line, (size_t)prefix);
  append(c, event + 16 - prefix, (size_t)(prefix + body));
  ++c->seq;
  if (--c->events_left == 0) {
    append(c, "0\r\n\r\n", 5);
    c->mode = SENDING;
    --event_streams;
  }
}

/* Starts the answer to the request whose head is the first `head_size` bytes of the input. */
static void answer(struct connection* c, size_t head_size) {
  char* head = c->input;
  head[head_size - 1] = '\0';
  char* line_end = strstr(head, "\r\n");
  if (line_end) *line_end = '\0';
  char* target = strchr(head, ' ');
  char* target_end = target ? strchr(target + 1, ' ') : NULL;
  if (!target || !target_end) {
    c->closing = 1;
    begin_answer(c, "400 Bad Request", "text/plain", "bad request");
    return;
  }
  *target_end = '\0';
  ++target;
  char* query = strchr(target, '?');
  if (query) *query++ = '\0';

  for (char* line = line_end ? line_end + 2 : NULL; line && *line;) {
    char* next = strstr(line, "\r\n");
    if (next) *next = '\0';
    if (strncasecmp(line, "content-length:", 15) == 0) c->skip_body = strtoull(line + 15, NULL, 10);
    if (strncasecmp(line, "connection:", 11) == 0 && strcasestr(line + 11, "close")) c->closing = 1;
    line = next ? next + 2 : NULL;
  }

  if (strcmp(target, "/api/small") == 0) {
    begin_answer(c, "200 OK", "application/json", SMALL_BODY);
  } else if (strcmp(target, "/api/bytes") == 0) {
    uint64_t n = query_number(query, "n", 1024);
    char response_head[256];
    int size = snprintf(response_head, sizeof response_head,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %" PRIu64
                        "\r\n\r\n", n);
    append(c, response_head, (size_t)size);
    c->mode = BYTES;
    c->bytes_left = n;
    c->bytes_offset = 0;
  } else if (strcmp(target, "/api/events") == 0) {
    static const char events_head[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    append(c, events_head, sizeof events_head - 1);
    c->events_left = query_number(query, "count", 100);
    c->interval_ns = query_number(query, "interval-us", 10000) * 1000;
    c->pad = (size_t)query_number(query, "pad", 64);
    if (c->pad > MAX_PAD) c->pad = MAX_PAD;
    c->seq = 1;
    c->next_due_ns = first_due_ns(now_ns(), c->interval_ns);
    if (c->events_left == 0) {
      append(c, "0\r\n\r\n", 5);
      c->mode = SENDING;
    } else {
      c->mode = EVENTS;
      ++event_streams;
    }
  } else if (strcmp(target, "/bench/connections") == 0) {
    char count[32];
    snprintf(count, sizeof count, "%llu\n", accepted_connections);
    begin_answer(c, "200 OK", "text/plain", count);
  } else {
    if (log_file) {
      /* `head` is "METHOD TARGET" by now: the target's end was cut above. */
      fprintf(log_file, "%s%s%s\n", head, query ? "?" : "", query ? query : "");
      fflush(log_file);
    }
    begin_answer(c, "404 Not Found", "application/json", NOT_FOUND_BODY);
  }
}

/* Answers what the input holds, as long as no answer is in progress. Returns -1 when the connection is done. */
static int serve(struct connection* c) {
  for (;;) {
    if (c->mode != IDLE) {
      int flushed = flush(c);
      if (flushed < 0) return -1;
      watch_writable(c, flushed == 0 && (c->output_used > c->output_sent || c->mode == BYTES));
      if (flushed == 0) return 0;
      c->mode = IDLE;
      if (c->closing) return -1;
    }
    if (c->skip_body) {
      size_t skip = c->skip_body < c->input_used ? c->skip_body : c->input_used;
      memmove(c->input, c->input + skip, c->input_used - skip);
      c->input_used -= skip;
      c->skip_body -= skip;
      if (c->skip_body) return 0;
    }
    char* end = memmem(c->input, c->input_used, "\r\n\r\n", 4);
    if (!end) return c->input_used == INPUT_LIMIT ? -1 : 0;
    size_t head_size = (size_t)(end - c->input) + 4;
    answer(c, head_size);
    memmove(c->input, c->input + head_size, c->input_used - head_size);
    c->input_used -= head_size;
  }
}

static void on_readable(struct connection* c) {
  for (;;) {
    if (c->input_used == INPUT_LIMIT) break;
    ssize_t received = recv(c->fd, c->input + c->input_used, INPUT_LIMIT - c->input_used, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && errno == EAGAIN) break;
    if (received <= 0) {
      drop(c);
      return;
    }
    c->input_used += (size_t)received;
  }
  if (serve(c) < 0) drop(c);
}

int main(int argc, char** argv) {
  int port = 0;
  const char* port_file = NULL;
  for (int option; (option = getopt(argc, argv, "p:o:l:")) != -1;) {
    if (option == 'p') port = atoi(optarg);
    else if (option == 'o') port_file = optarg;
    else if (option == 'l') log_file = fopen(optarg, "a");
    else {
      fprintf(stderr, "usage: relay_backend [-p PORT] [-o PORTFILE] [-l LOG]\n");
      return 2;
    }
  }
  for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = (char)('a' + i % 26);
  memset(pad_text, 'x', sizeof pad_text);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action = {.sa_handler = on_signal};
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 1024) != 0) {
    perror("relay_backend: listen");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, (struct sockaddr*)&address, &length);
  if (port_file) {
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.tmp", port_file);
    FILE* file = fopen(temporary, "w");
    if (!file) {
      perror("relay_backend: port file");
      return 1;
    }
    fprintf(file, "%d\n", ntohs(address.sin_port));
    fclose(file);
    rename(temporary, port_file);
  }

  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event listen_event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &listen_event);

  struct epoll_event events[256];
  while (!stopping) {
    /* Sleep until the next event is due on any stream. */
    uint64_t now = now_ns(), due = UINT64_MAX;
    for (int fd = 0; event_streams > 0 && fd <= highest_fd; ++fd) {
      struct connection* c = connections[fd];
      if (c && c->mode == EVENTS && c->next_due_ns < due) due = c->next_due_ns;
    }
    struct timespec wait = {.tv_sec = 1};
    if (due != UINT64_MAX) {
      uint64_t left = due > now ? due - now : 0;
      wait.tv_sec = (time_t)(left / 1000000000u);
      wait.tv_nsec = (long)(left % 1000000000u);
    }
    int ready = epoll_pwait2(epoll_fd, events, 256, &wait, NULL);
    if (ready < 0 && errno == ENOSYS) {
      ready = epoll_wait(epoll_fd, events, 256, (int)((wait.tv_sec * 1000000000 + wait.tv_nsec + 999999) / 1000000));
    }
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int accepted = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (accepted < 0) break;
          if (accepted >= MAX_CONNECTIONS) {
            close(accepted);
            continue;
          }
          ++accepted_connections;
          setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct connection* c = calloc(1, sizeof *c);
          c->fd = accepted;
          if (accepted > highest_fd) highest_fd = accepted;
          connections[accepted] = c;
          struct epoll_event event = {.events = EPOLLIN, .data.fd = accepted};
          epoll_ctl(epoll_fd, EPOLL_CTL_ADD, accepted, &event);
        }
        continue;
      }
      struct connection* c = connections[fd];
      if (!c) continue;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        on_readable(c);
        c = connections[fd];
        if (!c) continue;
      }
      if ((events[i].events & EPOLLOUT) && serve(c) < 0) drop(c);
    }
    now = now_ns();
    for (int fd = 0; event_streams > 0 && fd <= highest_fd; ++fd) {
      struct connection* c = connections[fd];
      if (!c || c->mode != EVENTS || c->next_due_ns > now) continue;
      emit_event(c);
      c->next_due_ns += c->interval_ns;
      if (serve(c) < 0) drop(c);
    }
  }
  return 0;
}
