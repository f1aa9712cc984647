/*
 * Talks to a node's container manager in two ways: one-off commands run through
 * services::Nodes().Run, and the manager's API reached through a client from the replaceable
 * ProxyClientForNode. The image and storage-pool listings try the API first when incusd_enabled is
 * on. If that fails, they log one line and use the command line instead. Every other call uses the
 * command line only. Settings come from config::Shared on each call, and JSON output is read with
 * Boost.JSON, skipping entries that lack the expected string fields. Each step's error is wrapped
 * with the name of that step.
 */
#include "panel/services/container/node.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "panel/config/config.h"
#include "panel/services/container/imagespec.h"
#include "panel/services/container/quote.h"
#include "panel/services/incusapi/incusapi.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace container {

namespace json = boost::json;

// The default hands the host to incusapi::ClientForNode. ProxyGet reads this variable on every
// call, so a test that reassigns it affects the next call.
ProxyClientFn ProxyClientForNode = [](const std::string& host) { return incusapi::ClientForNode(host); };

std::string JoinLines(const std::vector<std::string>& lines) { return base::Join(lines, "\n"); }

std::string IncusBinPath() {
  // Trimming comes before the empty check, so a value of only spaces falls back to
  // kDefaultIncusPath, and "  /opt/incus/bin/incus " becomes "/opt/incus/bin/incus".
  std::string p = base::Trim(config::Shared().Value("incus_path"));
  return p.empty() ? kDefaultIncusPath : p;
}

bool IncusdEnabled() {
  // The value is trimmed and lower-cased, so "TRUE" and " 1 " switch the API road on. "yes", "0"
  // or an unset key leave it off.
  std::string v = base::ToLower(base::Trim(config::Shared().Value("incusd_enabled")));
  return v == "1" || v == "true";
}

namespace {

// The manager's own words for a thing that is there already, missing, or
// held by something else.
base::Error Complaint(const std::string& text) {
  // Each phrase is checked on its own, so a text naming two conditions carries both sentinels. The
  // message is always the full stderr text.
  base::Error e(text);
  auto says = [&](std::string_view words) { return text.find(words) != std::string::npos; };
  if (says("already exists")) e = e.With(ErrAlreadyOnNode);
  if (says("not found") || says("does not exist")) e = e.With(ErrNotOnNode);
  if (says("still in use") || says("in use by")) e = e.With(ErrInUseOnNode);
  return e;
}

}  // namespace

// The checks run in a set order. A transport error is returned as is. A non-empty Status (a
// non-zero exit) wins even when there is stderr. After that, any stderr at all fails, warnings
// included: exit 0 with "warning: low space" fails with that text.
base::Status RunSSH(const std::string& host, const std::string& command) {
  auto r = services::Nodes().Run(host, command);
  if (!r) return base::Fail(r.error());
  if (!r->Status.empty()) return base::Fail("SSH error: {}", r->Status);
  std::string err = JoinLines(r->StdErr);
  if (!err.empty()) return base::Fail(Complaint(err));
  return base::Ok();
}

namespace {

// Standard output of a command that must exit 0, as one text.
base::Result<std::string> NodeOutput(const std::string& host, const std::string& command) {
  // Unlike RunSSH, standard error is ignored here; only a transport error or a non-empty Status
  // fails.
  auto r = services::Nodes().Run(host, command);
  if (!r) return base::Fail(r.error());
  if (!r->Status.empty()) return base::Fail("SSH error: {}", r->Status);
  return JoinLines(r->StdOut);
}

base::Result<json::value> ParseJSON(const std::string& text) {
  boost::system::error_code ec;
  // The error_code overload turns malformed text into a failed result carrying the parser's
  // message instead of an exception.
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return v;
}

// The returned pointer points into v and is valid only while v lives. It is null when v is not an
// object, or when the key is missing or not a string.
const json::string* StringField(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto* f = v.as_object().if_contains(key);
  return f && f->is_string() ? &f->as_string() : nullptr;
}

// Every image object yields one LocalImage, even with no aliases. An "aliases" that is missing,
// null or not an array gives an empty list. Alias entries without a string "name" are skipped. One
// non-object element fails the whole list.
base::Result<std::vector<LocalImage>> ImagesFrom(const json::value& v) {
  if (!v.is_array()) return base::Fail("expected an array of images");
  std::vector<LocalImage> out;
  for (const auto& img : v.as_array()) {
    if (!img.is_object()) return base::Fail("expected an image object");
    LocalImage li;
    if (auto* aliases = img.as_object().if_contains("aliases"); aliases && aliases->is_array())
      for (const auto& a : aliases->as_array())
        if (auto* name = StringField(a, "name")) li.aliases.emplace_back(*name);
    out.push_back(std::move(li));
  }
  return out;
}

// The "metadata" of one API answer through a client made for this call.
base::Result<std::string> ProxyGet(const std::string& host, const std::string& path) {
  // A new client is made for each call. A failure to make the client and a failure to open its
  // connection are both returned unchanged.
  auto client = ProxyClientForNode(host);
  if (!client) return base::Fail(client.error());
  auto conn = (*client)->Incus();
  if (!conn) return base::Fail(conn.error());
  return (*conn)->Get(path);
}

}  // namespace

