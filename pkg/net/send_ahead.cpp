/*
 * Hands a send to the connection's I/O loop from another thread and returns a future for its
 * status. On the loop itself, or once the server has stopped, the future already holds the
 * failure.
 */
#include "pkg/net/conn.h"

namespace net::internal {

std::future<base::Status> Conn::SendAsync(std::string bytes) {
  std::future<base::Status> f;
  if (t_on_loop || !srv_->ToLoop([&] { f = asio::co_spawn(Executor(), SendCo(std::move(bytes)), asio::use_future); })) {
    std::promise<base::Status> refused;
    refused.set_value(t_on_loop ? base::Fail("write: not from the I/O thread") : base::Fail("write: server stopped"));
    return refused.get_future();
  }
  return f;
}

}  // namespace net::internal
