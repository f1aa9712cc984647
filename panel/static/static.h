// Answers with files: the web application compiled into the program
// (ServeStatic) and files from a directory on disk, preferring a compressed
// twin the browser accepts (ServeFile). No state besides StaticFS, which
// start-up sets once before the servers start; every function is safe from
// any number of request threads after that.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/net/http.h"

namespace webstatic {

// A file tree: name relative to its root ("assets/x.js") to bytes.
using FileTree = std::map<std::string, std::string_view, std::less<>>;

// The compiled-in build tag, newline included.
const char* BuildTag();

// Opens the folder "static" of the compiled-in tree as StaticFS. False (and
// StaticFS left empty) when the tree holds no such folder.
bool OpenStaticFS();
// Replaces StaticFS (tests; nullopt empties it).
void SetStaticFS(std::optional<FileTree> tree);

void ServeStatic(net::ResponseWriter& w, const net::Request& r, std::string_view path);
// Checks the disk (one stat per file it answers with) and keeps what it
// read in the process's file cache, so a file answered before is neither
// opened nor read again while it stays the same.
void ServeFile(net::ResponseWriter& w, const net::Request& r, const std::string& root, std::string_view name);
// ServeFile from the file cache alone, for a server's I/O thread: answers
// when every file the request needs was checked within the last second and
// is small enough to be held in memory; false (nothing written) otherwise,
// for ServeFile on a worker, which touches the disk.
bool ServeCachedFile(net::ResponseWriter& w, const net::Request& r, const std::string& root, std::string_view name);

// Lexical clean-up of a slash-separated path: repeated "/" collapsed, "."
// dropped, ".." resolved against the element before it; "." when empty.
std::string CleanPath(std::string_view p);
// ".js" from "/a/b.min.js"; empty when the last element has no dot.
std::string Extension(std::string_view path);
std::string GetContentType(std::string_view ext);
bool IsVersionedAsset(std::string_view path);

}  // namespace webstatic
