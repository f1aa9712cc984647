/*
 * Gathers per-VM and per-container counters and sends them to the panel. Stats blocks SIGINT,
 * starts a signal thread and the fast-poll thread, then loops once per cycle. In each cycle,
 * CollectCycle reads the ps listing, each VM's io file, the kernel device table, each VM's balloon
 * over QMP and the Incus instance list into one StatsRecord. The encoded frame goes through the
 * shared StatsChannel; when that write fails it is saved to a timestamped spool file, and spooled
 * files are replayed whenever the channel is up after a cycle's write. The fast-poll thread runs
 * CollectFast for the names the panel requested and writes through the same channel.
 */
#include "agent/stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "agent/output.h"
#include "agent/sock.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/net/client.h"

extern char** environ;

namespace vm {
namespace {

// Marks a balloon field the guest did not report; a total, available, free or caches value equal
// to it is treated as absent.
constexpr uint64_t kNotReported = UINT64_MAX;
// Each output line holds the pid, the cumulative CPU time and the full command line. The bracketed
// space keeps grep's own command line, which contains "[ ]-name ", from matching its pattern, so
// only processes started with " -name " are listed.
constexpr std::string_view kListing = "ps -eo pid,cputime,args | grep '[ ]-name '";

using std::chrono::system_clock;

// Signed nanoseconds since the epoch, the form that TimeNanos carries.
int64_t UnixNanos(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The whole standard output of `sh -c command`, whatever its exit status.
std::string Listing() {
  // Stays empty when popen fails; the cycle then finds no VMs and collects no per-VM disk or
  // balloon figures.
  std::string out;
  FILE* p = ::popen(std::string(kListing).c_str(), "r");
  if (!p) return out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Reads each listed VM's /proc/<pid>/io and stores its four counters under the VM name. A process
// that ended after the listing has no io file and is skipped; it is warned about only when `warn`
// is set, which the full cycle does and fast polls do not.
void CollectDisk(const StatsOptions& o, const std::map<std::string, std::string>& pids, StatsRecord& d, bool warn) {
  for (const auto& [name, pid] : pids) {
    auto text = base::ReadFile(o.proc_dir + "/" + pid + "/io");
    if (!text) {
      if (warn) base::Logf("[WARN] Failed to read Disk I/O for VM {}", name);
      continue;
    }
    IOCounters c = ParseIO(*text);
    d.DiskRb[name] = c.rchar;
    d.DiskWb[name] = c.wchar;
    d.DiskRi[name] = c.syscr;
    d.DiskWi[name] = c.syscw;
  }
}

// One balloon path; nullopt when the path gave no answer. `give_up` is set
// when no further path is worth trying.
std::optional<GuestStats> AskBalloon(const std::string& name, const std::string& sock, const std::string& path,
                                     std::chrono::milliseconds limit, bool& give_up) {
  // One deadline covers the dial, the write and every read, so the whole exchange is bounded by
  // about `limit`; left() clamps at zero once the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  // A failure to connect or write means the socket itself is unusable, so give_up stops the caller
  // from trying the second path on the same socket.
  auto fd = DialUnix(sock, limit);
  if (!fd) {
    base::Logf("[WARN] Failed to connect to QMP socket {}: {}", sock, fd.error().message());
    give_up = true;
    return std::nullopt;
  }
  // Closes the socket on every return path, including the returns inside the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  boost::json::object args{{"path", path}, {"property", "guest-stats"}};
  // Both commands go out in one write, each on its own line, with capability negotiation before
  // qom-get; the replies come back as newline-terminated JSON lines.
  std::string req = "\n" + boost::json::serialize(boost::json::object{{"execute", "qmp_capabilities"}}) + "\n" +
                    boost::json::serialize(boost::json::object{{"execute", "qom-get"}, {"arguments", args}}) + "\n";
  if (!WriteWithin(*fd, req, left())) {
    base::Logf("[WARN] Failed to write to {} - {}", sock, errno ? std::strerror(errno) : "i/o timeout");
    give_up = true;
    return std::nullopt;
  }
  std::string buf;
  for (;;) {
    size_t nl;
    // Reads until a full line is buffered. The attempt ends with no answer on 4096 bytes without a
    // line feed, a poll timeout or error, end of stream, or a read error; EAGAIN and EINTR retry
    // instead.
    while ((nl = buf.find('\n')) == std::string::npos) {
      if (buf.size() >= 4096 || WaitFor(*fd, POLLIN, left()) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(*fd, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return std::nullopt;
      }
      buf.append(chunk, size_t(n));
    }
    std::string line = buf.substr(0, nl + 1);
    buf.erase(0, nl + 1);
    // Skips lines that are too short, lines that do not start with a JSON key, and lines of
    // exactly 16 bytes. Of the rest, a first key starting with 'e' ends the attempt, and one
    // starting with 'r' is taken as the qom-get reply.
    if (line.size() == 16 || line.size() < 3 || line[0] != '{' || line[1] != '"') continue;
    if (line[2] == 'e') return std::nullopt;
    if (line[2] != 'r') continue;
    auto g = ParseGuestStats(line);
    // A reply that does not parse is logged, and the next line is read within the same deadline.
    if (!g) {
      base::Logf("[WARN] Failed to unmarshal QMP output for VM {}: {}", name, g.error().message());
      continue;
    }
    return *g;
  }
}

// Spawns argv with output discarded; its error text, empty on success.
std::string RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  // The pointers borrow the caller's strings, which outlive the spawn; posix_spawnp looks argv[0]
  // up on PATH and passes the caller's environment through.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output and error go to /dev/null, so the command's output never reaches
  // the agent's log.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc));
  int st = 0;
  // Retries waitpid only when a signal interrupted it.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A zero exit gives an empty string, which the caller reads as success; a nonzero exit gives
  // "exit status N".
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
  return WIFEXITED(st) ? fmt::format("exit status {}", WEXITSTATUS(st)) : "signal: killed";
}

// Sends every spooled frame after a cycle's own frame went out.
void ReplaySpool(StatsChannel& ch, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) Err(base::Errorf("open {}: {}", dir, std::strerror(errno)));
  std::vector<std::string> names;
  // Only names ending in .stat are kept. All names are collected and the directory closed before
  // any file is touched, so unlinking during the replay does not disturb readdir.
  while (dirent* e = ::readdir(d))
    if (std::string_view n = e->d_name; n.ends_with(".stat")) names.emplace_back(n);
  ::closedir(d);
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    auto data = base::ReadFile(path);
    std::string why;
    // A file that cannot be read, is empty, or whose first byte is not 0x8d is logged and deleted
    // rather than sent, so it cannot hold up later replays.
    if (!data)
      why = fmt::format("[WARN] Failed to read {}", n);
    else if (data->empty())
      why = fmt::format("[WARN] {} is empty", n);
    else if (uint8_t((*data)[0]) != 0x8d)
      why = fmt::format("[WARN] {} invalid", n);
    if (!why.empty()) {
      base::LogLine(why);
      ::unlink(path.c_str());
      continue;
    }
    // The first failed write marks the channel down and ends the replay; the file stays in the
    // spool for the next cycle that finds the channel up.
    if (auto s = ch.WriteFrame(*data); !s) {
      base::Logf("write: {}", s.error().message());
      ch.Disconnected();
      return;
    }
    base::Logf("Stat file {} synced", n);
    // A file is removed only after its frame was written; a failure in between leaves it to be
    // sent again.
    if (::unlink(path.c_str()) != 0) Err(base::Errorf("remove {}: {}", n, std::strerror(errno)));
  }
}

// The file name has one-second resolution, so a second frame sampled in the same second replaces
// the first through O_TRUNC. Partial writes are continued and EINTR is retried.
void SaveToSpool(const std::string& dir, system_clock::time_point sample, const std::string& frame) {
  const std::string path = dir + "/" + SpoolName(sample);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Err(base::Errorf("open {}: {}", path, std::strerror(errno)));
  base::Logf("Saving stats to {}", path);
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Err(base::Errorf("write {}: {}", path, std::strerror(errno)));
    off += size_t(n);
  }
  if (::close(fd) != 0) Err(base::Errorf("close {}: {}", path, std::strerror(errno)));
}

// Wakes every fast_tick until the stop token fires, and sends a CollectFast frame for the
// requested names.
void RunFastPoll(const StatsOptions& o, StatsChannel& ch, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + o.fast_tick;
  for (;;) {
    {
      std::unique_lock l(mu);
      // The predicate never holds, so this sleeps until `next` or until a stop is requested; the
      // stop check after the wait is what ends the thread.
      if (cv.wait_until(l, stop, next, [] { return false; }); stop.stop_requested()) return;
    }
    next += o.fast_tick;
    // Keeps a fixed cadence without queueing missed ticks. With fast_tick 5 s and a tick at T,
    // next becomes T+5; a wake at T+12 then sets next to T+17 instead of firing at once.
    if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + o.fast_tick;
    auto reqs = ch.GetFastPollVMs();
    // Nothing is collected while no VM is requested, the channel is down, or it has never held a
    // connection. Only the request names matter from here on; the intervals are not used.
    if (reqs.empty() || !ch.Up() || !ch.HasHandle()) continue;
    auto d = CollectFast(o, reqs, system_clock::now());
    if (!d) continue;
    // Write errors are only logged, because reconnecting and spooling belong to the main loop;
    // fast frames are never spooled.
    if (auto s = ch.WriteFrame(agentwire::EncodeStatsRecord(*d)); !s)
      base::Logf("[WARN] Fast poll write error: {}", s.error().message());
  }
}

}  // namespace

