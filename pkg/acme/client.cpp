/*
 * Obtains certificates from an ACME authority with HTTP-01 validation over libcurl. Make checks
 * the account key, builds its JWK and reads the directory. Register creates or finds the account,
 * and Obtain then runs the order: it authorizes each name by writing key-authorization files under
 * the web root, finalizes with a CSR for a freshly generated RSA key, polls, and downloads the
 * chain. Every exchange goes through Http, which queues the Replay-Nonce of each answer; Post
 * consumes one queued nonce per signed request and fetches a new one only when the queue is empty.
 * Obtain needs an account URI, from Register or from the Account given to Make.
 */
#include "pkg/acme/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/crypto/crypto.h"

namespace acme {
namespace json = boost::json;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Problem type that makes Post retry with a fresh nonce instead of failing.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Returning the full byte count tells libcurl that all data was taken; anything less would abort
// the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<Response*>(ud)->body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Response*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) r->headers.clear();  // a new response (after 100-continue and the like)
  auto colon = line.find(':');
  // Lines without a colon, such as the status line and the final blank line, are skipped; names
  // are lower-cased and values trimmed, so lookups use lower-case names.
  if (colon != std::string_view::npos)
    r->headers[base::ToLower(base::TrimView(line.substr(0, colon)))] = base::Trim(line.substr(colon + 1));
  return size * n;
}

// The what text prefixes the error message.
Result<json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Fail("{}: response is not a JSON object", what);
  return v.as_object();
}

// Returns "" for a missing key or a non-string value, so callers test emptiness instead of type.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// The authority's problem document as one line.
base::Error Problem(std::string_view what, const Response& r) {
  // A body that is not a JSON object still yields an error, carrying only the status.
  auto o = ParseObject(r.body, what);
  if (!o) return base::Errorf("{}: status {}", what, r.status);
  std::string detail = Str(*o, "detail");
  return base::Errorf("{}: status {}: {}: {}", what, r.status, Str(*o, "type"), detail);
}

}  // namespace

// Accepts delta seconds or an HTTP date. Example: now_unix 1000 and a date meaning 1030 give 30 s;
// a date already past gives 0; negative seconds or an unreadable date give nullopt.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, int64_t now_unix) {
  std::string v = base::Trim(value);
  if (v.empty()) return std::nullopt;
  if (auto secs = base::ParseInt(v)) {
    if (*secs < 0) return std::nullopt;
    return std::chrono::seconds(*secs);
  }
  time_t when = curl_getdate(v.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::chrono::seconds(std::max<int64_t>(0, int64_t(when) - now_unix));
}

