// The web application's file tree as the build compiled it into the
// program (see embed_tree.cpp): every name under "static/", each file also
// as ".gz" and ".zst" twins, in one read-only blob.
#pragma once

#include <cstddef>

namespace webstatic {

struct EmbeddedFile {
  const char* name;  // "static/assets/index-AbCd1234.js"; nullptr ends the table
  size_t offset, size;
};

const EmbeddedFile* EmbeddedFiles();
const char* EmbeddedBlob();
// "build-tag: <UTC build time> sha256:<64 hex>\n".
extern const char kEmbeddedBuildTag[];

}  // namespace webstatic
