/*
 * Checks the header filtering the proxy applies in both directions. Requests lose connection-level
 * and framing headers and have their renamed cookies turned back. Answers lose framing headers and
 * have their cookies renamed. An answer is flagged as an event stream from its first content type,
 * which also replaces its cache header. Each expectation is an exact, ordered header list, so
 * order and repeats count.
 */
#include "server/proxy.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ProxyHeaders, RequestHeadersLoseHopByHopAndFramingHeaders) {
  RequestHeader request;
  // Host, every hop-by-hop header, Accept-Encoding and Content-Length are in the input and none
  // reaches the output. Of the two cookies only the one with plain bytes survives, under a
  // lowercase name with its prefix turned back to __Host-.
  for (const auto& [name, value] : HeaderList{{"Host", "127.0.0.1:47823"}, {"Connection", "keep-alive"},
                                              {"Keep-Alive", "5"}, {"TE", "trailers"}, {"Trailers", "x"},
                                              {"Upgrade", "websocket"}, {"Proxy-Authorization", "Basic x"},
                                              {"Proxy-Authenticate", "x"}, {"Accept-Encoding", "gzip"},
                                              {"Content-Length", "2"}, {"X-Trace", "1"}, {"Accept", "*/*"},
                                              {"X-Trace", "2"}, {"Cookie", "orvane_host__sid=1"},
                                              {"Cookie", "bad=\xC3\xA9"}, {"Content-Type", "application/json"}}) {
    // Each insert adds a field of its own, so repeated names such as X-Trace and Cookie stay
    // separate entries.
    request.insert(name, value);
  }
  // The parser keeps repeats of one name together, in the order they came; that order is what matters.
  EXPECT_EQ(relay_request_headers(request), (HeaderList{{"X-Trace", "1"},
                                                        {"X-Trace", "2"},
                                                        {"Accept", "*/*"},
                                                        {"cookie", "__Host-sid=1"},
                                                        {"Content-Type", "application/json"}}));
}

TEST(ProxyHeaders, AnswerHeadersAndEventStreams) {
  struct Case {
    const char* name;
    HeaderList service;
    HeaderList relayed;
    bool event_stream;
  };
  // An event stream's Cache-Control is dropped from where it stood and a fixed no-cache,
  // no-transform value is added last. Parameters after the media type still count, but a content
  // type holding non-ASCII bytes does not. A __Host- cookie comes back under the orvane_host__
  // prefix without its Secure attribute, while an unprefixed cookie keeps its header spelling and
  // value.
  const Case cases[] = {
      {"plain answer",
       {{"Content-Type", "application/json"}, {"Content-Length", "10"}, {"Content-Encoding", "gzip"},
        {"Transfer-Encoding", "chunked"}, {"Connection", "close"}, {"Vary", "Cookie"}, {"Vary", "Origin"}},
       {{"Content-Type", "application/json"}, {"Vary", "Cookie"}, {"Vary", "Origin"}},
       false},
      {"event stream with charset",
       {{"content-type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "private"}, {"X-A", "1"}},
       {{"content-type", "text/event-stream; charset=utf-8"}, {"X-A", "1"}, {"Cache-Control", "no-cache, no-transform"}},
       true},
      {"only the first content type counts",
       {{"Content-Type", "text/plain"}, {"Content-Type", "text/event-stream"}},
       {{"Content-Type", "text/plain"}, {"Content-Type", "text/event-stream"}},
       false},
      {"a content type with other bytes is no event stream",
       {{"Content-Type", "text/event-stream; x=\xC3\xA9"}},
       {{"Content-Type", "text/event-stream; x=\xC3\xA9"}},
       false},
      {"cookies renamed, bad ones dropped",
       {{"Set-Cookie", "__Host-a=1; Secure"}, {"Set-Cookie", "b=\xC3\xA9"}, {"set-cookie", "c=3"}},
       {{"Set-Cookie", "orvane_host__a=1"}, {"set-cookie", "c=3"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result carries the filtered list and the event-stream flag, and each is checked on its
    // own.
    auto relayed = relay_response_headers(c.service);
    EXPECT_EQ(relayed.headers, c.relayed);
    EXPECT_EQ(relayed.event_stream, c.event_stream);
  }
}

}  // namespace
}  // namespace orvane