// Two output shapes are accepted. One is an array of objects, where entries without a string
// "Name" are skipped. The other is an object whose keys are the names. Any other JSON type fails.
base::Result<std::vector<std::string>> RunIncusRemoteList(const std::string& host) {
  auto out = NodeOutput(host, IncusBinPath() + " remote list --format=json");
  if (!out) return base::Fail(out.error());
  auto v = ParseJSON(*out);
  if (!v) return base::Fail(v.error().Wrap("parse remote list"));
  std::vector<std::string> names;
  if (v->is_array()) {
    for (const auto& r : v->as_array())
      if (auto* n = StringField(r, "Name")) names.emplace_back(*n);
  } else if (v->is_object()) {
    // The command line of the day prints an object keyed by remote name.
    for (const auto& kv : v->as_object()) names.emplace_back(kv.key());
  } else {
    return base::Fail("parse remote list: expected an array or object");
  }
  return names;
}

base::Result<std::vector<LocalImage>> RunIncusImageList(const std::string& host) {
  auto out = NodeOutput(host, IncusBinPath() + " image list --format=json");
  if (!out) return base::Fail(out.error());
  auto v = ParseJSON(*out);
  if (!v) return base::Fail(v.error().Wrap("parse image list"));
  auto images = ImagesFrom(*v);
  if (!images) return base::Fail(images.error().Wrap("parse image list"));
  return images;
}

base::Status RunIncusImageInfo(const std::string& host, const std::string& spec) {
  // ShellQuote keeps the spec a single argument. The "--" stops a spec starting with "-" from
  // being read as an option.
  std::string cmd = IncusBinPath() + " image info -- " + base::ShellQuote(spec);
  auto r = services::Nodes().Run(host, cmd);
  if (!r) {
    base::Logf("container: runIncusImageInfo host={} spec={} cmd={} err={}", host, QuoteText(spec), QuoteText(cmd),
               r.error().message());
    return base::Fail(r.error());
  }
  std::string out = JoinLines(r->StdOut), err = JoinLines(r->StdErr);
  // The full outcome is logged before it is judged, so a rejected spec still leaves its status and
  // both outputs in the log.
  base::Logf("container: runIncusImageInfo host={} spec={} cmd={} err=<nil> status={} stdout={} stderr={}", host,
             QuoteText(spec), QuoteText(cmd), QuoteText(r->Status), QuoteText(out), QuoteText(err));
  if (!r->Status.empty()) return base::Fail("SSH error: {}", r->Status);
  std::string trimmed = base::Trim(err);
  // Standard error that does not begin with "Error:" after trimming is tolerated, unlike in
  // RunSSH.
  if (trimmed.starts_with("Error:")) return base::Fail(base::Error(trimmed));
  return base::Ok();
}

base::Result<std::vector<ImageSource>> ListAvailableImagesViaIncusd(const std::string& host) {
  auto meta = ProxyGet(host, "/1.0/images?recursion=1");
  if (!meta) return base::Fail(meta.error());
  auto v = ParseJSON(*meta);
  if (!v) return base::Fail(v.error().Wrap("parse images"));
  // A null answer is read as an empty array, giving an empty list rather than a failure.
  auto images = ImagesFrom(v->is_null() ? json::value(json::array()) : *v);
  if (!images) return base::Fail(images.error().Wrap("parse images"));
  std::vector<ImageSource> out;
  for (const auto& img : *images)
    for (const auto& name : img.aliases) {
      ImageRef ref = SplitAlias(name);
      // Only a literal "docker" remote prefix marks an entry as docker. This road adds no entry
      // for the whole docker remote.
      out.push_back({ref.remote, ref.alias, "", ref.remote == "docker", name});
    }
  return out;
}

