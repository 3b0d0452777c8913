/* Reads event streams from relay_backend, directly or through a relay, and reports how long each event took from
 * the backend's write to this program's read.
 *
 *   relay_sse_probe -p PORT -u PATH [-H HOST] [-c STREAMS] [-T SECONDS] [-o FILE]
 *
 *   -p  the port on 127.0.0.1 to connect to
 *   -u  the request target, e.g. /api/events?count=300&interval-us=10000&pad=64
 *   -H  the Host header (default 127.0.0.1:PORT)
 *   -c  how many streams to open at once (default 1), each its own connection
 *   -T  give up after this many seconds (default 60)
 *   -o  also write every delay, in microseconds, one a line, to FILE
 *
 * Each event's data carries "seq" and "sent_ns" (CLOCK_MONOTONIC when the backend wrote it); the receipt time is
 * CLOCK_MONOTONIC right after the read that completed the event's data line. Both clocks are the same clock, so
 * the difference is the delay through whatever sits between. Events of a stream must arrive numbered 1, 2, 3, ...
 * and the stream must end with the last chunk of its chunked body (or, without chunking, the end of the
 * connection); anything else counts as an error.
 *
 * Prints one line: events=N streams_ok=K/C errors=E median_us=... p90_us=... p99_us=... max_us=...
 * and exits 0 when every stream arrived whole, 1 otherwise.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define LINE_LIMIT (256 * 1024)

enum phase { HEAD, CHUNK_SIZE, CHUNK_DATA, CHUNK_DATA_END, TRAILER, RAW, DONE, FAILED };

struct stream {
  int fd;
  enum phase phase;
  char head[16384];
  size_t head_used;
  char size_line[64];
  size_t size_used;
  uint64_t chunk_left;
  int crlf_left;
  char* line;
  size_t line_used;
  uint64_t last_seq;
};

static uint64_t* delays;
static size_t delay_count, delay_capacity;
static int errors;

static uint64_t now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

static void fail(struct stream* s, int index, const char* why) {
  if (s->phase == FAILED) return;
  fprintf(stderr, "relay_sse_probe: stream %d: %s\n", index, why);
  s->phase = FAILED;
  ++errors;
}

static void record(uint64_t delay) {
  if (delay_count == delay_capacity) {
    delay_capacity = delay_capacity ? delay_capacity * 2 : 4096;
    delays = realloc(delays, delay_capacity * sizeof *delays);
    if (!delays) {
      perror("relay_sse_probe: realloc");
      exit(2);
    }
  }
  delays[delay_count++] = delay;
}

static void on_line(struct stream* s, int index, uint64_t received) {
  s->line[s->line_used] = '\0';
  if (strncmp(s->line, "data:", 5) != 0) return;
  char* seq_at = strstr(s->line, "\"seq\":");
  char* sent_at = strstr(s->line, "\"sent_ns\":");
  if (!seq_at || !sent_at) {
    fail(s, index, "an event without seq or sent_ns");
    return;
  }
  uint64_t seq = strtoull(seq_at + 6, NULL, 10);
  uint64_t sent = strtoull(sent_at + 10, NULL, 10);
  if (seq != s->last_seq + 1) {
    char why[128];
    snprintf(why, sizeof why, "event %" PRIu64 " after event %" PRIu64, seq, s->last_seq);
    fail(s, index, why);
    return;
  }
  s->last_seq = seq;
  record(received >= sent ? received - sent : 0);
}

/* Body bytes, after any chunk framing has been taken off. */
static void on_body(struct stream* s, int index, const char* data, size_t size, uint64_t received) {
  for (size_t i = 0; i < size && s->phase != FAILED; ++i) {
    if (data[i] == '\n') {
      on_line(s, index, received);
      s->line_used = 0;
    } else if (s->line_used + 1 < LINE_LIMIT) {
      s->line[s->line_used++] = data[i];
    } else {
      fail(s, index, "a line longer than the limit");
    }
  }
}