// Splits on line feeds, so a final line without one is ignored. A name listed twice keeps the CPU
// time and pid of its later line.
std::map<std::string, std::string> ParseProcessListing(std::string_view listing, StatsRecord& d,
                                                       const std::map<std::string, int64_t>* only) {
  std::map<std::string, std::string> pids;
  const RE2& re = Process().process_table;
  size_t start = 0, nl;
  while ((nl = listing.find('\n', start)) != std::string_view::npos) {
    std::string_view line = listing.substr(start, nl + 1 - start);
    start = nl + 1;
    std::string pid, days, h, m, s, name;
    if (!RE2::PartialMatch(line, re, &pid, &days, &h, &m, &s, &name)) continue;
    if (only && !only->contains(name)) continue;
    if (!days.empty()) days.pop_back();
    // The days capture keeps its trailing dash until popped; "2-03:04:05" gives 2*86400 + 3*3600 +
    // 4*60 + 5 = 183845 seconds.
    d.CPU[name] = ToInt64(days) * 86400 + ToInt64(h) * 3600 + ToInt64(m) * 60 + ToInt64(s);
    pids[name] = pid;
  }
  return pids;
}

// Each line has the form "key: value". The key is the first five characters and the value starts
// at offset 7, so "rchar: 4096" sets rchar to 4096. Other keys are ignored, and a counter missing
// from the text stays 0.
IOCounters ParseIO(std::string_view text) {
  IOCounters c;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() < 5) continue;
    std::string_view key = line.substr(0, 5), value = line.size() > 7 ? line.substr(7) : std::string_view();
    if (key == "rchar")
      c.rchar = ToInt64(value);
    else if (key == "wchar")
      c.wchar = ToInt64(value);
    else if (key == "syscr")
      c.syscr = ToInt64(value);
    else if (key == "syscw")
      c.syscw = ToInt64(value);
  }
  return c;
}