base::Result<std::vector<ImageSource>> ListAvailableImagesViaCLI(const std::string& host) {
  auto remotes = RunIncusRemoteList(host);
  if (!remotes) return base::Fail(remotes.error().Wrap("list remotes"));
  // The remotes are listed first, so a failure there stops the call before the image list is run.
  bool has_docker = std::find(remotes->begin(), remotes->end(), "docker") != remotes->end();
  auto images = RunIncusImageList(host);
  if (!images) return base::Fail(images.error().Wrap("list images"));
  std::vector<ImageSource> out;
  for (const auto& img : *images)
    for (const auto& name : img.aliases) {
      ImageRef ref = SplitAlias(name);
      // An alias with no remote prefix counts as docker only if the node has a docker remote and
      // the alias is not empty. With remotes images, local and docker, "web" is marked docker;
      // without docker it is not.
      bool docker = ref.remote == "docker" || (ref.remote.empty() && has_docker && !ref.alias.empty());
      out.push_back({ref.remote, ref.alias, "", docker, name});
    }
  // Stands for any image of the docker remote, which lists nothing itself.
  if (has_docker) out.push_back({"docker", "", "", true, "docker:"});
  return out;
}

base::Result<std::vector<ImageSource>> ListAvailableImages(const std::string& host) {
  if (IncusdEnabled()) {
    auto r = ListAvailableImagesViaIncusd(host);
    if (r) return r;
    // Only the API error is logged. If the command line then also fails, the caller sees only the
    // command-line error.
    base::Logf("incusd: ListAvailableImages failed, falling back to CLI: {}", r.error().message());
  }
  return ListAvailableImagesViaCLI(host);
}

base::Result<std::vector<std::string>> GetStoragePoolsViaIncusd(const std::string& host) {
  auto meta = ProxyGet(host, "/1.0/storage-pools");
  if (!meta) return base::Fail(meta.error());
  auto v = ParseJSON(*meta);
  if (!v) return base::Fail(v.error().Wrap("parse storage pools"));
  std::vector<std::string> names;
  if (v->is_null()) return names;
  if (!v->is_array()) return base::Fail("parse storage pools: expected an array");
  // Entries are resource paths; the pool's name is the last segment.
  for (const auto& p : v->as_array()) {
    if (!p.is_string()) return base::Fail("parse storage pools: expected paths");
    std::string_view s = p.as_string();
    // Each entry is a resource path, e.g. "/1.0/storage-pools/fast%20ssd" decodes to "fast ssd".
    // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole string is used.
    // Malformed percent escapes fail.
    auto segment = boost::urls::make_pct_string_view(s.substr(s.rfind('/') + 1));
    if (!segment) return base::Fail("parse storage pools: bad path {}", QuoteText(s));
    names.push_back(segment->decode());
  }
  return names;
}

base::Result<std::vector<std::string>> GetStoragePoolsViaCLI(const std::string& host) {
  auto r = services::Nodes().Run(host, IncusBinPath() + " storage list --format=json");
  if (!r) return base::Fail(r.error().Wrap("failed to list storage pools"));
  if (!r->Status.empty()) return base::Fail("SSH error: {}", r->Status);
  std::string out = JoinLines(r->StdOut);
  // On this road empty output is an error, whereas the API road accepts null as no pools. Array
  // entries without a string "name" are skipped.
  if (out.empty()) return base::Fail("no output from incus storage list");
  auto v = ParseJSON(out);
  if (!v) return base::Fail(v.error().Wrap("failed to parse incus storage list json"));
  if (!v->is_array()) return base::Fail("failed to parse incus storage list json: expected an array");
  std::vector<std::string> names;
  for (const auto& p : v->as_array())
    if (auto* n = StringField(p, "name")) names.emplace_back(*n);
  return names;
}

base::Result<std::vector<std::string>> GetStoragePools(const std::string& host) {
  if (IncusdEnabled()) {
    auto r = GetStoragePoolsViaIncusd(host);
    if (r) return r;
    // This is the same fallback as ListAvailableImages: one log line, then the command-line
    // result, error included.
    base::Logf("incusd: GetStoragePools failed, falling back to CLI: {}", r.error().message());
  }
  return GetStoragePoolsViaCLI(host);
}

}  // namespace container
