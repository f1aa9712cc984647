// The container side of moxel-test-node: an image registry beside the node
// holding one small image, for flows that add the registry and create a
// container from it on the node (whose incus stand-in keeps the instance).
#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "pkg/base/error.h"
#include "tests/harness/oci_registry.h"
#include "tests/harness/test_node.h"

namespace testnode {

struct ContainerSide {
  std::unique_ptr<harness::OciRegistry> registry;
};

// Puts the node's incus stand-in where the panel calls it by default, starts
// the registry and pushes the image; adds what a caller needs to
// info under "containers": the registry's URL, the image as the panel
// names it once the registry is added under registry_name, and the path
// of the volume the image declares.
base::Status StartContainerSide(harness::TestNode& node, ContainerSide& side, boost::json::object& info);

}  // namespace testnode