// Each matching line yields 17 captures: the key, then the table's sixteen counters, eight receive
// columns followed by eight transmit columns. So g[1] and g[2] are receive bytes and packets, and
// g[9] and g[10] are transmit bytes and packets.
void ParseNetDev(std::string_view table, StatsRecord& d, const std::map<std::string, int64_t>* only) {
  const RE2& re = Process().tap_counters;
  // The capture strings and the RE2::Arg pointer arrays that PartialMatchN takes are built once
  // and reused for every line.
  std::string g[17];
  RE2::Arg args[17];
  const RE2::Arg* ptrs[17];
  for (int i = 0; i < 17; i++) {
    args[i] = &g[i];
    ptrs[i] = &args[i];
  }
  size_t start = 0;
  while (start < table.size()) {
    size_t nl = table.find('\n', start);
    std::string_view line = table.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? table.size() : nl + 1;
    if (line.size() <= 4 || !RE2::PartialMatchN(line, re, ptrs, 17)) continue;
    if (only && !only->contains(g[0])) continue;
    d.BWrxB[g[0]] = ToInt64(g[1]);
    d.BWrxP[g[0]] = ToInt64(g[2]);
    d.BWtxB[g[0]] = ToInt64(g[9]);
    d.BWtxP[g[0]] = ToInt64(g[10]);
  }
}

