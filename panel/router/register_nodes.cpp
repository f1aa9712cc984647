// The live node statistics stream.
// Until they are built their slots stay empty and answer 501.
#include "panel/router/router.h"

namespace router {

void RegisterNodeStreams(Endpoints& /*e*/) {}

}  // namespace router