// The cast to unsigned char keeps high bytes out of the negative range, where isalnum is
// undefined.
bool ValidToken(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(),
                                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Holds the account key, its JWK, the directory URLs and the nonce queue shared by every request;
// nothing here locks, so one Impl serves one caller at a time.
struct Client::Impl {
  Options opts;
  crypto::PrivateKey key;
  Account account;
  std::string jwk;  // members in lexicographic order, as the thumbprint needs
  std::string new_nonce_url, new_account_url, new_order_url;
  std::deque<std::string> nonces;

  Impl(Options o, crypto::PrivateKey k, Account a) : opts(std::move(o)), key(std::move(k)), account(std::move(a)) {}

  Result<Response> Http(const std::string& method, const std::string& url, const std::string& body,
                        const std::string& accept) {
    Response r;
    // A handle of its own for each exchange: a reset handle keeps state of
    // the previous answer, and the library's reading of a malformed header
    // (a continuation line first) then touches freed memory.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return Fail("{} {}: curl init failed", method, url);
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only https and http URLs are followed.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(opts.http_timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which matters in a multi-threaded
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "moxel-acme");
    if (!opts.ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, opts.ca_bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    struct curl_slist* hdrs = nullptr;
    if (!accept.empty()) hdrs = curl_slist_append(hdrs, ("Accept: " + accept).c_str());
    if (method == "POST") {
      hdrs = curl_slist_append(hdrs, "Content-Type: application/jose+json");
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl reads body.data() during perform without a copy of its own; body is a reference
      // held by the caller until Http returns.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
    CURLcode rc = curl_easy_perform(curl);
    // The header list must outlive perform and is freed right after it.
    curl_slist_free_all(hdrs);
    if (rc != CURLE_OK) return Fail("{} {}: {}", method, url, curl_easy_strerror(rc));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // Every answer, including error answers, can carry a nonce; queuing it here lets the next Post
    // skip a HEAD request.
    if (auto n = r.Header("replay-nonce"); !n.empty()) nonces.push_back(n);
    return r;
  }

  // Must succeed before any other request, since all later URLs come from the directory.
  Status FetchDirectory() {
    auto r = Http("GET", opts.directory_url, "", "");
    if (!r) return Fail(r.error().Wrap("fetch directory"));
    if (r->status != 200) return Fail(Problem("fetch directory", *r));
    auto o = ParseObject(r->body, "fetch directory");
    if (!o) return Fail(o.error());
    new_nonce_url = Str(*o, "newNonce");
    new_account_url = Str(*o, "newAccount");
    new_order_url = Str(*o, "newOrder");
    if (new_nonce_url.empty() || new_account_url.empty() || new_order_url.empty())
      return Fail("fetch directory: missing newNonce, newAccount or newOrder");
    return base::Ok();
  }

  // Uses a queued nonce first; otherwise a HEAD to newNonce fills the queue through Http, which is
  // why the queue is checked again rather than the response.
  Result<std::string> Nonce() {
    if (nonces.empty()) {
      auto r = Http("HEAD", new_nonce_url, "", "");
      if (!r) return Fail(r.error().Wrap("new nonce"));
      if (nonces.empty()) return Fail("new nonce: no Replay-Nonce in answer (status {})", r->status);
    }
    std::string n = std::move(nonces.front());
    nonces.pop_front();
    return n;
  }

  // A JWS request; payload nullopt is POST-as-GET (empty payload). The
  // account URL signs once the account exists; before that the key itself.
  Result<Response> Post(const std::string& url, const std::optional<std::string>& payload,
                        const std::string& accept = "") {
    // With bad_nonce_retries at 2, a request is sent at most 3 times; any other answer is returned
    // as it is.
    for (int attempt = 0;; attempt++) {
      auto nonce = Nonce();
      if (!nonce) return Fail(nonce.error());
      json::object prot;
      prot["alg"] = "ES256";
      // newAccount needs the key itself in the header; after registration the account URL
      // identifies the key.
      if (account.uri.empty())
        prot["jwk"] = json::parse(jwk);
      else
        prot["kid"] = account.uri;
      prot["nonce"] = *nonce;
      prot["url"] = url;
      std::string p64 = base::Base64URLEncode(json::serialize(prot));
      // An absent payload gives the empty string, which the authority reads as POST-as-GET; a
      // payload of "{}" is a different request.
      std::string b64 = payload ? base::Base64URLEncode(*payload) : "";
      // The signature covers the encoded protected header and payload joined by '.'.
      auto sig = key.SignEs256(p64 + "." + b64);
      if (!sig) return Fail(sig.error());
      json::object jws{{"protected", p64}, {"payload", b64}, {"signature", base::Base64URLEncode(*sig)}};
      auto r = Http("POST", url, json::serialize(jws), accept);
      if (!r) return r;
      // A badNonce answer already queued its own fresh nonce in Http, so the next attempt uses it.
      if (r->status == 400 && attempt < opts.bad_nonce_retries) {
        auto o = ParseObject(r->body, "problem");
        if (o && Str(*o, "type") == kBadNonce) continue;  // the answer carried a fresh nonce
      }
      return r;
    }
  }

  void Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

  // A Retry-After header in the answer takes precedence over the configured poll interval.
  std::chrono::milliseconds PollDelay(const Response& r) {
    if (auto ra = ParseRetryAfter(r.Header("retry-after"), base::UnixNow())) return *ra;
    return opts.poll_interval;
  }

  // POST-as-GET of url until its "status" leaves the waiting states.
  Result<json::object> PollStatus(const std::string& url, std::string_view what,
                                  std::initializer_list<std::string_view> waiting, std::chrono::milliseconds limit) {
    // At least one fetch happens even with a zero limit, since the deadline is checked only after
    // a fetch.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto r = Post(url, std::nullopt);
      if (!r) return Fail(r.error().Wrap(what));
      if (r->status != 200) return Fail(Problem(what, *r));
      auto o = ParseObject(r->body, what);
      if (!o) return o;
      std::string st = Str(*o, "status");
      // Any status outside waiting is returned, "invalid" included; callers check for "valid".
      if (std::find(waiting.begin(), waiting.end(), st) == waiting.end()) return o;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Fail("{}: still {} after {} ms", what, st, limit.count());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // The wait never runs past the deadline: with 3 s of Retry-After and 1 s left, it sleeps 1 s
      // and then fails on the next check.
      Sleep(std::min(PollDelay(*r), left));
    }
  }

  // The base64url SHA-256 of the canonical JWK; the challenge file holds token "." thumbprint.
  std::string Thumbprint() const { return base::Base64URLEncode(crypto::Sha256(jwk)); }

  Status Authorize(const std::string& authz_url) {
    auto r = Post(authz_url, std::nullopt);
    if (!r) return Fail(r.error().Wrap("fetch authorization"));
    if (r->status != 200) return Fail(Problem("fetch authorization", *r));
    auto authz = ParseObject(r->body, "fetch authorization");
    if (!authz) return Fail(authz.error());
    std::string status = Str(*authz, "status");
    std::string name;
    if (auto* id = authz->if_contains("identifier"); id && id->is_object()) name = Str(id->as_object(), "value");
    // An already valid authorization, such as a reused one, needs no challenge; any status other
    // than pending fails.
    if (status == "valid") return base::Ok();
    if (status != "pending") return Fail("authorization for {} is {}", name, status);

    const json::object* chal = nullptr;
    // If several http-01 challenges are listed, the last one is used.
    if (auto* cs = authz->if_contains("challenges"); cs && cs->is_array())
      for (auto& c : cs->as_array())
        if (c.is_object() && Str(c.as_object(), "type") == "http-01") chal = &c.as_object();
    if (!chal) return Fail("authorization for {}: no http-01 challenge offered", name);
    std::string token = Str(*chal, "token");
    std::string chal_url = Str(*chal, "url");
    // The token becomes a file name under the web root.
    if (!ValidToken(token)) return Fail("authorization for {}: malformed challenge token", name);

    // The file must sit under this path so the validation's GET of
    // /.well-known/acme-challenge/<token> finds it.
    std::string dir = opts.webroot + "/.well-known/acme-challenge";
    if (auto s = base::MakeDirs(dir, 0755); !s) return Fail(s.error().Wrap("write challenge"));
    std::string file = dir + "/" + token;
    if (auto s = base::WriteFileAtomic(file, token + "." + Thumbprint(), 0644); !s)
      return Fail(s.error().Wrap("write challenge"));
    // Deletes the challenge file on every return from here on, success or failure.
    struct Remove {
      std::string path;
      ~Remove() { unlink(path.c_str()); }
    } remove{file};

    // The empty object payload tells the authority to start validating.
    auto accept = Post(chal_url, std::string("{}"));
    if (!accept) return Fail(accept.error().Wrap("accept challenge"));
    if (accept->status != 200) return Fail(Problem("accept challenge", *accept));

    auto done = PollStatus(authz_url, "poll authorization", {"pending", "processing"}, opts.validation_timeout);
    if (!done) return Fail(done.error());
    // On failure, the error type and detail of the last challenge that carries an error are added
    // to the message.
    if (std::string st = Str(*done, "status"); st != "valid") {
      std::string detail;
      if (auto* cs = done->if_contains("challenges"); cs && cs->is_array())
        for (auto& c : cs->as_array())
          if (c.is_object())
            if (auto* e = c.as_object().if_contains("error"); e && e->is_object())
              detail = Str(e->as_object(), "type") + ": " + Str(e->as_object(), "detail");
      return Fail("authorization for {} is {}: {}", name, st, detail);
    }
    return base::Ok();
  }

  Result<Certificate> Obtain(const std::vector<std::string>& names) {
    // Orders are signed with the account URL, so Register or a stored Account must come first.
    if (account.uri.empty()) return Fail("obtain: account not registered");
    json::array ids;
    for (auto& n : names) ids.push_back(json::object{{"type", "dns"}, {"value", n}});
    auto r = Post(new_order_url, json::serialize(json::object{{"identifiers", ids}}));
    if (!r) return Fail(r.error().Wrap("new order"));
    if (r->status != 201) return Fail(Problem("new order", *r));
    // The Location header is the order URL polled after finalizing.
    std::string order_url = r->Header("location");
    auto order = ParseObject(r->body, "new order");
    if (!order) return Fail(order.error());
    if (order_url.empty()) return Fail("new order: no order location");

    // Authorizations are handled one after another, and the first failure aborts the whole order.
    if (auto* as = order->if_contains("authorizations"); as && as->is_array())
      for (auto& a : as->as_array()) {
        if (!a.is_string()) continue;
        if (auto s = Authorize(std::string(a.as_string())); !s) return Fail(s.error());
      }

    // Each certificate gets a new RSA key of key_bits, separate from the account key.
    auto cert_key = crypto::PrivateKey::Generate({crypto::KeyType::kRsa, opts.key_bits});
    if (!cert_key) return Fail(cert_key.error());
    auto csr = crypto::CertificateRequestDer(*cert_key, names);
    if (!csr) return Fail(csr.error());
    auto fin = Post(Str(*order, "finalize"), json::serialize(json::object{{"csr", base::Base64URLEncode(*csr)}}));
    if (!fin) return Fail(fin.error().Wrap("finalize order"));
    if (fin->status != 200) return Fail(Problem("finalize order", *fin));

    // "ready" counts as waiting because finalization has been requested and issuance follows.
    auto done = PollStatus(order_url, "poll order", {"pending", "ready", "processing"}, opts.certificate_timeout);
    if (!done) return Fail(done.error());
    if (std::string st = Str(*done, "status"); st != "valid") return Fail("order is {}", st);

    auto dl = Post(Str(*done, "certificate"), std::nullopt, "application/pem-certificate-chain");
    if (!dl) return Fail(dl.error().Wrap("download certificate"));
    if (dl->status != 200) return Fail(Problem("download certificate", *dl));
    auto blocks = crypto::PemBlocks(dl->body, "CERTIFICATE");
    if (blocks.empty()) return Fail("download certificate: no certificate in answer");
    Certificate out;
    // chain_pem holds every block; issuer_pem holds all but the first, the leaf.
    for (size_t i = 0; i < blocks.size(); i++) {
      out.chain_pem += blocks[i];
      if (i > 0) out.issuer_pem += blocks[i];
    }
    auto key_pem = cert_key->ToPem();
    if (!key_pem) return Fail(key_pem.error());
    out.key_pem = std::move(*key_pem);
    // Checks that the downloaded leaf matches the generated key before returning them.
    if (auto s = crypto::CheckKeyPair(out.chain_pem, out.key_pem); !s)
      return Fail(s.error().Wrap("download certificate"));
    return out;
  }

  Result<Account> Register(const std::vector<std::string>& emails) {
    json::array contact;
    for (auto& e : emails) contact.push_back(json::string("mailto:" + e));
    json::object req{{"termsOfServiceAgreed", true}};
    if (!contact.empty()) req["contact"] = contact;
    // Clearing the account makes Post sign with the JWK, as newAccount requires.
    account = {};
    auto r = Post(new_account_url, json::serialize(req));
    if (!r) return Fail(r.error());
    // 201 means a new account; 200 means one already exists for this key.
    if (r->status != 201 && r->status != 200) return Fail(Problem("new account", *r));
    std::string uri = r->Header("location");
    if (uri.empty()) return Fail("new account: no account location");
    account = Account{r->body, uri};
    return account;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Make(Options opts, crypto::PrivateKey account_key, Account account) {
  // curl_global_init runs once per process, however many clients are made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Only P-256 keys are accepted, because every request is signed ES256.
  if (account_key.Type() != crypto::KeyType::kEcdsaP256) return Fail("account key must be ECDSA P-256");
  if (access(opts.webroot.c_str(), F_OK) != 0) return Fail("webroot {} does not exist", opts.webroot);
  auto xy = account_key.EcPublicXY();
  if (!xy) return Fail(xy.error());
  auto impl = std::make_unique<Impl>(std::move(opts), std::move(account_key), std::move(account));
  // Members in lexicographic order with no spaces, so the thumbprint hashes the canonical form.
  impl->jwk = fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", base::Base64URLEncode(xy->first),
                          base::Base64URLEncode(xy->second));
  // The directory is read now, so a returned client already has its endpoint URLs.
  if (auto s = impl->FetchDirectory(); !s) return Fail(s.error());
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<Account> Client::Register(const std::vector<std::string>& emails) { return impl_->Register(emails); }
const Account& Client::GetAccount() const { return impl_->account; }
Result<Certificate> Client::Obtain(const std::vector<std::string>& names) { return impl_->Obtain(names); }
std::string Client::Thumbprint() const { return impl_->Thumbprint(); }

}  // namespace acme
