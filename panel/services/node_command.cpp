#include "panel/services/node_command.h"

#include "pkg/base/strings.h"

namespace services {

base::Result<std::string> NodeCommandOutput(sshpool::Pool& pool, const std::string& hostname, const std::string& command) {
  std::string trimmed = base::Trim(command);
  if (trimmed.empty()) return base::Fail("cmd is empty");
  auto response = pool.Execute(hostname, trimmed);
  if (!response) return base::Fail(response.error().Wrap(fmt::format("SSH error for {}", hostname)));
  std::string text = base::Join(response->StdOut, "\n");
  if (!response->StdErr.empty()) {
    if (!text.empty()) text += "\n";
    text += base::Join(response->StdErr, "\n");
  }
  return text;
}

base::Result<std::string> NodeCommandOutput(const std::string& hostname, const std::string& command) {
  return NodeCommandOutput(sshpool::GetPool(), hostname, command);
}

}  // namespace services
