/*
 * Tests the file-answering functions of webstatic end to end. Most cases run through a real
 * loopback server, so headers, status lines and bodies are checked as a client sees them. Some
 * call ServeStatic or ServeFile directly with a recording writer, to reach paths a client's URL
 * would never carry. The fixture swaps in a small file tree through SetStaticFS and writes disk
 * files under a per-process temporary root. One test drives ServeCachedFile as the I/O-thread
 * handler and counts how often the worker handler runs. The last test runs the tree generator
 * binary on a scratch directory and inspects the source it writes.
 */
#include "panel/static/static.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/base/shell.h"
#include "pkg/net/client.h"
#include "pkg/net/server.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace webstatic {
namespace {

namespace fs = std::filesystem;

// An mtime of 0 leaves the file with the time of writing. Otherwise both access and modification
// times are set to the given Unix seconds.
void WriteFile(const fs::path& p, std::string_view data, int64_t mtime = 0) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. That
  // happens before utime runs, so the later write cannot move the modification time that utime
  // sets.
  std::ofstream(p, std::ios::binary) << data;
  if (mtime) {
    struct utimbuf t{time_t(mtime), time_t(mtime)};
    utime(p.c_str(), &t);
  }
}

// ServeStatic and ServeFile behind a real server on loopback: the path
// "/files/..." goes to ServeFile under the test's root, everything else to
// ServeStatic, as the router hands them over.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes out of each other's directories. The remove_all
    // clears anything a crashed earlier run with the same id left behind.
    root_ = fs::temp_directory_path() / fmt::format("static-test-{}", getpid());
    fs::remove_all(root_);
    // This replaces whatever tree OpenStaticFS may have installed, so the expectations depend only
    // on these four entries.
    SetStaticFS(FileTree{{"index.html", "<!doctype html><div id=root></div>"},
                         {"assets/x.js", "console.log(1)"},
                         {"assets/index-AbCd_-12.js", "entry"},
                         {"assets/index-AbCd_-12.js.gz", std::string_view("\x1f\x8b\x08gz", 5)}});
    server_ = std::make_unique<net::Server>(
        [this](net::Request& r, net::ResponseWriter& w) {
          // substr(6) keeps the slash, so "/files/both.js" reaches ServeFile as "/both.js".
          if (r.path.starts_with("/files/"))
            ServeFile(w, r, root_.string(), r.path.substr(6));
          else
            ServeStatic(w, r, r.path);
        },
        net::ServerOptions{.io_threads = 1});
    // Port 0 lets the kernel choose a free port, which Port() reads back when the URLs are built.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    ASSERT_TRUE(server_->Start().has_value());
  }
  void TearDown() override {
    // The server is destroyed first so that no request thread is still reading StaticFS or the
    // root when both are taken away.
    server_.reset();
    SetStaticFS(std::nullopt);
    fs::remove_all(root_);
  }

  // On a failed fetch this records a test failure and returns an empty response. The caller's
  // assertions then fail instead of dereferencing an error.
  net::ClientResponse Get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ClientRequest req{.url = fmt::format("http://127.0.0.1:{}{}", server_->Port(), target)};
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto r = net::Fetch(req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : net::ClientResponse{};
  }

  fs::path root_;
  std::unique_ptr<net::Server> server_;
};

