/*
 * Suggests volumes for a container by reading an image's declared volume paths from an OCI or
 * Docker registry, and turns the outcome into JSON. InspectImage parses the spec and maps its
 * remote to a Source: either the hub or a registered registry found by name for the reseller. It
 * then loads only that registry's stored login. A RegistryClient fetches the manifest, resolving
 * an index to the node's platform, and then the config blob, checking each against its digest.
 * Every request passes through Single, which installs OpenGuarded as libcurl's socket opener and
 * stops connections to this host unless the endpoint is listed in InspectOptions. Once follows
 * redirects by hand and keeps the earned authorization to its origin.
 */
#include "panel/services/container/inspect.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstring>

#include <algorithm>
#include <map>

#include "panel/db/db.h"
#include "panel/services/container/imagespec.h"
#include "panel/services/container/oci.h"
#include "panel/services/container/quote.h"
#include "panel/services/secrets.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace container {
namespace {

using Clock = std::chrono::steady_clock;

// Registry documents are small; anything larger is not an image's manifest
// or configuration and is not read into memory.
constexpr size_t kMaxManifest = 4 << 20;
// Config blobs may be twice a manifest's size (8 MiB) and token answers at most 64 KiB. Each
// constant is the limit handed to Transfer and enforced in OnBody.
constexpr size_t kMaxConfig = 8 << 20;
constexpr size_t kMaxToken = 64 << 10;

// Offers both OCI and Docker index and single-image types. A multi-arch tag can therefore answer
// with an index, which fetch_manifest resolves to one platform.
std::string ManifestAccept() {
  return fmt::format("{}, {}, {}, {}", oci::kOCIIndex, oci::kOCIManifest, oci::kDockerList, oci::kDockerManifest);
}

// Holds the status, the two headers of the last header block, and the body of one response.
struct Answer {
  long status = 0;
  std::string content_type, www_authenticate, body;
};

// Per-request state that libcurl passes to both OnBody and OnHeader. too_large separates a size
// abort from other curl failures.
struct Transfer {
  Answer* answer;
  size_t limit;
  bool too_large = false;
};

// Returning fewer bytes than given makes libcurl abort the transfer with a write error, and the
// flag lets Single report the size instead. Example: with a 4 MiB limit and 10 bytes of room left,
// a 16-byte chunk is refused and nothing of it is appended.
size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->answer->body.size() + len > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->answer->body.append(data, len);
  return len;
}

// libcurl calls this once per header line, including the status line and the empty line that ends
// the block. Lines without a colon are skipped after the reset check. Keys are lowercased, so
// "Content-Type" and "content-type" both match.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  // Each answer of a redirect chain starts its own header block.
  if (line.starts_with("HTTP/")) {
    t->answer->content_type.clear();
    t->answer->www_authenticate.clear();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string key = base::ToLower(line.substr(0, colon));
  std::string value = base::Trim(line.substr(colon + 1));
  if (key == "content-type") t->answer->content_type = value;
  if (key == "www-authenticate") t->answer->www_authenticate = value;
  return size * n;
}

// The parameters of a WWW-Authenticate challenge: scheme, then key="value"
// pairs separated by commas.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};

// Example: `Bearer realm="R",service="S"` gives scheme "bearer" and params realm=R and service=S.
// A header with no space yields only the scheme. Parsing stops at the first part without "=". A
// repeated key keeps its last value.
Challenge ParseChallenge(std::string_view h) {
  Challenge c;
  size_t sp = h.find(' ');
  c.scheme = base::ToLower(h.substr(0, sp));
  if (sp == std::string_view::npos) return c;
  std::string_view rest = h.substr(sp + 1);
  while (!rest.empty()) {
    rest = base::TrimView(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = base::ToLower(base::Trim(rest.substr(0, eq)));
    rest = rest.substr(eq + 1);
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash inside quotes is dropped and the character after it is taken literally, so
        // \" does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      // Skips the closing quote. min() keeps an unterminated quote, where i equals size, from
      // indexing past the end.
      rest = rest.substr(std::min(i + 1, rest.size()));
    } else {
      size_t end = rest.find(',');
      value = base::Trim(rest.substr(0, end));
      // Leaves rest at the comma, or empty, so the shared step below removes the separator.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    c.params[key] = value;
    rest = base::TrimView(rest);
    if (!rest.empty() && rest[0] == ',') rest = rest.substr(1);
  }
  return c;
}

// Once follows at most this many redirects. A further redirect after the fifth fails the request.
constexpr int kMaxRedirects = 5;

// Whether a connection to sa would reach this machine: a loopback or
// unspecified address, or one of the host's own interface addresses.
bool OwnOrLoopback(const sockaddr* sa) {
  in_addr v4{};
  bool is_v4 = false;
  if (sa->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    is_v4 = true;
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
      is_v4 = true;
    }
  } else {
    return true;  // neither IPv4 nor IPv6: nothing a registry is reached by
  }
  if (is_v4) {
    uint32_t h = ntohl(v4.s_addr);
    if ((h >> 24) == 127 || h == 0) return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // unknown: refuse rather than guess
  bool own = false;
  // Compares against every interface address of the same family: four bytes for IPv4 and v4-mapped
  // addresses, all sixteen for plain IPv6.
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (is_v4 && i->ifa_addr->sa_family == AF_INET)
      own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    else if (!is_v4 && sa->sa_family == AF_INET6 && i->ifa_addr->sa_family == AF_INET6)
      own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                        &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  freeifaddrs(list);
  return own;
}

// The address and port a socket connects to, as InspectOptions names them.
std::string EndpointText(const sockaddr* sa) {
  // Produces the same form as local_endpoints entries, "a.b.c.d:port" or "[v6]:port", with the
  // port turned from network to host order. Other families give "", which matches no entry.
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in->sin6_port));
  }
  return "";
}

