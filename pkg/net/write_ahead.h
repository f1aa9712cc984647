// Long answers made piece by piece, sent while the handler makes the next.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace net {

// Sends what w has buffered and then piece (moved, not copied) without
// waiting for the write to end, so the handler makes the next piece
// meanwhile. One piece is in flight at a time: the next call, w's Flush and
// the end of the answer wait for it, and a failed write comes back from one
// of them. A writer that cannot send ahead (a test writer, HTTP/2, a loop
// handler's) takes the piece as Write does.
base::Status WriteAhead(ResponseWriter& w, std::string piece);

}  // namespace net