TEST_F(StaticFiles, EmbeddedTree) {
  auto a = Get("/assets/x.js");
  auto b = Get("/static/assets/x.js");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "console.log(1)");
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  // 14 is the length of "console.log(1)".
  EXPECT_EQ(a.headers.Get("Content-Length"), "14");

  auto idx = Get("/index.html");
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(idx.headers.Get("Cache-Control"), "no-cache");
  // Compiled-in files carry no modification time, so no Last-Modified header is sent.
  EXPECT_FALSE(idx.headers.Has("Last-Modified"));

  // Twins only when named, as plain files of their own type.
  auto gz = Get("/assets/index-AbCd_-12.js.gz", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.body, std::string("\x1f\x8b\x08gz", 5));
  EXPECT_FALSE(gz.headers.Has("Content-Encoding"));
  EXPECT_EQ(gz.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Get("/assets/index-AbCd_-12.js", {{"Accept-Encoding", "gzip"}}).body, "entry");

  // Directories and the bare root are 404, not listings. The "/INDEX.html" case shows that names
  // match case-sensitively.
  for (auto path : {"/", "/static", "/static/", "/assets", "/INDEX.html", "/assets/missing.js"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  // Dot segments resolve inside the tree; "/.." cannot climb above it.
  EXPECT_EQ(Get("/assets/../assets/./x.js").status, 200);
  // The leading slash makes the path absolute, so cleaning turns "/../index.html" into
  // "/index.html".
  EXPECT_EQ(Get("/../index.html").status, 200);
}

TEST_F(StaticFiles, RelativeClimbIsForbiddenAndEmptyTreeIs404) {
  net::RecordingWriter w;
  auto r = net::NewTestRequest("GET", "/x");
  // Called directly with a relative path, which a URL cannot carry. Cleaning leaves
  // "../index.html", which climbs out of the tree, so the answer is 403.
  ServeStatic(w, r, "../index.html");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "Forbidden\n");
  // With the tree emptied, every name is 404.
  SetStaticFS(std::nullopt);
  EXPECT_EQ(Get("/index.html").status, 404);
}

