// A request reads the rest of its body through its connection once the part
// read ahead is used up. The targets' requests have no connection, so the
// server that reads off the wire stays out of their build; a target that
// reaches this has built a request it should not have.
#include <cstdlib>

#include "pkg/base/error.h"

namespace net {

struct ConnState;

base::Result<size_t> ConnReadBody(ConnState&, char*, size_t) { std::abort(); }

}  // namespace net
