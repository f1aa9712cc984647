// Image specs: the text the container manager's command line takes for an
// image, either "remote:alias" or a bare alias of an image the node holds.
// Only the first ":" splits, so an alias may carry a tag ("docker:nginx:1.27").
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace container {

struct ImageRef {
  std::string remote;  // empty for a local alias
  std::string alias;   // never empty on success
};

// Syntax only: surrounding white space is dropped; ASCII letters, digits and
// . _ / : @ + - are the only characters admitted and the first is never "-",
// so a spec is one plain word to the node's tool.
base::Result<ImageRef> ParseImageSpec(std::string_view spec);

// ParseImageSpec, then, for the two standard remotes only, asks the node
// whether it can resolve the image. Other remotes (registries the panel
// added) and local aliases pass on syntax alone.
base::Result<ImageRef> ValidateImageSpec(const std::string& host, std::string_view spec);

// The lenient split of an alias the node reports: at the first ":", no
// character checks, never fails.
ImageRef SplitAlias(std::string_view alias);

}  // namespace container
