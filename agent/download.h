// `vm download <url> <output_path> <max_bytes>`: fetches one file over HTTP
// or HTTPS, continuing a partial file when the server honours a range
// request, and never lets the file grow past max_bytes. The ISO download
// task reads its output: the stage markers, bare percentage lines, and the
// final size as a bare number before "Complete".
//
// A read error, write error or size mismatch keeps the partial file for the
// next run; a quota failure and a SIGINT/SIGTERM delete it. Every failure
// ends the process with status 1.
#pragma once

#include <string>
#include <vector>

namespace vm {

void Download(const std::vector<std::string>& args);

}  // namespace vm
