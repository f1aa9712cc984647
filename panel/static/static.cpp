#include "panel/static/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "panel/static/tree.h"
#include "pkg/net/file_body.h"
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

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the file cache knows of one path, as one stat saw it. Immutable once
// shared, but for the time of its last check.
struct CachedFile {
  enum Kind { kMissing, kDir, kFile } kind = kMissing;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtim{}, ctim{};
  // Small files are held whole; larger ones stay open, read with pread.
  bool in_memory = false;
  std::string bytes;
  int fd = -1;
  mutable std::atomic<int64_t> checked{0};  // SteadyNanos of the last matching stat

  CachedFile() = default;
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  ~CachedFile() {
    if (fd >= 0) ::close(fd);
  }
  // An in-place write changes the ctime, a replacement the inode.
  bool Same(const struct stat& st) const {
    return kind == kFile && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
           mtim.tv_sec == st.st_mtim.tv_sec && mtim.tv_nsec == st.st_mtim.tv_nsec &&
           ctim.tv_sec == st.st_ctim.tv_sec && ctim.tv_nsec == st.st_ctim.tv_nsec;
  }
};
using FilePtr = std::shared_ptr<const CachedFile>;

constexpr off_t kInMemory = 256 << 10;
constexpr size_t kMaxEntries = 4096;
// How long an I/O thread trusts a check: a changed file shows within this.
constexpr int64_t kValidNanos = 1'000'000'000;

class FileCache {
 public:
  // The entry when it was checked within kValidNanos; never touches the disk.
  FilePtr Fresh(const std::string& path) {
    // Every I/O thread asks for every request: they read side by side.
    std::shared_lock l(mu_);
    auto it = files_.find(path);
    if (it == files_.end() || SteadyNanos() - it->second->checked.load(std::memory_order_relaxed) > kValidNanos)
      return nullptr;
    return it->second;
  }

