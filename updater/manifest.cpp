/*
 * Reads the release manifest and the host's update settings. DecodeManifest parses the JSON into a
 * Manifest, using a Decoder that records the first type mismatch with its path, such as
 * "artifacts.<arch>.sha256: want string". ValidateManifest then checks the format number, the
 * release version, the channel, and the minimum versions against this updater and the installed
 * panel. The config readers take update_url and update_channel from the key=value config file, and
 * BuildManifestURL joins the configured base and the channel.
 */
#include "updater/manifest.h"

#include <boost/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "updater/log.h"
#include "updater/semver.h"

namespace updater {
namespace json = boost::json;
namespace {

// err holds only the first failure; Fail returns false so the readers can be chained with &&.
struct Decoder {
  std::string err;

  bool Fail(std::string_view where, std::string_view want) {
    if (err.empty()) err = fmt::format("{}: want {}", where, want);
    return false;
  }

  // Each reader leaves `out` untouched for a missing key or a null.
  bool Text(const json::object& o, std::string_view key, std::string& out, std::string_view where) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return Fail(fmt::format("{}{}", where, key), "string");
    out = std::string(v->get_string());
    return true;
  }

  bool Int(const json::object& o, std::string_view key, int64_t& out, std::string_view where) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return true;
    if (v->is_int64()) {
      out = v->get_int64();
      return true;
    }
    // Unsigned values are accepted only when they fit in int64_t. A larger value, or any JSON
    // number with a fraction or exponent, fails as "integer".
    if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
      out = int64_t(v->get_uint64());
      return true;
    }
    return Fail(fmt::format("{}{}", where, key), "integer");
  }

  const json::object* Object(const json::value& v, std::string_view where) {
    if (!v.is_object()) {
      Fail(where, "object");
      return nullptr;
    }
    return &v.get_object();
  }

  const json::array* Array(const json::value& v, std::string_view where) {
    if (!v.is_array()) {
      Fail(where, "array");
      return nullptr;
    }
    return &v.get_array();
  }
};

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  // A syntax error is returned as the parser's own message, without a path.
  if (ec) return base::Fail("{}", ec.message());
  Decoder d;
  Manifest m;
  const json::object* o = d.Object(doc, "manifest");
  if (!o) return base::Fail("{}", d.err);
  // The chain stops at the first reader that fails. Absent or null keys keep the Manifest's
  // defaults.
  bool ok = d.Int(*o, "manifest_version", m.manifest_version, "") && d.Text(*o, "version", m.version, "") &&
            d.Text(*o, "channel", m.channel, "") && d.Text(*o, "build_datetime", m.build_datetime, "") &&
            d.Text(*o, "git_commit", m.git_commit, "") && d.Text(*o, "git_datetime", m.git_datetime, "") &&
            d.Text(*o, "min_updater_version", m.min_updater_version, "") &&
            d.Text(*o, "min_moxel_version", m.min_moxel_version, "");
  if (!ok) return base::Fail("{}", d.err);

  if (auto* v = o->if_contains("artifacts"); v && !v->is_null()) {
    auto* arts = d.Object(*v, "artifacts");
    if (!arts) return base::Fail("{}", d.err);
    for (const auto& [arch, av] : *arts) {
      std::string where = fmt::format("artifacts.{}", std::string_view(arch));
      Artifact a;
      // A null entry still records its arch key with an empty Artifact.
      if (!av.is_null()) {
        auto* ao = d.Object(av, where);
        if (!ao || !d.Text(*ao, "tarball_url", a.tarball_url, where + ".") || !d.Text(*ao, "sha256", a.sha256, where + "."))
          return base::Fail("{}", d.err);
      }
      m.artifacts[std::string(arch)] = std::move(a);
    }
  }
  if (auto* v = o->if_contains("system_update"); v && !v->is_null()) {
    auto* ids = d.Object(*v, "system_update");
    if (!ids) return base::Fail("{}", d.err);
    for (const auto& [id, lv] : *ids) {
      std::string where = fmt::format("system_update.{}", std::string_view(id));
      std::vector<std::string> cmds;
      if (!lv.is_null()) {
        auto* list = d.Array(lv, where);
        if (!list) return base::Fail("{}", d.err);
        for (const auto& c : *list) {
          // A non-string item is reported directly here, because no Decoder reader covers array
          // items.
          if (!c.is_string()) return base::Fail("{}[]: want string", where);
          cmds.emplace_back(c.get_string());
        }
      }
      m.system_update[std::string(id)] = std::move(cmds);
    }
  }
  if (auto* v = o->if_contains("files"); v && !v->is_null()) {
    auto* archs = d.Object(*v, "files");
    if (!archs) return base::Fail("{}", d.err);
    for (const auto& [arch, lv] : *archs) {
      std::string where = fmt::format("files.{}", std::string_view(arch));
      std::vector<FileEntry> entries;
      if (!lv.is_null()) {
        auto* list = d.Array(lv, where);
        if (!list) return base::Fail("{}", d.err);
        for (const auto& ev : *list) {
          FileEntry e;
          if (!ev.is_null()) {
            auto* eo = d.Object(ev, where + "[]");
            if (!eo || !d.Text(*eo, "path", e.path, where + "[].") || !d.Text(*eo, "sha256", e.sha256, where + "[].") ||
                !d.Int(*eo, "size", e.size, where + "[]."))
              return base::Fail("{}", d.err);
          }
          // A null entry becomes a default FileEntry but still takes its place in the list.
          entries.push_back(std::move(e));
        }
      }
      m.files[std::string(arch)] = std::move(entries);
    }
  }
  return m;
}