bool CollectGuestMemory(const std::string& name, const StatsOptions& o, StatsRecord& d) {
  const std::string sock = o.qmp_dir + "/" + name + ".sock";
  std::optional<GuestStats> g;
  // The first path that answers wins.
  for (const char* path : {"/machine/peripheral/balloon0", "/machine/peripheral-anon/device[0]"}) {
    bool give_up = false;
    g = AskBalloon(name, sock, path, o.qmp_limit, give_up);
    if (g || give_up) break;
  }
  if (!g) return false;
  const int64_t now = base::UnixNow();
  // With the default 300 s, an update older than five minutes is stale: at now 1000, a last_update
  // below 700 is rejected.
  if (g->last_update < now - o.stale_guest_stats.count()) {
    base::Logf("[WARN] VM {} not reporting guest stats since {}", name,
               base::FormatLocal(g->last_update, "%Y-%m-%d %H:%M:%S"));
    return false;
  }
  if (g->total == 0 || g->total == kNotReported) {
    base::Logf("[WARN] VM {} has invalid TotalRAM: {}", name, g->total);
    return false;
  }
  // Prefers available memory and falls back to free when available is zero or unreported; a total
  // of 8000 with 5000 available records RAM 3000.
  uint64_t spare = g->available == 0 || g->available == kNotReported ? g->free : g->available;
  if (spare == kNotReported) {
    base::Logf("[WARN] VM {} has no valid free/available RAM stats", name);
    return false;
  }
  if (g->total < spare) {
    base::Logf("[WARN] VM {} reporting freeOrAvail ({}) > totalRAM ({})", name, spare, g->total);
    return false;
  }
  // Cannot wrap, since total was checked to be at least spare just above.
  d.RAM[name] = int64_t(g->total - spare);
  if (g->caches != 0 && g->caches != kNotReported) d.RAMBuffer[name] = int64_t(g->caches);
  return true;
}

// Does nothing when the socket path does not exist. A request failure, a non-200 status or a body
// that does not parse also leaves d untouched.
void CollectIncusContainerStats(const StatsOptions& o, StatsRecord& d) {
  std::error_code ec;
  if (!std::filesystem::exists(o.incus_socket, ec)) return;
  net::ClientRequest req;
  req.url = "http://incus/1.0/instances?recursion=2";
  req.headers.Set("Content-Type", "application/json");
  net::ClientOptions co;
  // The host in the URL only names the request; the connection itself goes to the Unix socket
  // through this dialer.
  co.dialer = [path = o.incus_socket] { return net::DialUnix(path); };
  co.timeout = o.incus_limit;
  auto resp = net::Fetch(req, co);
  if (!resp || resp->status != 200) return;
  auto list = ParseInstancesResponse(resp->body);
  if (!list) return;
  for (const auto& s : *list) {
    // A missing status counts as running; any other state is skipped.
    if (s.status != "Running" && !s.status.empty()) continue;
    // CPU usage arrives in nanoseconds and is truncated to whole seconds: 2500000000 becomes 2.
    // Because this runs last, a container sharing a VM's name overwrites that VM's entries.
    d.CPU[s.name] = s.cpu_usage / 1000000000;
    d.RAM[s.name] = s.memory_usage;
    d.BWrxB[s.name] = s.bytes_received;
    d.BWtxB[s.name] = s.bytes_sent;
    d.BWrxP[s.name] = s.packets_received;
    d.BWtxP[s.name] = s.packets_sent;
    d.Procs[s.name] = s.processes;
  }
}

// The process list comes first because the disk and balloon queries only cover the VMs it found.
StatsRecord CollectCycle(const StatsOptions& o, system_clock::time_point now) {
  StatsRecord d;
  d.TimeNanos = UnixNanos(now);
  auto pids = ParseProcessListing(Listing(), d);
  CollectDisk(o, pids, d, true);
  if (auto dev = base::ReadFile(o.proc_dir + "/net/dev"))
    ParseNetDev(*dev, d);
  else
    base::Logf("[WARN] Failed to read /proc/net/dev");
  // Counts balloon queries so that a cycle in which no VM answered logs one summary warning on top
  // of the per-VM ones.
  int asked = 0, answered = 0;
  for (const auto& [name, pid] : pids) {
    (void)pid;
    ++asked;
    if (CollectGuestMemory(name, o, d)) ++answered;
  }
  if (asked > 0 && answered == 0)
    base::Logf("[WARN] RAM stats: 0/{} VMs reported RAM (check QMP sockets and virtio-balloon driver)", asked);
  CollectIncusContainerStats(o, d);
  return d;
}

