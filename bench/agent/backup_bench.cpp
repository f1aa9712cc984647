// Drives the agent's backup engine over one image file, as a run of
// `vm backup create` streams a full snapshot and `vm backup restore` writes
// it back, without LVM: the image stands for the snapshot's device.
//
//   agent_backup_bench backup <s3.conf> <image> <key>
//   agent_backup_bench restore <s3.conf> <key> <target file of the image's size>
//
// Prints one line "seconds=<s> bytes=<source bytes> stored=<compressed bytes>".
// The engine's rate limits are lifted: this measures what it can do, not
// the pace it keeps on a node.
#include <fmt/core.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "pkg/backup/restore.h"
#include "pkg/backup/s3.h"
#include "pkg/backup/thin.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: agent_backup_bench backup|restore <s3.conf> <image|key> <key|target>");
  std::string mode = argv[1];
  backup::ClientOptions opts;
  opts.upload.source_rate = opts.upload.storage_rate = int64_t(1) << 50;
  opts.print = [](std::string_view) {};
  auto client = backup::Client::NewClient(argv[2], opts);
  if (!client) return Fail(client.error().message());
  auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

  if (mode == "backup") {
    std::filesystem::path image = std::filesystem::absolute(argv[3]);
    uint64_t size = std::filesystem::file_size(image);
    backup::SnapshotManager m;
    m.VG = image.parent_path().filename();
    m.dev_root = image.parent_path().parent_path();
    m.LV = image.filename();
    m.S3 = client->get();
    m.print = [](std::string_view) {};
    m.interactive = [] { return false; };
    m.run = [&](const std::vector<std::string>&, bool) {
      return backup::ProgramOutput{base::Ok(), fmt::format(R"({{"report":[{{"lv":[{{"lv_size":"{}"}}]}}]}})", size)};
    };
    auto s = m.ProcessFullBackup(m.LV, argv[4]);
    if (!s.Err) return Fail(s.Err.error().message());
    std::printf("seconds=%.3f bytes=%llu stored=%lld\n", seconds(), (unsigned long long)size, (long long)s.Size);
    return 0;
  }
  if (mode == "restore") {
    backup::RestoreManager m;
    m.Key = argv[3];
    m.Target = argv[4];
    m.S3 = client->get();
    m.print = [](std::string_view) {};
    uint64_t size = std::filesystem::file_size(m.Target);
    m.run = [&](const std::vector<std::string>&, bool) {
      return backup::ProgramOutput{base::Ok(), std::to_string(size)};
    };
    if (auto st = m.RestoreFull(); !st) return Fail(st.error().message());
    std::printf("seconds=%.3f bytes=%llu stored=0\n", seconds(), (unsigned long long)size);
    return 0;
  }
  return Fail("unknown mode " + mode);
}