static void on_bytes(struct stream* s, int index, const char* data, size_t size, uint64_t received) {
  while (size > 0 && s->phase != FAILED && s->phase != DONE) {
    switch (s->phase) {
      case HEAD: {
        size_t take = size < sizeof s->head - 1 - s->head_used ? size : sizeof s->head - 1 - s->head_used;
        memcpy(s->head + s->head_used, data, take);
        s->head_used += take;
        s->head[s->head_used] = '\0';
        char* end = strstr(s->head, "\r\n\r\n");
        if (!end) {
          if (s->head_used == sizeof s->head - 1) fail(s, index, "the answer's head is too long");
          data += take;
          size -= take;
          break;
        }
        size_t head_size = (size_t)(end - s->head) + 4;
        size_t used = take - (s->head_used - head_size);
        data += used;
        size -= used;
        *end = '\0';
        if (strncmp(s->head, "HTTP/1.1 200", 12) != 0 && strncmp(s->head, "HTTP/1.0 200", 12) != 0) {
          char why[256];
          snprintf(why, sizeof why, "answered %.60s", s->head);
          fail(s, index, why);
          break;
        }
        if (!strcasestr(s->head, "text/event-stream")) {
          fail(s, index, "the answer is not an event stream");
          break;
        }
        s->phase = strcasestr(s->head, "transfer-encoding: chunked") ? CHUNK_SIZE : RAW;
        break;
      }
      case CHUNK_SIZE: {
        char c = *data++;
        --size;
        if (c != '\n') {
          if (s->size_used + 1 >= sizeof s->size_line) {
            fail(s, index, "a chunk size line is too long");
            break;
          }
          s->size_line[s->size_used++] = c;
          break;
        }
        s->size_line[s->size_used] = '\0';
        s->size_used = 0;
        char* end;
        s->chunk_left = strtoull(s->size_line, &end, 16);
        if (end == s->size_line) {
          fail(s, index, "a chunk without a size");
          break;
        }
        s->phase = s->chunk_left ? CHUNK_DATA : TRAILER;
        break;
      }
      case CHUNK_DATA: {
        size_t take = size < s->chunk_left ? size : (size_t)s->chunk_left;
        on_body(s, index, data, take, received);
        data += take;
        size -= take;
        s->chunk_left -= take;
        if (!s->chunk_left) {
          s->phase = CHUNK_DATA_END;
          s->crlf_left = 2;
        }
        break;
      }
      case CHUNK_DATA_END:
        if (*data != (s->crlf_left == 2 ? '\r' : '\n')) {
          fail(s, index, "a chunk does not end with CRLF");
          break;
        }
        ++data;
        --size;
        if (--s->crlf_left == 0) s->phase = CHUNK_SIZE;
        break;
      case TRAILER: {
        /* No trailers are expected: the last chunk is followed by CRLF. */
        char c = *data++;
        --size;
        if (c == '\n') s->phase = DONE;
        break;
      }
      case RAW:
        on_body(s, index, data, size, received);
        size = 0;
        break;
      case DONE:
      case FAILED:
        break;
    }
  }
}

static int compare(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

static double percentile_us(double p) {
  if (!delay_count) return 0;
  size_t index = (size_t)(p * (double)(delay_count - 1) + 0.5);
  return (double)delays[index] / 1000.0;
}

int main(int argc, char** argv) {
  int port = 0, count = 1, timeout_s = 60;
  const char *path = NULL, *host = NULL, *out = NULL;
  for (int option; (option = getopt(argc, argv, "p:u:H:c:T:o:")) != -1;) {
    switch (option) {
      case 'p': port = atoi(optarg); break;
      case 'u': path = optarg; break;
      case 'H': host = optarg; break;
      case 'c': count = atoi(optarg); break;
      case 'T': timeout_s = atoi(optarg); break;
      case 'o': out = optarg; break;
      default:
        fprintf(stderr, "usage: relay_sse_probe -p PORT -u PATH [-H HOST] [-c STREAMS] [-T SECONDS] [-o FILE]\n");
        return 2;
    }
  }
  if (!port || !path || count < 1) {
    fprintf(stderr, "relay_sse_probe: -p and -u are required\n");
    return 2;
  }
  char default_host[64];
  snprintf(default_host, sizeof default_host, "127.0.0.1:%d", port);
  if (!host) host = default_host;
  char request[4096];
  int request_size = snprintf(request, sizeof request,
                              "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: text/event-stream\r\n"
                              "Cache-Control: no-cache\r\n\r\n",
                              path, host);

  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  struct stream* streams = calloc((size_t)count, sizeof *streams);
  int open_streams = 0;
  for (int i = 0; i < count; ++i) {
    struct stream* s = &streams[i];
    s->line = malloc(LINE_LIMIT);
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s->fd, (struct sockaddr*)&address, sizeof address) != 0 ||
        send(s->fd, request, (size_t)request_size, MSG_NOSIGNAL) != request_size) {
      fail(s, i, strerror(errno));
      continue;
    }
    struct epoll_event event = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s->fd, &event);
    ++open_streams;
  }

  uint64_t deadline = now_ns() + (uint64_t)timeout_s * 1000000000u;
  static char buffer[256 * 1024];
  struct epoll_event ready[256];
  while (open_streams > 0) {
    uint64_t now = now_ns();
    if (now >= deadline) break;
    int n = epoll_wait(epoll_fd, ready, 256, (int)((deadline - now) / 1000000) + 1);
    if (n < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      int index = (int)ready[k].data.u32;
      struct stream* s = &streams[index];
      ssize_t received = recv(s->fd, buffer, sizeof buffer, 0);
      uint64_t at = now_ns();
      if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (received > 0) on_bytes(s, index, buffer, (size_t)received, at);
      if (received <= 0) {
        if (s->phase == RAW) s->phase = DONE;
        else fail(s, index, received < 0 ? strerror(errno) : "the connection closed before the stream ended");
      }
      if (s->phase == DONE || s->phase == FAILED) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s->fd, NULL);
        close(s->fd);
        s->fd = -1;
        --open_streams;
      }
    }
  }
  int complete = 0;
  for (int i = 0; i < count; ++i) {
    if (streams[i].phase == DONE) ++complete;
    else if (streams[i].phase != FAILED) fail(&streams[i], i, "did not end in time");
  }

  qsort(delays, delay_count, sizeof *delays, compare);
  if (out) {
    FILE* file = fopen(out, "w");
    if (file) {
      for (size_t i = 0; i < delay_count; ++i) fprintf(file, "%.1f\n", (double)delays[i] / 1000.0);
      fclose(file);
    }
  }
  printf("events=%zu streams_ok=%d/%d errors=%d median_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f\n", delay_count,
         complete, count, errors, percentile_us(0.5), percentile_us(0.9), percentile_us(0.99), percentile_us(1.0));
  return complete == count && errors == 0 ? 0 : 1;
}
