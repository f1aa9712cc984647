// Fixtures shared by the updater's tests: release archives built entry by
// entry (hostile ones included), a local HTTPS release server with its own
// CA, a stand-in systemctl, and a log capture. Temporary folders are the
// tree's own (tests/support).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"
#include "updater/fsutil.h"
#include "updater/log.h"
#include "updater/settings.h"

namespace updater::testing {

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  ASSERT_TRUE(base::MakeDirs(DirName(path), 0755));
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

inline std::string Sha256Hex(std::string_view data) { return base::HexEncode(crypto::Sha256(data)); }

inline mode_t Perm(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// type: 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'p' pipe.
struct TarEntry {
  std::string name{};
  char type = 'f';
  std::string content{};
  std::string link{};
  mode_t mode = 0644;
};

inline void MakeTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.mode);
    switch (t.type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.link.c_str());
        break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, la_int64_t(t.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (t.type == 'f' && !t.content.empty()) archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Lines the updater logged while it lives.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    SetLogSink([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::string All() {
    std::lock_guard lock(mu);
    return base::Join(lines, "\n");
  }
  bool Has(std::string_view needle) { return All().find(needle) != std::string::npos; }
};

// A release server on 127.0.0.1 that serves `dir` over HTTPS, with a CA made
// for this test; ca is the file to trust.
class ReleaseServer {
 public:
  explicit ReleaseServer(const std::string& dir) {
    certs_ = tmp_.Path() + "/certs";
    std::string script = support::SourcePath("updater/testdata/");
    EXPECT_EQ(std::system(("sh " + base::ShellQuote(script + "make_certs.sh") + " " + base::ShellQuote(certs_)).c_str()), 0);
    ca = certs_ + "/ca.pem";
    other_ca = certs_ + "/other.pem";
    std::string port_file = tmp_.Path() + "/port";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", (script + "https_server.py").c_str(), dir.c_str(), (certs_ + "/server.pem").c_str(),
             (certs_ + "/server.key").c_str(), port_file.c_str(), nullptr);
      _exit(127);
    }
    // Generous: a loaded CI machine starts Python slowly. A server that died
    // leaves the port empty, which the tests check first.
    for (int i = 0; i < 1200 && !Exists(port_file); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    port = base::ReadFile(port_file).value_or("");
  }
  ~ReleaseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url(std::string_view path) const { return "https://127.0.0.1:" + port + "/" + std::string(path); }

  std::string ca, other_ca, port;

 private:
  support::TempDir tmp_;
  std::string certs_;
  pid_t pid_ = -1;
};

// A systemctl that logs each call as one line to <dir>/systemctl.log and
// keeps unit states as files under <dir>/active; <dir>/caller.pid holds the
// process id of its last caller. Starting the panel unit
// records the digest of the panel program it would run. A unit listed in
// <dir>/fail-<verb> fails that verb.
inline std::string WriteStandInSystemctl(const std::string& dir, const std::string& root) {
  std::string path = dir + "/systemctl";
  WriteFile(path,
            "#!/bin/sh\n"
            "d=" + base::ShellQuote(dir) + "\n"
            "root=" + base::ShellQuote(root) + "\n"
            "mkdir -p \"$d/active\"\n"
            "verb=\"$1\"; unit=\"$2\"; [ \"$verb\" = is-active ] && unit=\"$3\"\n"
            "line=\"$*\"\n"
            "case \"$verb\" in start|restart) [ \"$unit\" = tavrinx.service ] && "
            "line=\"$line $(sha256sum \"$root/usr/bin/moxel\" | cut -c1-64)\";; esac\n"
            "echo \"$line\" >> \"$d/systemctl.log\"\n"
            "echo \"$PPID\" > \"$d/caller.pid\"\n"
            "if [ -f \"$d/fail-$verb\" ] && grep -qx \"$unit\" \"$d/fail-$verb\"; then echo \"$verb failed\" >&2; exit 1; fi\n"
            "case \"$verb\" in\n"
            "  is-active) [ -f \"$d/active/$unit\" ];;\n"
            "  start|restart) touch \"$d/active/$unit\";;\n"
            "  stop) rm -f \"$d/active/$unit\";;\n"
            "esac\n",
            0755);
  return path;
}

// Settings with every host path below root and short limits.
inline Settings SettingsForRoot(const std::string& root) {
  Settings s;
  s.root = root;
  s.config_path = root + "/etc/tavrinx/config.ini";
  s.version_path = root + "/usr/lib/tavrinx/version/version.txt";
  s.os_release_path = root + "/etc/os-release";
  s.snapshot_root = root + "/var/lib/tavrinx/rollback";
  s.tmp_dir = root + "/tmp";
  (void)base::MakeDirs(s.tmp_dir, 0755);
  s.manifest_limit = std::chrono::seconds(10);
  s.download_limit = std::chrono::seconds(10);
  s.smoke_limit = std::chrono::seconds(10);
  s.command_limit = std::chrono::seconds(10);
  return s;
}

}  // namespace updater::testing