TEST_F(StaticFiles, DiskFilesWithTwins) {
  WriteFile(root_ / "both.js", "plain-both");
  WriteFile(root_ / "both.js.gz", "gz-both");
  WriteFile(root_ / "both.js.zst", "zst-both");
  WriteFile(root_ / "gzonly.js", "plain-gz");
  WriteFile(root_ / "gzonly.js.gz", "gz-only");
  WriteFile(root_ / "orphan.js.gz", "no plain file");
  WriteFile(root_ / "sub/vm", "agent");

  // Each case gives a request and its expected reply. An empty accept means no Accept-Encoding
  // header is sent. An empty encoding means no Content-Encoding is expected.
  struct Case {
    std::string path, accept, body, encoding;
    int status;
  } cases[] = {
      {"/files/both.js", "gzip, deflate, br, zstd", "zst-both", "zstd", 200},
      {"/files/both.js", "gzip;q=0", "gz-both", "gzip", 200},
      {"/files/gzonly.js", "zstd, gzip", "gz-only", "gzip", 200},
      {"/files/both.js", "br", "plain-both", "", 200},
      {"/files/both.js", "", "plain-both", "", 200},
      {"/files/orphan.js", "gzip", "404 page not found\n", "", 404},
      {"/files/sub", "", "404 page not found\n", "", 404},
      {"/files/sub/../sub/vm", "", "agent", "", 200},
  };
  // Vary, Content-Length and Content-Type are checked only for compressed replies. Content-Type
  // follows the plain file's extension, not the ".gz" or ".zst" one.
  for (auto& c : cases) {
    auto r = Get(c.path, c.accept.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                          : std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.accept;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.accept;
    EXPECT_EQ(r.headers.Get("Content-Encoding"), c.encoding) << c.path << " " << c.accept;
    if (!c.encoding.empty()) {
      EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding");
      EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/javascript; charset=utf-8");
    }
  }
  net::RecordingWriter w;
  auto req = net::NewTestRequest("GET", "/x");
  // Same relative-climb rule as ServeStatic, applied to disk paths.
  ServeFile(w, req, root_.string(), "../etc/passwd");
  EXPECT_EQ(w.Status(), 403);
}

TEST_F(StaticFiles, IfModifiedSinceAndCaching) {
  const int64_t mtime = 1700000000;
  WriteFile(root_ / "vm-amd64", "bin", mtime);
  // Formats Unix seconds as an HTTP date, the form Last-Modified uses.
  auto at = [](int64_t t) { return net::HttpDate(t); };
  // A date equal to the file's mtime yields 304. The reply has no body and no Content-Type, but it
  // still carries Cache-Control and Last-Modified.
  auto r = Get("/files/vm-amd64", {{"If-Modified-Since", at(mtime)}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(r.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_FALSE(r.headers.Has("Content-Type"));
  EXPECT_EQ(r.body, "");
  // The RFC 850 and asctime forms are read too.
  EXPECT_EQ(Get("/files/vm-amd64", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}).status, 304);
  EXPECT_EQ(Get("/files/vm-amd64", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}).status, 304);
  // A date one second older than the file means the file changed since, so the full body is sent.
  EXPECT_EQ(Get("/files/vm-amd64", {{"If-Modified-Since", at(mtime - 1)}}).status, 200);
  // An unreadable date is ignored, and the reply is the same as with no header at all.
  auto bad = Get("/files/vm-amd64", {{"If-Modified-Since", "yesterday"}});
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, "bin");
  EXPECT_EQ(bad.headers.Get("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(bad.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // For names outside the compiled-in tree, only some are treated as versioned and given a year's
  // immutable caching. Six hexadecimal letters between dots qualify, even before a ".gz" suffix.
  // Five letters, or a hyphen among them, fall back to one hour.
  for (auto& [name, cache] : std::vector<std::pair<std::string, std::string>>{
           {"app.abcdef.js", "public, max-age=31536000, immutable"},
           {"app.abcde.js", "public, max-age=3600"},
           {"app.abc-def.js", "public, max-age=3600"},
           {"app.3f9c2b.js.gz", "public, max-age=31536000, immutable"}}) {
    WriteFile(root_ / name, "x");
    EXPECT_EQ(Get("/files/" + name).headers.Get("Cache-Control"), cache) << name;
  }
}

// The I/O thread answers from the cache alone: a file the workers checked
// within the last second, held in memory. The rest goes to a worker, which
// sees a changed file at once.
TEST_F(StaticFiles, CachedFilesOnTheIOThread) {
  // Atomic because the worker thread increments it while the test thread reads it.
  std::atomic<int> worker_calls{0};
  net::ServerOptions o{.io_threads = 1};
  // Returning true means the I/O thread answered. Returning false passes the request on to the
  // worker handler below.
  o.loop_handler = [this](net::Request& r, net::ResponseWriter& w) {
    return ServeCachedFile(w, r, root_.string(), r.path.substr(6));
  };
  net::Server srv(
      [&](net::Request& r, net::ResponseWriter& w) {
        worker_calls++;
        ServeFile(w, r, root_.string(), r.path.substr(6));
      },
      o);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
  ASSERT_TRUE(srv.Start().has_value());
  auto get = [&](std::string_view path) {
    auto r = net::Fetch({.url = fmt::format("http://127.0.0.1:{}/files/{}", srv.Port(), path)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : net::ClientResponse{};
  };

  WriteFile(root_ / "small.txt", "one");
  // 300 << 10 is 307200 bytes, larger than the cache will hold in memory.
  std::string big(300 << 10, 'b');
  WriteFile(root_ / "big.bin", big);
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {{"small.txt", 200, "one"}, {"missing.txt", 404, "404 page not found\n"}, {"big.bin", 200, big}};
  // Nothing is cached yet, so each first request goes to a worker exactly once. This includes the
  // 404, whose result is then cached as well.
  for (const Case& c : cases) {
    int before = worker_calls;
    auto first = get(c.path);
    EXPECT_EQ(first.status, c.status) << c.path;
    EXPECT_EQ(first.body, c.body) << c.path;
    EXPECT_EQ(worker_calls, before + 1) << c.path;
  }
  // Within a second of a worker's check the I/O thread answers alone; a
  // request later than that goes to a worker again, which renews the check.
  for (const Case& c : cases) {
    // big.bin is checked separately below, since no retry would ever avoid the worker.
    if (c.path == "big.bin") continue;
    // This retries until one request completes with no worker call. That can fail once if the
    // worker's check is already more than a second old; the worker renews it, and the next try
    // falls within the window.
    EXPECT_TRUE(support::WaitUntil([&] {
      int calls = worker_calls;
      auto r = get(c.path);
      EXPECT_EQ(r.status, c.status) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
      return worker_calls == calls;
    })) << c.path;
  }
  int calls = worker_calls;
  EXPECT_EQ(get("big.bin").body, big);
  EXPECT_EQ(worker_calls, calls + 1);  // never held in memory: a worker reads it

  // Rewritten in place with the same size: the next check sees it.
  WriteFile(root_ / "small.txt", "two");
  // The content changes but the size does not. The I/O thread can keep answering "one" for up to a
  // second, until a worker rechecks the file.
  EXPECT_TRUE(support::WaitUntil([&] { return get("small.txt").body == "two"; }));
}

TEST(ContentTypes, TableThenSystemThenDefault) {
  // The lookup ignores case in the extension, as ".JS" and ".Map" show.
  EXPECT_EQ(GetContentType(".JS"), "application/javascript; charset=utf-8");
  EXPECT_EQ(GetContentType(".Map"), "application/json");
  EXPECT_EQ(GetContentType(".zst"), "application/zstd");  // from /etc/mime.types
  EXPECT_EQ(GetContentType(".no-such-ext"), "application/octet-stream");
  EXPECT_EQ(GetContentType(""), "application/octet-stream");
  // The only dot is in a directory name, not the last element, so there is no extension. The
  // extension keeps its case, as in ".JS" on the next line.
  EXPECT_EQ(Extension("/a.b/c"), "");
  EXPECT_EQ(Extension("/a/b.min.JS"), ".JS");
  EXPECT_TRUE(IsVersionedAsset("/x/app.3f9c2b.js"));
  EXPECT_FALSE(IsVersionedAsset("app.min.js"));
  // A hyphen-joined hash does not count here; only a dot-separated one does.
  EXPECT_FALSE(IsVersionedAsset("index-AbCd1234.js"));
  EXPECT_EQ(CleanPath("//a/./b/../c/"), "/a/c");
  // The first ".." cancels "a", and the second has nothing left to cancel in a relative path, so
  // it stays.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(EmbeddedTree, GeneratorAndBuildTag) {
  // The tree compiled into this binary: a valid tag whatever web/dist holds.
  std::string tag = BuildTag();
  ASSERT_TRUE(tag.starts_with("build-tag: ") && tag.ends_with("\n")) << tag;
  EXPECT_NE(tag.find(" sha256:"), std::string::npos);
  // The expected size is the fixed prefix and time, then 64 hexadecimal digits, then the newline.
  EXPECT_EQ(tag.size(), std::string("build-tag: 2026-08-10T10:30:25Z sha256:").size() + 64 + 1) << tag;

  // The generator itself: every file thrice, a fingerprint over content.
  fs::path dir = fs::temp_directory_path() / fmt::format("embed-test-{}", getpid());
  fs::remove_all(dir);
  WriteFile(dir / "in/index.html", "<html>", 1786357825);
  WriteFile(dir / "in/assets/app-12345678.js", std::string(5000, 'a'), 1786357825);
  WriteFile(dir / "in/assets/stale.js.gz", "left by the web build");
  std::string gen = support::BuildPath("panel/static/embed_tree");
  // The generator takes an input directory and an output directory. Its exit status is returned
  // through std::system.
  auto run = [&](const fs::path& out) {
    return std::system(fmt::format("{} {} {} >/dev/null", base::ShellQuote(gen), base::ShellQuote((dir / "in").string()),
                                   base::ShellQuote(out.string()))
                           .c_str());
  };
  ASSERT_EQ(run(dir / "out1"), 0);
  std::ifstream f(dir / "out1/webtree_index.cpp");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string src = ss.str();
  // Every input file appears under "static/" in its plain form and in both compressed forms. Only
  // a sample of the names is checked.
  for (auto name : {"static/index.html\"", "static/index.html.gz\"", "static/index.html.zst\"",
                    "static/assets/app-12345678.js.zst\""})
    EXPECT_NE(src.find(name), std::string::npos) << name;
  // A ".gz" that was already in the input is not carried into the tree.
  EXPECT_EQ(src.find("stale.js.gz"), std::string::npos);
  EXPECT_NE(src.find("build-tag: 2026-08-10T10:30:25Z sha256:"), std::string::npos);
  // "sha256:" is 7 characters, and the 64 digits after it make 71.
  auto tag_of = [](const std::string& s) { return s.substr(s.find("sha256:"), 71); };
  // Same modification time, different content. The changed fingerprint shows that it is computed
  // from content and not from file times.
  WriteFile(dir / "in/index.html", "<html>!", 1786357825);
  ASSERT_EQ(run(dir / "out2"), 0);
  std::ifstream f2(dir / "out2/webtree_index.cpp");
  std::stringstream ss2;
  ss2 << f2.rdbuf();
  EXPECT_NE(tag_of(src), tag_of(ss2.str()));
  // The blob is larger than the two plain inputs alone (5000 plus 6 bytes), since it also holds
  // their compressed forms.
  EXPECT_GT(fs::file_size(dir / "out1/webtree.bin"), 5000u + 6);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace webstatic
