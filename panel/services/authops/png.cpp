/*
 * Writes an image as a PNG byte string: the signature, an IHDR chunk, all rows in one
 * zlib-compressed IDAT chunk, and an empty IEND chunk. Chunk frames each one with a big-endian
 * length and a CRC-32 over its type and data.
 */
#include "panel/services/authops/png.h"

#include <zlib.h>

namespace authops {
namespace {

// Appends v as four bytes, most significant first; 258 becomes 00 00 01 02.
void Put32(std::string& out, uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}

// A chunk is length, type, data, and the CRC-32 of type and data.
void Chunk(std::string& out, const char type[4], const std::string& data) {
  Put32(out, uint32_t(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  Put32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

base::Result<std::string> EncodePNG(int width, int height, const std::vector<uint8_t>& rgb) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Put32(ihdr, uint32_t(width));
  Put32(ihdr, uint32_t(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, filter 0, no interlace
  Chunk(out, "IHDR", ihdr);

  const size_t row = size_t(width) * 3;
  std::string raw;
  // Each row is one filter byte plus width*3 sample bytes, so width 2 and height 1 give 7 bytes.
  raw.reserve((row + 1) * size_t(height));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter type: none
    raw.append(reinterpret_cast<const char*>(rgb.data()) + row * size_t(y), row);
  }
  // compressBound gives a size compress2 is certain to fit into; compress2 then sets packed_len to
  // the actual length, and the buffer is trimmed to it below.
  uLongf packed_len = compressBound(uLong(raw.size()));
  std::string packed(packed_len, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
                           reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) return base::Fail("png: deflate failed ({})", rc);
  packed.resize(packed_len);
  Chunk(out, "IDAT", packed);
  Chunk(out, "IEND", "");
  return out;
}

}  // namespace authops