  // Stats path now; the file is opened and read again only when it changed.
  // Fails on errors other than the file or a folder of its path missing.
  base::Result<FilePtr> Check(const std::string& path) {
    int64_t now = SteadyNanos();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return base::Fail("stat {}: {}", path, strerror(errno));
      return Keep(path, Made(CachedFile::kMissing, now));
    }
    if (S_ISDIR(st.st_mode)) return Keep(path, Made(CachedFile::kDir, now));
    {
      std::lock_guard l(mu_);
      if (auto it = files_.find(path); it != files_.end() && it->second->Same(st)) {
        it->second->checked.store(now, std::memory_order_relaxed);
        return it->second;
      }
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail("open {}: {}", path, strerror(errno));
    auto f = std::make_shared<CachedFile>();
    f->fd = fd;
    // The metadata of the file actually opened, should it have been replaced since.
    if (::fstat(fd, &st) != 0) return base::Fail("stat {}: {}", path, strerror(errno));
    f->kind = CachedFile::kFile;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->size = st.st_size;
    f->mtim = st.st_mtim;
    f->ctim = st.st_ctim;
    f->checked = now;
    if (st.st_size <= kInMemory) {
      f->bytes.resize(size_t(st.st_size));
      size_t got = 0;
      while (got < f->bytes.size()) {
        ssize_t n = ::pread(fd, f->bytes.data() + got, f->bytes.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail("read {}: {}", path, strerror(errno));
        if (n == 0) break;
        got += size_t(n);
      }
      // Shorter than its size (being truncated): what was there is served,
      // and the next check sees the new size.
      f->bytes.resize(got);
      f->size = off_t(got);
      f->in_memory = true;
      ::close(std::exchange(f->fd, -1));
    }
    return Keep(path, std::move(f));
  }

 private:
  static std::shared_ptr<CachedFile> Made(CachedFile::Kind kind, int64_t now) {
    auto f = std::make_shared<CachedFile>();
    f->kind = kind;
    f->checked = now;
    return f;
  }
  FilePtr Keep(const std::string& path, std::shared_ptr<CachedFile> f) {
    std::lock_guard l(mu_);
    if (auto it = files_.find(path); it != files_.end()) Drop(it);
    // Whichever entries come first make room; a hot one is back after its
    // next request.
    while (!files_.empty() && (files_.size() >= kMaxEntries || bytes_ + f->bytes.size() > kMaxBytes ||
                               (f->fd >= 0 && open_ >= kMaxOpen)))
      Drop(files_.begin());
    bytes_ += f->bytes.size();
    open_ += f->fd >= 0;
    files_.emplace(path, f);
    return f;
  }
  void Drop(std::unordered_map<std::string, FilePtr>::iterator it) {
    bytes_ -= it->second->bytes.size();
    open_ -= it->second->fd >= 0;
    files_.erase(it);
  }

  // Held bytes and open files are bounded as well as the entries.
  static constexpr size_t kMaxBytes = 64 << 20;
  static constexpr size_t kMaxOpen = 256;
  std::shared_mutex mu_;
  std::unordered_map<std::string, FilePtr> files_;
  size_t bytes_ = 0, open_ = 0;
};

FileCache& Files() {
  static FileCache* cache = new FileCache();  // requests may run while the process exits
  return *cache;
}

void AnswerFile(net::ResponseWriter& w, const net::Request& r, const std::string& path, const CachedFile& f,
                const std::string& type, std::string_view encoding) {
  int64_t mtime = f.mtim.tv_sec;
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
  w.Header().Set("Content-Type", type);
  if (!encoding.empty()) {
    w.Header().Set("Content-Encoding", encoding);
    w.Header().Set("Vary", "Accept-Encoding");
  }
  w.Header().Set("Content-Length", std::to_string(f.size));
  w.Header().Set("Cache-Control", IsVersionedAsset(path) ? "public, max-age=31536000, immutable" : "public, max-age=3600");
  w.Header().Set("Last-Modified", net::HttpDate(mtime));
  w.WriteHeader(200);
  if (r.method == "HEAD") return;
  if (f.in_memory) {
    (void)w.Write(f.bytes);
    return;
  }
  // A file cut short meanwhile ends the answer (and the connection) early.
  (void)net::WriteFile(w, f.fd, 0, uint64_t(f.size));
}

// The file a request for name under root gets: the compressed twin the
// browser accepts, else the file itself. lookup gives a path's entry, or
// nullptr when it cannot say (the I/O thread's cache had nothing fresh);
// false then, with nothing written.
template <class Lookup>
bool ServeFrom(net::ResponseWriter& w, const net::Request& r, const std::string& root, std::string_view name,
               Lookup lookup) {
  std::string clean = CleanPath(name);
  if (clean.starts_with("..")) {
    Plain(w, 403, "Forbidden");
    return true;
  }
  std::string path = root;
  if (!path.ends_with("/")) path += "/";
  path += clean.starts_with("/") ? clean.substr(1) : clean;
  std::string type = GetContentType(Extension(clean));
  auto main = lookup(path);
  if (!main) return false;
  if (!*main) {
    Plain(w, 500, "Internal Server Error");
    return true;
  }
  if ((**main)->kind != CachedFile::kFile) {
    Plain(w, 404, "404 page not found");
    return true;
  }
  std::string ae = r.Header("Accept-Encoding");
  for (auto [token, suffix] : {std::pair{"zstd", ".zst"}, std::pair{"gzip", ".gz"}}) {
    if (ae.find(token) == std::string::npos) continue;
    auto twin = lookup(path + suffix);
    if (!twin) return false;
    if (!*twin || (**twin)->kind != CachedFile::kFile) continue;
    AnswerFile(w, r, path + suffix, ***twin, type, token);
    return true;
  }
  AnswerFile(w, r, path, ***main, type, "");
  return true;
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
  ServeFrom(w, r, root, name, [](const std::string& path) { return std::optional(Files().Check(path)); });
}

bool ServeCachedFile(net::ResponseWriter& w, const net::Request& r, const std::string& root, std::string_view name) {
  return ServeFrom(w, r, root, name, [](const std::string& path) -> std::optional<base::Result<FilePtr>> {
    FilePtr f = Files().Fresh(path);
    // A large file is read from disk: a worker's job.
    if (!f || (f->kind == CachedFile::kFile && !f->in_memory)) return std::nullopt;
    return base::Result<FilePtr>(std::move(f));
  });
}

}  // namespace webstatic
