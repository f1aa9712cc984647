/*
 * Validates image references and reads registry JSON into the plain structs declared in oci.h.
 * ParseReference splits the text from the right: first the digest after "@", then a tag after a
 * ":" that follows the last "/", then an optional leading host. It checks each piece against an
 * RE2 rule. ParseManifest and ParseConfigVolumes both use the depth-limited parse and then read
 * only the fields they need, and DescriptorOf serves both index entries and the config. Each RE2
 * rule is built once, on first use, in a function-local static.
 */
#include "panel/services/container/oci.h"

#include <re2/re2.h>

#include <boost/json.hpp>

namespace container::oci {
namespace json = boost::json;
namespace {

// One path component, lower case, separators never leading or doubled
// except "__".
constexpr const char* kComponent = "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*";

// Matches either dot-separated labels, where a hyphen may appear only inside a label, or a
// bracketed address of hex digits, colons and dots; either form may have a numeric port, so
// "registry.local:5000" and "[::1]:5000" match but "-bad.local" does not.
const RE2& HostRule() {
  static const RE2 kRe(
      "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*"
      "(?::[0-9]+)?|\\[[0-9a-fA-F:.]+\\](?::[0-9]+)?");
  return kRe;
}
const RE2& PathRule() {
  // Joins components with single slashes: "library/nginx" matches, while "Library/nginx" and
  // "a//b" do not.
  static const RE2 kRe(std::string(kComponent) + "(?:/" + kComponent + ")*");
  return kRe;
}
const RE2& TagRule() {
  // Allows at most 128 characters in total, and the first may not be "." or "-".
  static const RE2 kRe("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
  return kRe;
}
const RE2& DigestRule() {
  static const RE2 kRe("sha256:[a-f0-9]{64}");
  return kRe;
}

// Returns null both for a missing value and for any non-object, so callers can pass the result of
// if_contains straight in.
const json::object* ObjectOf(const json::value* v) { return v && v->is_object() ? &v->as_object() : nullptr; }

// A missing or non-string value reads as empty, and the callers treat empty as absent.
std::string StringAt(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The digest is required and validated, while the media type may be empty; this is shared by index
// entries and the manifest's config.
base::Result<Descriptor> DescriptorOf(const json::value& v) {
  auto* o = ObjectOf(&v);
  if (!o) return base::Fail("descriptor is not an object");
  Descriptor d;
  d.media_type = StringAt(*o, "mediaType");
  d.digest = StringAt(*o, "digest");
  if (!ValidDigest(d.digest)) return base::Fail("descriptor has no usable sha256 digest");
  // Boost.JSON stores a non-negative integer as int64 whenever it fits, so a uint64 value only
  // appears above INT64_MAX. Setting -1 sends that case and any negative size to the same failure,
  // while a missing or non-integer size stays 0.
  if (auto* s = o->if_contains("size"); s && s->is_int64()) d.size = s->as_int64();
  if (auto* s = o->if_contains("size"); s && s->is_uint64()) d.size = -1;
  if (d.size < 0) return base::Fail("descriptor size out of range");
  // The platform fields stay empty when there is no platform object, as in a config descriptor.
  if (auto* p = ObjectOf(o->if_contains("platform"))) {
    d.os = StringAt(*p, "os");
    d.architecture = StringAt(*p, "architecture");
    d.variant = StringAt(*p, "variant");
  }
  return d;
}

base::Result<json::value> parse(std::string_view body) {
  boost::system::error_code ec;
  json::parse_options opt;
  // Input nested deeper than this makes the parse fail with an error instead of nesting further.
  opt.max_depth = 64;
  json::value v = json::parse(body, ec, {}, opt);
  if (ec) return base::Fail("invalid JSON: {}", ec.message());
  return v;
}

}  // namespace

bool ValidDigest(std::string_view digest) { return RE2::FullMatch(digest, DigestRule()); }

std::string Reference::String() const {
  std::string s = registry + "/" + repository;
  // The digest takes precedence, so text parsed from "app:1@sha256:..." prints without its tag.
  if (!digest.empty()) return s + "@" + digest;
  return s + ":" + tag;
}

base::Result<Reference> ParseReference(std::string_view text, std::string_view default_registry) {
  if (text.empty()) return base::Fail("repository name must have at least one component");
  Reference ref;
  std::string_view rest = text;
  // The digest is cut off first, so that the ":" inside "sha256:" is never taken for a tag
  // separator.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!ValidDigest(ref.digest)) return base::Fail("invalid digest format");
  }
  // A ":" after the last "/" starts the tag; one before it is a host's port.
  size_t slash = rest.rfind('/');
  size_t colon = rest.rfind(':');
  // In "localhost:5000/app" the colon comes before the last slash, so it is a port and there is no
  // tag; in "app:1.0" the tag is "1.0".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref.tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    if (!RE2::FullMatch(ref.tag, TagRule())) return base::Fail("invalid tag format");
  }
  std::string_view name = rest;
  size_t first = name.find('/');
  std::string_view head = first == std::string_view::npos ? std::string_view() : name.substr(0, first);
  // The first component counts as a host only if it looks like one. "library/nginx" keeps
  // "library" in the repository under default_registry, and a single component such as "nginx"
  // always gets default_registry.
  if (!head.empty() &&
      (head.find('.') != std::string_view::npos || head.find(':') != std::string_view::npos || head == "localhost")) {
    if (!RE2::FullMatch(head, HostRule())) return base::Fail("invalid registry host");
    ref.registry = std::string(head);
    name = name.substr(first + 1);
  } else {
    ref.registry = std::string(default_registry);
  }
  if (name.empty()) return base::Fail("repository name must have at least one component");
  if (!RE2::FullMatch(name, PathRule()))
    return base::Fail("invalid reference format: repository name must be lowercase");
  // The 255-character limit covers the registry, the joining slash and the path together.
  if (ref.registry.size() + 1 + name.size() > 255) return base::Fail("repository name must not be more than 255 characters");
  ref.repository = std::string(name);
  // With only a digest the tag stays empty, and String() and Identifier() both use the digest.
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = "latest";
  return ref;
}

base::Result<Document> ParseManifest(std::string_view body, std::string_view content_type) {
  auto v = parse(body);
  if (!v) return base::Fail(v.error());
  auto* o = ObjectOf(&*v);
  if (!o) return base::Fail("manifest is not an object");
  std::string media = StringAt(*o, "mediaType");
  // Parameters after ";" are dropped; when there is no ";", find returns npos and the whole value
  // is kept.
  if (media.empty()) media = std::string(content_type.substr(0, content_type.find(';')));
  Document doc;
  // A known media type decides first. Otherwise a "manifests" key means an index, and a "config"
  // key falls through as a manifest with is_index false; a document with neither fails.
  if (media == kOCIIndex || media == kDockerList) {
    doc.is_index = true;
  } else if (media == kOCIManifest || media == kDockerManifest) {
    doc.is_index = false;
  } else if (o->contains("manifests")) {
    doc.is_index = true;
  } else if (!o->contains("config")) {
    return base::Fail("unsupported manifest media type {}", media.empty() ? "(none)" : media);
  }
  if (doc.is_index) {
    auto* list = o->if_contains("manifests");
    if (!list || !list->is_array()) return base::Fail("index has no manifests");
    // One bad entry fails the whole index, and entries keep their document order.
    for (const auto& m : list->as_array()) {
      auto d = DescriptorOf(m);
      if (!d) return base::Fail(d.error().Wrap("index entry"));
      doc.manifests.push_back(std::move(*d));
    }
    return doc;
  }
  auto* config = o->if_contains("config");
  if (!config) return base::Fail("manifest has no config");
  auto d = DescriptorOf(*config);
  if (!d) return base::Fail(d.error().Wrap("config"));
  doc.config = std::move(*d);
  return doc;
}

// Returns the first match in index order and never compares variant. Entries without a platform
// object have empty os and architecture, so they match only empty arguments.
std::optional<Descriptor> ChoosePlatform(const Document& index, std::string_view os, std::string_view architecture) {
  for (const auto& m : index.manifests)
    if (m.os == os && m.architecture == architecture) return m;
  return std::nullopt;
}

base::Result<std::vector<std::string>> ParseConfigVolumes(std::string_view body) {
  auto v = parse(body);
  if (!v) return base::Fail(v.error());
  auto* o = ObjectOf(&*v);
  if (!o) return base::Fail("config is not an object");
  std::vector<std::string> out;
  auto* config = o->if_contains("config");
  // A missing or null config, like a missing or null Volumes, gives an empty list rather than an
  // error.
  if (!config || config->is_null()) return out;
  if (!config->is_object()) return base::Fail("config.config is not an object");
  auto* volumes = config->as_object().if_contains("Volumes");
  if (!volumes || volumes->is_null()) return out;
  if (!volumes->is_object()) return base::Fail("config.Volumes is not an object");
  // Only the keys are kept; the values are never examined.
  for (const auto& kv : volumes->as_object()) out.emplace_back(kv.key());
  return out;
}

}  // namespace container::oci