std::optional<StatsRecord> CollectFast(const StatsOptions& o, const std::map<std::string, int64_t>& requests,
                                       system_clock::time_point now) {
  StatsRecord d;
  d.TimeNanos = UnixNanos(now);
  // Requested names filter the listing and the device table only; container stats are not
  // filtered, so any running container keeps a fast frame from being empty.
  auto pids = ParseProcessListing(Listing(), d, &requests);
  CollectDisk(o, pids, d, false);
  if (auto dev = base::ReadFile(o.proc_dir + "/net/dev")) ParseNetDev(*dev, d, &requests);
  CollectIncusContainerStats(o, d);
  if (d.CPU.empty() && d.RAM.empty()) return std::nullopt;
  return d;
}

// Whole seconds of local time, so samples within one second share a file name.
std::string SpoolName(system_clock::time_point t) {
  return base::FormatLocal(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
                           "%Y-%m-%d_%H:%M:%S") +
         ".stat";
}

void Stats(const StatsOptions& o) {
  Print("// Tavrinx Stats Client\n");
  // SIGINT is taken by one thread; every thread made from here on inherits
  // the mask, so no other one is interrupted by it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Never destroyed: an attempt still dialling when SIGINT comes must not
  // hold up the end of the process.
  static StatsChannel* ch = nullptr;
  ch = new StatsChannel(Process(), o.channel);
  std::atomic<bool> interrupted{false};
  // Waits for SIGINT, raises the flag and wakes the sender's WaitReaderEnd, whose predicate reads
  // that flag.
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    interrupted.store(true);
    ch->Wake();
  });
  // The jthread passes its stop token to RunFastPoll, and request_stop at shutdown wakes its
  // condition wait.
  std::jthread fast([&](std::stop_token stop) { RunFastPoll(o, *ch, stop); });

  auto next_tick = std::chrono::steady_clock::now() + o.cycle;
  for (uint64_t cycles = 1;; ++cycles) {
    const auto sample = system_clock::now();
    StatsRecord d = CollectCycle(o, sample);
    const std::string frame = agentwire::EncodeStatsRecord(d);
    // With the channel down, an attempt is started and awaited for up to connect_wait. If it has
    // not finished by then, the write below can fail and the frame goes to the spool.
    if (!ch->Up()) {
      ch->StartConnect();
      ch->WaitAttempt(o.connect_wait);
    }
    if (auto s = ch->WriteFrame(frame); !s) {
      base::Logf("write: {}", s.error().message());
      ch->Disconnected();
      SaveToSpool(o.channel.spool_dir, sample, frame);
    }
    // Every 1000th cycle (about 16.7 hours at the 60 s default), find deletes spool files last
    // modified more than three days ago; a failure is only logged.
    if (cycles % 1000 == 0) {
      if (auto e = RunQuiet({"find", o.channel.spool_dir, "-type", "f", "-mtime", "+3", "-delete"}); !e.empty())
        base::Logf("[WARN] Failed to cleanup old stat files: {}", e);
    }
    // Replay follows the cycle's own frame, so the newest sample goes out before older spooled
    // ones.
    if (ch->Up()) ReplaySpool(*ch, o.channel.spool_dir);

    for (;;) {
      // A reader end marks the channel down and breaks out, starting the next cycle at once so it
      // redials without waiting out the tick.
      bool ended = ch->WaitReaderEnd(next_tick, [&] { return interrupted.load(); });
      if (interrupted.load()) {
        base::Logf("interrupt");
        // Shuts down in order: the close frame first, waiting up to close_wait for the reader,
        // then the fast-poll thread, then the signal thread, which has already returned from
        // sigwait.
        ch->CloseNormal(o.close_wait);
        fast.request_stop();
        fast.join();
        signals.join();
        return;
      }
      if (ended) {
        ch->Disconnected();
        break;
      }
      // With a 60 s cycle and next_tick at T+60, a wake at T+130 starts a cycle now and moves
      // next_tick to T+180.
      const auto now = std::chrono::steady_clock::now();
      if (now < next_tick) continue;
      // At most one pending tick: a late cycle is followed at once by the
      // next, and the ticks it missed are not made up.
      while (next_tick <= now) next_tick += o.cycle;
      break;
    }
  }
}

}  // namespace vm
