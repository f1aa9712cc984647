// A release between the manifest and the installation: the archive's digest,
// its safe extraction, the file-by-file check against the manifest, and the
// hand-over to a newer updater carried by the release.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "updater/manifest.h"
#include "updater/settings.h"

namespace updater {

// "sha256 mismatch: got %s, want %s" unless the file's digest is exactly expected.
base::Status VerifyChecksum(const std::string& path, const std::string& expected);

// Unpacks a gzip-compressed tar archive into dest. Nothing is ever written
// outside dest: names that leave it are skipped, no link is followed while
// writing, and links whose target leaves dest (or points nowhere) are
// removed once the archive is unpacked. Hard links, devices and pipes are
// passed over. Each refusal writes one extract_skip step.
base::Status ExtractTar(const std::string& archive, const std::string& dest);

// Every listed file present with its size and digest; unlisted files only
// logged (verify_extra_file).
base::Status VerifyExtractedFiles(const std::string& dir, const std::vector<FileEntry>& expected);

base::Result<bool> FilesDiffer(const std::string& a, const std::string& b);

// When the release's usr/bin/tavrinx-updater differs from the running
// program: runs the system commands, stages the new program and replaces
// the running one with it in resume mode. False: unchanged, the pass installs
// in this process. True only from a Settings::exec stand-in that returned.
base::Result<bool> SelfReplaceIfChanged(const Settings& s, const std::string& dir,
                                        const std::vector<std::string>& commands);

}  // namespace updater
