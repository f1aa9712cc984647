// The container side of moxel-test-node: an image registry beside the node
// holding one small image, for flows that add the registry and create a
// container from it on the node (whose incus stand-in keeps the instance),
// one container that exists from the start, and the container manager's
// proxy stand-in where the panel's console dials it.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "pkg/base/error.h"
#include "tests/harness/incus_proxy.h"
#include "tests/harness/oci_registry.h"
#include "tests/harness/test_node.h"

namespace testnode {

struct ContainerSide {
  std::unique_ptr<harness::OciRegistry> registry;
  std::unique_ptr<harness::IncusProxy> proxy;
};

// Where the panel keeps the node, for the proxy's certificate pair: the
// node's host name in the panel (its server certificate names it) and the
// panel's configuration file (whose encryption_key seals the private keys).
struct PanelSide {
  std::string node_name;
  std::string config_path;
};

// Puts the node's incus stand-in where the panel calls it by default, starts
// the registry, pushes the image and launches one container from it; adds
// what a caller needs to info under "containers": the registry's URL, the
// image as the panel names it once the registry is added under
// registry_name, the path of the volume the image declares and the
// container that exists ("existing": name, image, storage_pool, address).
// Given a panel (both fields set), the proxy stand-in listens on the node's
// 127.0.0.1:8443 with a fresh certificate pair, and "incus" holds the
// node row's certificate columns as the panel stores them.
base::Status StartContainerSide(harness::TestNode& node, const PanelSide& panel, ContainerSide& side,
                                boost::json::object& info);

}  // namespace testnode
