// File bytes as an answer's body. Kept out of http.h, which nearly every
// file of the tree includes.
#pragma once

#include <cstdint>

#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace net {

// len bytes of the open file fd from offset, as w.Write would send them. On
// a plain HTTP/1.1 connection whose answer has a Content-Length, on a worker,
// the kernel copies them from the file to the socket (nothing goes through
// this process); elsewhere (TLS, HTTP/2, a chunked answer, an I/O thread, a
// test writer) they are read and written. fd stays the caller's; fails when
// the file ends before len bytes.
base::Status WriteFile(ResponseWriter& w, int fd, int64_t offset, uint64_t len);

}  // namespace net
