#include "panel/static/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "panel/static/tree.h"
#include "pkg/base/strings.h"

namespace webstatic {

namespace {

const std::unordered_map<std::string, std::string> kContentTypes = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".webp", "image/webp"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".pdf", "application/pdf"},
    {".xml", "application/xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".map", "application/json"},
};

// The system's table: "type ext ext..." lines of /etc/mime.types, read once.
const std::unordered_map<std::string, std::string>& SystemTypes() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string, std::string>();
    std::ifstream f("/etc/mime.types");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string type, ext;
      if (!(ls >> type)) continue;
      while (ls >> ext) m->emplace("." + ext, type);  // first mention wins
    }
    return m;
  }();
  return *table;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// StaticFS: swapped whole, read without a lock by request threads.
std::atomic<std::shared_ptr<const FileTree>> g_static_fs;

void Plain(net::ResponseWriter& w, int status, std::string_view text) { net::Error(w, status, text); }

void ServeEmbedded(net::ResponseWriter& w, std::string_view data, const std::string& type, std::string_view cache) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Length", std::to_string(data.size()));
  w.Header().Set("Cache-Control", cache);
  w.WriteHeader(200);
  (void)w.Write(data);
}

void ServeFileFromDisk(net::ResponseWriter& w, const net::Request& r, const std::string& path, const std::string& type,
                       std::string_view encoding, const struct stat& st) {
  int64_t mtime = st.st_mtim.tv_sec;
  std::string ims = r.Header("If-Modified-Since");
  if (!ims.empty()) {
    // Modified before the header's time plus one second: the copy is current.
    if (auto t = net::ParseHttpDate(ims); t && mtime < *t + 1) {
      w.Header().Set("Cache-Control", "public, max-age=3600");
      w.Header().Set("Last-Modified", net::HttpDate(mtime));
      w.WriteHeader(304);
      return;
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Plain(w, 500, "Internal Server Error");
    return;
  }
  w.Header().Set("Content-Type", type);
  if (!encoding.empty()) {
    w.Header().Set("Content-Encoding", encoding);
    w.Header().Set("Vary", "Accept-Encoding");
  }
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.Header().Set("Cache-Control", IsVersionedAsset(path) ? "public, max-age=31536000, immutable" : "public, max-age=3600");
  w.Header().Set("Last-Modified", net::HttpDate(mtime));
  w.WriteHeader(200);
  if (r.method != "HEAD") {
    std::vector<char> buf(64 << 10);
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
      if (n <= 0) break;  // the answer ends where it stands
      if (!w.Write(std::string_view(buf.data(), size_t(n)))) break;
      left -= n;
    }
  }
  ::close(fd);
}

}  // namespace

const char* BuildTag() { return kEmbeddedBuildTag; }

bool OpenStaticFS() {
  FileTree t;
  const char* blob = EmbeddedBlob();
  for (const EmbeddedFile* f = EmbeddedFiles(); f->name; f++) {
    std::string_view name = f->name;
    if (!name.starts_with("static/")) continue;
    t.emplace(std::string(name.substr(7)), std::string_view(blob + f->offset, f->size));
  }
  if (t.empty()) return false;
  SetStaticFS(std::move(t));
  return true;
}

void SetStaticFS(std::optional<FileTree> tree) {
  g_static_fs.store(tree ? std::make_shared<const FileTree>(std::move(*tree)) : nullptr);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return {};
}

std::string GetContentType(std::string_view ext) {
  std::string e = Lower(ext);
  if (auto it = kContentTypes.find(e); it != kContentTypes.end()) return it->second;
  auto& sys = SystemTypes();
  if (auto it = sys.find(e); it != sys.end() && !it->second.empty()) {
    // The system table holds bare types; text types get their charset as a
    // browser needs it.
    if (it->second.starts_with("text/")) return it->second + "; charset=utf-8";
    return it->second;
  }
  return "application/octet-stream";
}

bool IsVersionedAsset(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::vector<std::string> parts = base::Split(base, ".");
  if (parts.size() < 3) return false;
  for (size_t k = 1; k + 1 < parts.size(); k++) {
    if (parts[k].size() < 6) continue;
    bool alnum = true;
    for (char c : parts[k])
      if (!std::isalnum(static_cast<unsigned char>(c))) alnum = false;
    if (alnum) return true;
  }
  return false;
}

void ServeStatic(net::ResponseWriter& w, const net::Request& r, std::string_view path) {
  (void)r;
  std::string clean = CleanPath(path);
  if (clean.starts_with("..")) {
    Plain(w, 403, "Forbidden");
    return;
  }
  std::string name = clean;
  if (name.starts_with("/")) name.erase(0, 1);
  if (name.starts_with("static/"))
    name.erase(0, 7);
  else if (name == "static")
    name.clear();
  std::string ext = Extension(clean);
  std::string type = GetContentType(ext);
  auto fs = g_static_fs.load();
  if (fs && !name.empty() && name != ".") {
    if (auto it = fs->find(name); it != fs->end()) {
      ServeEmbedded(w, it->second, type,
                    Lower(ext) == ".html" ? "no-cache" : "public, max-age=31536000, immutable");
      return;
    }
  }
  Plain(w, 404, "404 page not found");
}

void ServeFile(net::ResponseWriter& w, const net::Request& r, const std::string& root, std::string_view name) {
  std::string clean = CleanPath(name);
  if (clean.starts_with("..")) {
    Plain(w, 403, "Forbidden");
    return;
  }
  std::string path = root;
  if (!path.ends_with("/")) path += "/";
  path += clean.starts_with("/") ? clean.substr(1) : clean;
  std::string type = GetContentType(Extension(clean));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      Plain(w, 404, "404 page not found");
    else
      Plain(w, 500, "Internal Server Error");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    Plain(w, 404, "404 page not found");
    return;
  }
  std::string ae = r.Header("Accept-Encoding");
  struct stat tw {};
  if (ae.find("zstd") != std::string::npos && ::stat((path + ".zst").c_str(), &tw) == 0 && !S_ISDIR(tw.st_mode)) {
    ServeFileFromDisk(w, r, path + ".zst", type, "zstd", tw);
    return;
  }
  if (ae.find("gzip") != std::string::npos && ::stat((path + ".gz").c_str(), &tw) == 0 && !S_ISDIR(tw.st_mode)) {
    ServeFileFromDisk(w, r, path + ".gz", type, "gzip", tw);
    return;
  }
  ServeFileFromDisk(w, r, path, type, "", st);
}

}  // namespace webstatic