bool IsChannel(std::string_view c) { return c == "stable" || c == "beta" || c == "alpha"; }

// own is this updater's version and installed is the panel's. manifest_version is checked first,
// so a manifest in another format gets the bootstrap advice before any other check.
base::Status ValidateManifest(const Manifest& m, std::string_view own, std::string_view installed) {
  if (m.manifest_version != kManifestVersion)
    return base::Fail(
        "manifest_version {} not supported (this updater understands {}). To upgrade past 0.1.0, run the install "
        "script manually once.",
        m.manifest_version, kManifestVersion);
  if (m.version.empty()) return base::Fail("manifest missing version");
  if (auto v = ParseSemver(m.version); !v)
    return base::Fail(v.error().Wrap(fmt::format("manifest version {} is not valid SemVer", Quote(m.version))));
  if (!m.min_updater_version.empty()) {
    auto c = SemverCompare(own, m.min_updater_version);
    // A version that cannot be compared, on either side, fails validation rather than skipping the
    // check.
    if (!c) return base::Fail(c.error().Wrap("min_updater_version compare"));
    if (*c < 0)
      return base::Fail("this updater is {}, manifest requires >= {}. Run install.sh manually to bootstrap.",
                        Cut(own, 12), m.min_updater_version);
  }
  if (!m.min_moxel_version.empty()) {
    auto c = SemverCompare(installed, m.min_moxel_version);
    if (!c) return base::Fail(c.error().Wrap("min_moxel_version compare"));
    if (*c < 0)
      return base::Fail("running moxel {} is older than required {}. Run install.sh manually to bootstrap the new moxel.",
                        Cut(installed, 12), m.min_moxel_version);
  }
  // An empty channel is allowed; only a non-empty unknown one fails.
  if (!m.channel.empty() && !IsChannel(m.channel))
    return base::Fail("manifest channel {} is not one of stable/beta/alpha", Quote(m.channel));
  return base::Ok();
}

namespace {

// The value of the first line whose trimmed text begins with key and holds
// "=", among those that `accept` takes.
template <class Accept>
std::optional<std::string> ScanConfig(const std::string& path, std::string_view key, Accept accept) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  for (const auto& raw : base::Split(*text, "\n")) {
    // Lines are trimmed first, so indented keys count. The value is everything after the first
    // '=', trimmed. An unreadable file yields nullopt.
    std::string_view line = base::TrimView(raw);
    auto eq = line.find('=');
    if (!line.starts_with(key) || eq == std::string_view::npos) continue;
    std::string value = base::Trim(line.substr(eq + 1));
    if (accept(value)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string ReadUpdateURL(const std::string& config_path) {
  // The first matching line wins even when its value is empty, which reads the same as no key at
  // all.
  return ScanConfig(config_path, "update_url", [](const std::string&) { return true; }).value_or("");
}

std::string ReadUpdateChannel(const std::string& config_path) {
  // Lines with an unknown channel are skipped so a later valid line can be taken; with none, the
  // result is "stable".
  return ScanConfig(config_path, "update_channel", [](const std::string& v) { return IsChannel(v); })
      .value_or("stable");
}

std::string BuildManifestURL(std::string_view base, std::string_view channel) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // A base of "x/updates//" with channel beta gives "x/updates/beta/manifest.json". A base ending
  // in ".json" is used as is, and the channel is ignored.
  if (base.ends_with(".json")) return std::string(base);
  return fmt::format("{}/{}/manifest.json", base, channel);
}

std::string ReadCurrentMoxelVersion(const std::string& version_path) {
  auto text = base::ReadFile(version_path);
  // A missing or unreadable version file gives an empty version.
  return text ? base::Trim(*text) : std::string();
}

}  // namespace updater
