// The two roads to a node's container manager: its HTTPS proxy (through the
// node's pooled SSH link), tried first for the two listings when the
// configuration enables it, and its command line run as one-off commands
// over the same link, for everything else and as the listings' fallback.
//
// Settings are read from the loaded configuration on every call, so a reload
// takes effect at once. Every function is safe from any thread; nothing is
// kept between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/node_command.h"
#include "pkg/base/error.h"

namespace incusapi {
class Client;
}

namespace container {

// A proxy client for the node (the fleet's own ClientForNode by default).
using ProxyClientFn = std::function<base::Result<std::shared_ptr<incusapi::Client>>(const std::string& host)>;
extern ProxyClientFn ProxyClientForNode;

inline constexpr const char* kDefaultIncusPath = "/usr/bin/incus";

// One selectable image as the API writes it.
struct ImageSource {
  std::string remote;
  std::string alias;
  std::string description;  // always empty
  bool is_docker = false;
  std::string full_spec;
};

struct LocalImage {
  std::vector<std::string> aliases;
};

std::string IncusBinPath();
bool IncusdEnabled();

// What the container manager's complaint on a node says, read once where
// the command ran so that callers decide by identity, never by its words.
inline const base::Sentinel ErrAlreadyOnNode{"the node holds it already", base::Kind::kAlreadyExists};
inline const base::Sentinel ErrNotOnNode{"the node does not hold it", base::Kind::kNotFound};
inline const base::Sentinel ErrInUseOnNode{"the node holds it in use", base::Kind::kConflict};

// A single command's outcome: a non-zero exit is "SSH error: <status>";
// anything on standard error of a command that exited 0 is a failure whose
// text is that output, carrying ErrAlreadyOnNode, ErrNotOnNode or
// ErrInUseOnNode when the output says so.
base::Status RunSSH(const std::string& host, const std::string& command);

base::Result<std::vector<std::string>> RunIncusRemoteList(const std::string& host);
base::Result<std::vector<LocalImage>> RunIncusImageList(const std::string& host);
// Succeeds unless the command fails or its standard error begins "Error:".
base::Status RunIncusImageInfo(const std::string& host, const std::string& spec);

base::Result<std::vector<ImageSource>> ListAvailableImages(const std::string& host);
base::Result<std::vector<ImageSource>> ListAvailableImagesViaIncusd(const std::string& host);
base::Result<std::vector<ImageSource>> ListAvailableImagesViaCLI(const std::string& host);

base::Result<std::vector<std::string>> GetStoragePools(const std::string& host);
base::Result<std::vector<std::string>> GetStoragePoolsViaIncusd(const std::string& host);
base::Result<std::vector<std::string>> GetStoragePoolsViaCLI(const std::string& host);

// Lines joined by "\n".
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace container
