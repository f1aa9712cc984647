// A minimal PNG writer for pictures the panel draws itself: 8-bit RGB,
// no interlace, filter 0 on every row, one zlib-compressed IDAT chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace authops {

// rgb holds width*height*3 bytes, rows from the top.
base::Result<std::string> EncodePNG(int width, int height, const std::vector<uint8_t>& rgb);

}  // namespace authops
