#include "pkg/net/stream.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace net::internal {
namespace {

using namespace std::chrono_literals;

// The loop handles a read's limit late, after the peer's bytes came in: the
// writer's timer passes just before the limit does, so the loop runs both
// handlers in that order from one look at its timers, the bytes landing
// in the socket between them. Only the wait between requests lets them in.
TEST(TimedSocket, IdleLimitHandledLateLetsInTheBytesThatCameFirst) {
  struct Case {
    const char* name;
    bool idle_limit;
    bool peer_writes;
    bool get_bytes;
  };
  const Case cases[] = {
      {"idle limit, request came", true, true, true},
      {"idle limit, peer silent", true, false, false},
      {"request limit, bytes came", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    TimedSocket sock(acceptor.accept());

    asio::steady_timer writer(io, Clock::now() + 30ms);
    writer.async_wait([&](beast::error_code) {
      if (c.peer_writes) asio::write(peer, asio::buffer(std::string_view("GET")));
    });
    if (c.idle_limit)
      sock.ExpiresIdleAfter(50ms);
    else
      sock.expires_after(50ms);
    char buf[16];
    beast::error_code got_ec;
    size_t got = 0;
    sock.async_read_some(asio::buffer(buf), [&](beast::error_code ec, size_t n) {
      got_ec = ec;
      got = n;
    });
    // Both timers pass before the loop first looks: a lower bound, so a
    // slow machine only makes them later still.
    std::this_thread::sleep_for(200ms);
    io.run();

    if (c.get_bytes) {
      EXPECT_FALSE(got_ec) << got_ec.message();
      EXPECT_EQ(std::string(buf, got), "GET");
    } else {
      EXPECT_EQ(got_ec, beast::error::timeout) << got_ec.message();
      EXPECT_FALSE(sock.socket().is_open());
    }
  }
}

}  // namespace
}  // namespace net::internal