// Lives for one request. allowed points into the client's options. refused lets Single name the
// refusal instead of libcurl's generic connect error.
struct Guard {
  const std::vector<std::string>* allowed;
  bool refused = false;
};

// libcurl's socket opener: every connection of an inspection is checked on
// the address it actually goes to, so a name resolving to loopback is
// caught as surely as a literal address.
curl_socket_t OpenGuarded(void* p, curlsocktype purpose, curl_sockaddr* a) {
  // Only ordinary connections (CURLSOCKTYPE_IPCXN) are judged. An own or loopback address passes
  // only if its exact "address:port" text is listed. CURL_SOCKET_BAD makes libcurl fail the
  // connect. SOCK_CLOEXEC keeps the socket out of child processes.
  auto* g = static_cast<Guard*>(p);
  if (purpose == CURLSOCKTYPE_IPCXN && OwnOrLoopback(&a->addr) &&
      std::find(g->allowed->begin(), g->allowed->end(), EndpointText(&a->addr)) == g->allowed->end()) {
    g->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Scheme, host and port alike.
bool SameOrigin(const std::string& a, const std::string& b) {
  auto ua = boost::urls::parse_uri(a), ub = boost::urls::parse_uri(b);
  if (!ua || !ub) return false;
  return ua->scheme() == ub->scheme() && base::ToLower(ua->encoded_host()) == base::ToLower(ub->encoded_host()) &&
         ua->port_number() == ub->port_number() && ua->port() == ub->port();
}

// One registry's API over libcurl, with the pull credentials it was given
// and the authorisation it earns on the first challenge.
class RegistryClient {
 public:
  // options is held by reference and must outlive the client. In InspectImage both live in the
  // same call. The one deadline bounds every request the client makes.
  RegistryClient(std::string endpoint, std::string repository, std::optional<Credentials> creds, bool insecure,
                 const InspectOptions& options, Clock::time_point deadline)
      : endpoint_(std::move(endpoint)), repository_(std::move(repository)), creds_(std::move(creds)),
        insecure_(insecure), options_(options), deadline_(deadline) {}

  // identifier is a tag or a digest. Manifests are asked for with the full Accept list, while
  // blobs are fetched with no Accept header.
  base::Result<Answer> Manifest(const std::string& identifier) {
    return Get(endpoint_ + "/v2/" + repository_ + "/manifests/" + identifier, ManifestAccept(), kMaxManifest);
  }
  base::Result<Answer> Blob(const std::string& digest) {
    return Get(endpoint_ + "/v2/" + repository_ + "/blobs/" + digest, "", kMaxConfig);
  }

 private:
  // tried_auth_ is set before Authorize runs, so each client answers at most one challenge. Later
  // 401s, including the retry with wrong credentials, fall through to the status error. A token or
  // Basic login earned once is reused for every later manifest and blob request.
  base::Result<Answer> Get(const std::string& url, const std::string& accept, size_t limit) {
    auto a = Once(url, accept, authorization_, limit);
    if (!a) return a;
    if (a->status == 401 && !tried_auth_) {
      tried_auth_ = true;
      if (auto earned = Authorize(a->www_authenticate); !earned) return base::Fail(earned.error());
      a = Once(url, accept, authorization_, limit);
      if (!a) return a;
    }
    if (a->status != 200) return base::Fail("GET {}: unexpected status {}", url, a->status);
    return a;
  }

  // Basic challenges use the stored login directly. Bearer challenges fetch a pull-scoped token
  // from the realm, sending the stored login as Basic if there is one and otherwise asking
  // anonymously. Any other scheme fails.
  base::Status Authorize(const std::string& header) {
    Challenge c = ParseChallenge(header);
    if (c.scheme == "basic") {
      if (!creds_) return base::Fail("registry asks for credentials and none are stored");
      authorization_ = "Basic " + base::Base64Encode(creds_->username + ":" + creds_->password);
      return base::Ok();
    }
    if (c.scheme != "bearer") return base::Fail("unsupported authentication challenge {}", QuoteText(header));
    // The realm comes from the registry's answer. It is fetched through Once, so the socket guard,
    // the redirect limit and the origin rule apply to it as to any registry request.
    auto realm = boost::urls::parse_uri(c.params["realm"]);
    if (!realm || (realm->scheme() != "https" && realm->scheme() != "http"))
      return base::Fail("token realm {} is not an http(s) URL", QuoteText(c.params["realm"]));
    boost::urls::url u = *realm;
    if (!c.params["service"].empty()) u.params().append({"service", c.params["service"]});
    u.params().append({"scope", "repository:" + repository_ + ":pull"});
    std::string basic;
    if (creds_) basic = "Basic " + base::Base64Encode(creds_->username + ":" + creds_->password);
    // basic stays empty without a stored login, and Single then sends no Authorization header.
    auto a = Once(std::string(u.buffer()), "application/json", basic, kMaxToken);
    if (!a) return base::Fail(a.error().Wrap("token"));
    if (a->status != 200) return base::Fail("token: unexpected status {}", a->status);
    boost::system::error_code ec;
    auto v = boost::json::parse(a->body, ec);
    if (ec || !v.is_object()) return base::Fail("token: answer is not a JSON object");
    // "token" is checked before "access_token". The first non-empty string becomes the bearer
    // value.
    for (const char* key : {"token", "access_token"})
      if (auto* t = v.as_object().if_contains(key); t && t->is_string() && !t->as_string().empty()) {
        authorization_ = "Bearer " + std::string(t->as_string());
        return base::Ok();
      }
    return base::Fail("token: answer holds no token");
  }

  // One request, following at most kMaxRedirects redirects by hand: no hop
  // may connect to the panel's own host or loopback (OpenGuarded), and the
  // authorization goes only to the origin it was meant for.
  base::Result<Answer> Once(const std::string& url, const std::string& accept, const std::string& authorization,
                            size_t limit) {
    // The authorization is matched against the original URL's origin on every hop, so a redirect
    // that returns to that origin gets it again.
    std::string at = url;
    for (int hop = 0;; ++hop) {
      std::string next;
      auto a = Single(at, accept, SameOrigin(at, url) ? authorization : "", limit, &next);
      if (!a) return a;
      if (next.empty()) return a;
      if (hop == kMaxRedirects) return base::Fail("GET {}: more than {} redirects", url, kMaxRedirects);
      at = std::move(next);
    }
  }

  base::Result<Answer> Single(const std::string& url, const std::string& accept, const std::string& authorization,
                              size_t limit, std::string* next) {
    // Each hop takes what is left of the shared deadline. Example: with 500 ms allowed and 300 ms
    // spent, this request gets a 200 ms timeout. Once time runs out, no request starts.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return base::Fail("deadline exceeded");
    CURL* curl = curl_easy_init();
    if (!curl) return base::Fail("curl_easy_init failed");
    Answer answer;
    Transfer t{&answer, limit};
    Guard guard{&options_.local_endpoints};
    curl_slist* headers = nullptr;
    if (!accept.empty()) headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
    if (!authorization.empty()) headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Only http and https are allowed. Automatic following is off so that Once sees each redirect
    // and applies the guard and origin rules itself. NOSIGNAL keeps libcurl's timeouts from using
    // signals.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenGuarded);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &guard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "moxel");
    if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (insecure_) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    CURLcode rc = curl_easy_perform(curl);
    // Read even after a failure. It stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    // CURLINFO_REDIRECT_URL gives the resolved Location even with following off. It is taken only
    // from a completed 3xx answer.
    if (rc == CURLE_OK && answer.status >= 300 && answer.status < 400 &&
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      *next = location;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Checked before rc because a refused socket and a size abort also end with a non-OK code, and
    // their own messages are the more precise ones.
    if (guard.refused) return base::Fail("GET {}: connection to the panel's own host or loopback refused", url);
    if (t.too_large) return base::Fail("GET {}: answer larger than {} bytes", url, limit);
    if (rc != CURLE_OK) return base::Fail("GET {}: {}", url, curl_easy_strerror(rc));
    // A redirect's own status, headers and body are dropped; Once goes on with *next.
    if (!next->empty()) answer = {};
    return answer;
  }

  const std::string endpoint_, repository_;
  const std::optional<Credentials> creds_;
  const bool insecure_;
  const InspectOptions& options_;
  const Clock::time_point deadline_;
  // Empty until Authorize succeeds. It is then sent on every later request to the same origin.
  std::string authorization_;
  bool tried_auth_ = false;
};

// Only "sha256:" digests can ever match. A digest under any other algorithm fails here.
base::Status CheckDigest(const std::string& body, const std::string& digest) {
  if ("sha256:" + base::HexEncode(crypto::Sha256(body)) != digest)
    return base::Fail("content does not match digest {}", digest);
  return base::Ok();
}

// Where an image lives: its reference text, the API endpoint that serves
// it, and the registry whose stored login it is read with (none: the hub).
struct Source {
  std::string reference;
  std::string endpoint;
  bool insecure = false;
  std::optional<models::ImageRegistry> registry;
};

base::Result<Source> RegistryReference(const std::string& remote, const std::string& image, Reseller reseller,
                                       const InspectOptions& options) {
  if (remote == "docker") {
    std::string repo = image.find('/') == std::string::npos ? "library/" + image : image;
    return Source{std::string(kHubIndexHost) + "/" + repo, options.hub_url, false, std::nullopt};
  }
  // Only a registry the caller may use is fetched from, at the address
  // stored for it.
  auto reg = RegistryByName(remote, reseller);
  // The lookup returns an error when the database fails and an empty value when no registry has
  // this name for this reseller.
  if (!reg) return base::Fail(reg.error().Wrap("load image_registries"));
  if (!*reg) return base::Fail("no registered registry is named {}", QuoteText(remote));
  // The view below refers into url, which must outlive it.
  std::string url = base::Trim((*reg)->URL);
  auto u = boost::urls::parse_uri(url);
  if (!u || (u->scheme() != "https" && u->scheme() != "http") || u->host().empty())
    return base::Fail("registry {} has no usable http(s) address", QuoteText(remote));
  std::string host(u->encoded_host_and_port());
  return Source{host + "/" + image, std::string(u->scheme()) + "://" + host, (*reg)->Insecure, std::move(*reg)};
}

// A result with no volumes and a reason. ToJSON writes its volume list as null.
InspectResult Because(std::string reason) { return {{}, std::move(reason)}; }

}  // namespace

// An empty architecture defaults to amd64. Unknown names pass through lowercased ("PPC64LE"
// becomes "ppc64le"), and ChoosePlatform may then find no index entry.
std::string ArchPlatform(const std::string& arch) {
  std::string a = base::ToLower(arch);
  if (a.empty() || a == "amd64" || a == "x86_64") return "amd64";
  if (a == "arm64" || a == "aarch64") return "arm64";
  if (a == "armhf" || a == "armv7") return "arm";
  return a;
}

// Trace of "/var/lib/mysql/": b=1 and e=13 give "var/lib/mysql", which becomes "var-lib-mysql".
// "/" and "" give "", which InspectImage skips.
std::string DeriveVolumeName(const std::string& path) {
  size_t b = path.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = path.find_last_not_of('/');
  std::string name = base::ReplaceAll(std::string_view(path).substr(b, e - b + 1), "/", "-");
  if (name.size() > 32) name = name.substr(name.size() - 32);
  return name;
}

// A registry without a username needs no login and is not an error. An empty decrypted password is
// taken as a failed decryption. The message names the URL's host, or the registry's name when the
// URL does not parse, and never the password.
base::Result<std::optional<Credentials>> RegistryCredentials(const models::ImageRegistry& reg) {
  if (reg.Username.empty()) return std::optional<Credentials>();
  std::string password = services::Decrypt(reg.PasswordCipher);
  if (password.empty()) {
    auto u = boost::urls::parse_uri(reg.URL);
    return base::Fail("decrypt registry password for {}", u ? std::string(u->encoded_host()) : reg.Name);
  }
  return std::optional<Credentials>(Credentials{reg.Username, password});
}

InspectResult InspectImage(const std::string& spec, const std::string& arch, Reseller reseller,
                           const InspectOptions& options) {
  // The clock starts here. Each request's timeout is whatever remains of it.
  auto deadline = Clock::now() + options.deadline;
  auto parsed = ParseImageSpec(spec);
  if (!parsed) return Because("invalid image spec: " + parsed.error().message());
  // A bare alias and the "images" and "local" remotes are answered with a reason before any lookup
  // or fetch. "docker" and registry names go on.
  if (parsed->remote.empty() || parsed->remote == "images" || parsed->remote == "local")
    return Because(
        fmt::format("image auto-detect is not available for the {} remote (only OCI/Docker registries are inspectable)",
                    QuoteText(parsed->remote)));

  auto source = RegistryReference(parsed->remote, parsed->alias, reseller, options);
  if (!source)
    return Because(fmt::format("image auto-detect is not available for the {} remote: {}", QuoteText(parsed->remote),
                               source.error().message()));
  // Names without a registry default to the hub's index host. name is the normalized reference
  // used in every reason, for example "index.docker.io/library/redis:latest".
  auto ref = oci::ParseReference(source->reference, kHubIndexHost);
  if (!ref) return Because("parse image reference: " + ref.error().message());
  std::string name = ref->String();
  std::string platform = ArchPlatform(arch);

  // The login stored with the registry the spec names, and no other: the
  // hub is always read anonymously, and no registry lends its login to
  // another that points at the same host.
  std::optional<Credentials> creds;
  // A login that cannot be read is only logged, and the fetch goes on anonymously. A registry that
  // then challenges ends in "none are stored".
  if (source->registry) {
    if (auto keys = RegistryCredentials(*source->registry); keys)
      creds = *keys;
    else
      base::Logf("container: InspectImage: no keychain for {}: {}", name, keys.error().message());
  }

  RegistryClient client(source->endpoint, ref->repository, creds, source->insecure, options, deadline);
  // The first manifest is fetched by tag or digest, and its bytes are checked if the spec pinned a
  // digest. A non-index document, or a parse failure, is returned as it is. An index is narrowed
  // to its linux entry for this platform, fetched by digest and verified. A nested index is
  // refused.
  auto fetch_manifest = [&]() -> base::Result<oci::Document> {
    auto top = client.Manifest(ref->Identifier());
    if (!top) return base::Fail(top.error());
    if (!ref->digest.empty())
      if (auto ok = CheckDigest(top->body, ref->digest); !ok) return base::Fail(ok.error());
    auto doc = oci::ParseManifest(top->body, top->content_type);
    if (!doc || !doc->is_index) return doc;
    auto entry = oci::ChoosePlatform(*doc, "linux", platform);
    if (!entry) return base::Fail("no image for linux/{} in the index", platform);
    auto one = client.Manifest(entry->digest);
    if (!one) return base::Fail(one.error());
    if (auto ok = CheckDigest(one->body, entry->digest); !ok) return base::Fail(ok.error());
    doc = oci::ParseManifest(one->body, one->content_type);
    if (doc && doc->is_index) return base::Fail("index entry {} is an index itself", entry->digest);
    return doc;
  };
  auto manifest = fetch_manifest();
  if (!manifest) return Because(fmt::format("fetch image {}: {}", name, manifest.error().message()));

  // The config blob is named by the manifest's config digest and verified before its volume paths
  // are read.
  auto read_volumes = [&]() -> base::Result<std::vector<std::string>> {
    auto blob = client.Blob(manifest->config.digest);
    if (!blob) return base::Fail(blob.error());
    if (auto ok = CheckDigest(blob->body, manifest->config.digest); !ok) return base::Fail(ok.error());
    return oci::ParseConfigVolumes(blob->body);
  };
  auto volumes = read_volumes();
  if (!volumes) return Because(fmt::format("read config for {}: {}", name, volumes.error().message()));

  InspectResult out;
  // Example: amd64 declaring "/data", "/var/lib/mysql/" and "/" yields two suggestions, because
  // "/" has an empty name. Each suggestion's reason names the registry host from the reference.
  for (const auto& path : *volumes) {
    std::string vol = DeriveVolumeName(path);
    if (vol.empty()) continue;
    out.suggested_volumes.push_back({vol, path, fmt::format("{} declares {} as a volume", ref->registry, path)});
  }
  return out;
}

// With a reason, the output is null volumes plus the reason. Without one, it is an array, possibly
// empty as in {"suggested_volumes":[]}, and no reason key.
std::string ToJSON(const InspectResult& r) {
  boost::json::object o;
  if (!r.reason.empty()) {
    o["suggested_volumes"] = nullptr;
  } else {
    boost::json::array a;
    for (const auto& v : r.suggested_volumes) a.push_back({{"name", v.name}, {"path", v.path}, {"reason", v.reason}});
    o["suggested_volumes"] = std::move(a);
  }
  if (!r.reason.empty()) o["reason"] = r.reason;
  return boost::json::serialize(o);
}

}  // namespace container
