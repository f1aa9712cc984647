// tavrinx-updater: one update pass of the panel host, run by its systemd timer.
#include <string>
#include <vector>

#include "updater/update.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return updater::Main(args, updater::Settings{});
}
