// Test fixtures of the template scripts: a local template mirror (Python's
// http.server on loopback, started and ended by the test) and stand-ins for
// the LVM tools a node has and this machine lacks.
//
// Stand-in volumes: a volume group G exists when the folder $STANDIN_STATE/dev/G
// does; lvcreate makes the file $STANDIN_STATE/dev/G/<name> (the "device") and
// records its size in <device>.size, which the blockdev stand-in reports (a
// plain file has no device size). $STANDIN_STATE/lv-size, when present,
// replaces the size lvcreate records. Every call is logged to
// $STANDIN_STATE/lvm.calls.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "tests/support/support.h"

namespace tasks::testing {

inline const std::map<std::string, std::string>& LvmStandIns() {
  static const std::map<std::string, std::string> kStandIns = {
      {"lvcreate", R"(echo "lvcreate $*" >> "$STANDIN_STATE/lvm.calls"
while [ $# -gt 0 ]; do
  case "$1" in
    -n) name=$2; shift 2 ;;
    -V) size=$2; shift 2 ;;
    --thinpool) pool=$2; shift 2 ;;
    *) shift ;;
  esac
done
vg=${pool%%/*}
if [ "$pool" != "$vg/thin_$vg" ] || [ ! -d "$STANDIN_STATE/dev/$vg" ]; then
  echo "  Volume group \"$vg\" not found" >&2; exit 5
fi
dev="$STANDIN_STATE/dev/$vg/$name"
: > "$dev"
if [ -f "$STANDIN_STATE/lv-size" ]; then cat "$STANDIN_STATE/lv-size" > "$dev.size"; else echo $(( ${size%M} * 1024 * 1024 )) > "$dev.size"; fi
)"},
      {"lvremove", R"(echo "lvremove $*" >> "$STANDIN_STATE/lvm.calls"
[ "$1" = -f ] && shift
dev="$STANDIN_STATE/dev/$1"
[ -e "$dev" ] || { echo "  Failed to find logical volume \"$1\"" >&2; exit 5; }
rm -f "$dev" "$dev.size"
)"},
      {"blockdev", R"([ "$1" = --getsize64 ] || exit 1
[ -f "$2.size" ] || { echo "blockdev: cannot open $2: No such file or directory" >&2; exit 1; }
cat "$2.size"
)"},
  };
  return kStandIns;
}

// Serves a folder on 127.0.0.1; GET (not HEAD) of anything under /broken/
// answers 500, so a download can fail after the header request passed.
class Mirror {
 public:
  explicit Mirror(std::string root) : root_(std::move(root)) {}
  ~Mirror() { Stop(); }

  base::Status Start() {
    std::string port_file = root_ + "/.port";
    std::filesystem::remove(port_file);
    static constexpr const char* kServer = R"(
import http.server, os, sys
root, port_file = sys.argv[1], sys.argv[2]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def do_GET(self):
        if self.path.startswith('/broken/'):
            self.send_error(500)
            return
        super().do_GET()
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(srv.server_address[1]))
os.rename(port_file + '.tmp', port_file)
srv.serve_forever()
)";
    pid_ = fork();
    if (pid_ < 0) return base::Fail("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl("/usr/bin/python3", "python3", "-c", kServer, root_.c_str(), port_file.c_str(), (char*)nullptr);
      _exit(127);
    }
    std::string port;
    if (!support::WaitUntil([&] { return !(port = base::ReadFile(port_file).value_or("")).empty(); }))
      return base::Fail("mirror did not start");
    port_ = std::atoi(port.c_str());
    return {};
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A raw image of mib MiB whose bytes are never all zero (no file system).
inline std::string PatternImage(int mib) {
  std::string s;
  s.reserve(static_cast<size_t>(mib) << 20);
  while (s.size() < (static_cast<size_t>(mib) << 20)) s += "template image block\n";
  s.resize(static_cast<size_t>(mib) << 20);
  return s;
}

// Writes data lzop-compressed to path.
inline base::Status WriteLzo(const std::string& path, const std::string& data) {
  std::string raw = path + ".raw";
  if (auto s = base::WriteFileAtomic(raw, data, 0644); !s) return s;
  std::string cmd = "lzop -q -c '" + raw + "' > '" + path + "'";
  int rc = std::system(cmd.c_str());
  std::filesystem::remove(raw);
  if (rc != 0) return base::Fail("lzop failed");
  return {};
}

}  // namespace tasks::testing
