// The runner of one task: its own SSH connection, the wrapped script, two
// pipe readers, progress from stage markers and percentages, the log file,
// watchers, cancel. Lines flow reader -> lines queue -> runner thread; the
// runner is the only thread that drains the queue.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "panel/db/db.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/filters.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks/progress.h"
#include "panel/services/tasks/protocol.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace tasks {

base::Result<std::string> DecryptSSHPrivateKey(const std::string& stored) {
  if (stored.empty()) return base::Fail("SSH private key is empty");
  std::string key = services::Decrypt(stored);
  if (key.empty()) return base::Fail("stored SSH private key could not be read");
  return key;
}

namespace {

// The only message from readers to the runner thread; codes 0 and 3 carry state, not output, and
// only 1 and 2 reach ProcessOne.
struct OutputLine {
  std::string line;  // as stored: with newline, stderr in red
  int desc = 0;      // 1 stdout, 2 stderr; 0: the start marker was seen; 3: the group id in rawLine
  std::string rawLine;
};

// Shared by both reader threads and the runner thread of one run; logFd stays -1 when no log could
// be opened, and log writes are then skipped.
struct ExecutorState {
  std::mutex mu;  // log writes, backlog, watchers
  int logFd = -1;
  std::vector<SSEWatcher> watchers;
  std::vector<std::string> backlog;
  // Readers hold this from the log write until the line is queued, so log
  // order and queue order agree without waiting for queue room under mu.
  std::mutex order;
};

// Reads one stream until end of input, a read error or, on stdout, the complete marker. Stdout is
// held back until the start marker, so a login banner is neither logged nor judged; stderr is
// forwarded from its first line. Each reader reports on readers_done once, when it stops.
void HandlePipes(ssh::Session& session, int desc, const RunMarkers& markers, ExecutorState& st,
                 base::Queue<OutputLine>& lines, base::Queue<int>& readers_done, Wakeup& wake) {
  auto stream = desc == 1 ? ssh::Stream::kStdout : ssh::Stream::kStderr;
  bool forwarding = desc == 2;
  bool ended = false;       // complete marker seen
  bool discarding = false;  // a too-long line: the rest is read and dropped
  LineSplitter splitter;
  std::vector<std::string> got;
  std::vector<char> buf(32768);

  // Before the start marker, stdout is only searched for the group line and the marker itself, and
  // neither is stored.
  auto forward = [&](std::string& text) {
    if (ended || discarding) return;
    if (!forwarding) {
      if (int64_t group = GroupFromLine(text, markers); group > 0 && desc == 1) {
        lines.Send(OutputLine{"", 3, std::to_string(group)});
        wake.Poke();
      }
      if (text == markers.start) {
        forwarding = true;
        lines.Send(OutputLine{"", 0, ""});
        wake.Poke();
      }
      return;
    }
    // The complete marker is not stored; setting ended also ends the read loop, so stdout after it
    // is never read.
    if (desc == 1 && text == markers.complete) {
      ended = true;
      return;
    }
    std::string raw = desc == 2 ? RewriteStderr(text) : std::move(text);
    std::string stored = StoredLine(raw, desc);
    // Taken before mu and held through Send at the end of the lambda, so when both readers log at
    // once the queue gets their lines in log order.
    std::lock_guard order(st.order);
    {
      std::lock_guard lock(st.mu);
      // Partial writes are resumed; a failed write drops the rest of the line. fdatasync runs
      // after each line, before it is queued.
      if (st.logFd >= 0) {
        const char* p = stored.data();
        size_t left = stored.size();
        while (left > 0) {
          ssize_t n = ::write(st.logFd, p, left);
          if (n <= 0) break;
          p += n;
          left -= static_cast<size_t>(n);
        }
        ::fdatasync(st.logFd);
      }
    }
    lines.Send(OutputLine{std::move(stored), desc, std::move(raw)});
    wake.Poke();
  };

  while (!ended) {
    auto n = session.Read(stream, buf.data(), buf.size());
    // A read error ends the stream without Finish, so an unterminated last line is lost.
    if (!n) {
      base::Logf("Tasks Manager: handlePipes scanner error: {}", n.error().message());
      break;
    }
    got.clear();
    // A zero-byte read is end of input: the unterminated rest becomes a last line.
    if (*n == 0) {
      splitter.Finish(got);
      for (auto& l : got) forward(l);
      break;
    }
    // Lines completed before the overlong one are still forwarded; afterwards Feed keeps failing,
    // this branch is skipped and forward drops everything.
    if (!splitter.Feed(std::string_view(buf.data(), *n), got) && !discarding) {
      for (auto& l : got) forward(l);
      base::LogLine("Tasks Manager: handlePipes scanner error: bufio.Scanner: token too long");
      // The rest of the stream is still read, so the script never blocks
      // on a full pipe, but no longer forwarded.
      discarding = true;
      continue;
    }
    for (auto& l : got) forward(l);
  }
  readers_done.Send(desc);
  wake.Poke();
}

struct Patterns {
  RE2 number{"([0-9]+)"};
  // White space is needed on both sides: "progress 40% done" matches, "at the end 45%" does not,
  // since the line arrives without its newline.
  RE2 percent{"\\s+(\\d{1,3})%\\s+"};
  RE2 stage{"> (.*)"};
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Once the backlog passes kBacklogMax lines it is cut to the newest kBacklogKeep. Each watcher
// gets the line under its own filter, and a vm task with an owner also sends it to that owner's
// account.
void PublishLine(Manager& m, Task& t, ExecutorState& st, const std::string& stored) {
  {
    std::lock_guard lock(st.mu);
    st.backlog.push_back(stored);
    if (st.backlog.size() > kBacklogMax)
      st.backlog.erase(st.backlog.begin(), st.backlog.end() - static_cast<std::ptrdiff_t>(kBacklogKeep));
    if (!st.watchers.empty()) {
      auto data = TaskOutputLine{t.Id, stored}.ToJSON();
      for (auto& w : st.watchers) m.BroadcastDirect("task_output", data, fmt::format("task_{}_{}", t.Id, w.SessionID));
    }
  }
  if (t.Type == "vm" && !t.Owner.empty())
    m.BroadcastDirect("task_output", TaskOutputLine{t.Id, stored}.ToJSON(), AccountFilter(t.Owner));
}

}  // namespace

int StagePercent(int stage, bool in_blocker, bool blocker_found, int share, int block_pct, int line_pct) {
  // A marker opens its stage: the stages before it are over and worth their
  // shares, the blocker stage its block percent instead.
  const int over = std::max(stage - 1, 0);
  int done = over * share;
  if (blocker_found && !in_blocker && over > 0) done += block_pct - share;
  // Truncates toward zero: a blocker of 98 at 50% gives 49. The clamp caps extra markers: stage 5
  // with share 50 at 60% gives 200 + 30, held at 100.
  const int within = static_cast<int>(static_cast<double>(in_blocker ? block_pct : share) / 100.0 * line_pct);
  return std::clamp(done + within, 0, 100);
}

namespace {

// ISO downloads also update the isos row: "Total file size: N bytes" records the total, then
// "Downloaded: N bytes" or a leading percent sets the size (a total of 2000 and "25" give 500); a
// zero size is never written.
void ProcessOne(Manager& m, Task& t, ExecutorState& st, const Patterns& re, const OutputLine& l) {
  if (l.line.empty()) return;
  if (t.Desc.starts_with("ISO Download:")) {
    std::string text = base::Trim(l.line.substr(0, l.line.size() - (l.line.ends_with('\n') ? 1 : 0)));
    int64_t size = 0;
    long long v = 0;
    if (text.starts_with("Total file size: ")) {
      if (std::sscanf(text.c_str(), "Total file size: %lld bytes", &v) == 1) t.SetIsoTotalSize(v);
    } else {
      if (text.starts_with("Downloaded: ")) {
        if (std::sscanf(text.c_str(), "Downloaded: %lld bytes", &v) == 1) size = v;
      } else if (int64_t total = t.GetIsoTotalSize(); total > 0) {
        int64_t pct = ToInt64(text);
        if (pct >= 0 && pct <= 100 && !text.empty() && text[0] >= '0' && text[0] <= '9') size = total * pct / 100;
      }
      if (size > 0) (void)db::Exec("UPDATE isos SET size = ? WHERE task_id = ?", size, t.Id);
    }
  }

  auto p = t.GetProgress();
  int k = p.currStage;
  const int share = t.pctPerStage;
  std::string text = l.line.ends_with('\n') ? l.line.substr(0, l.line.size() - 1) : l.line;
  int pct = 0;
  // Only stdout lines can be markers. Each marker advances the stage by one and opens it at the
  // larger of the current percent and StagePercent with a line percent of 0.
  bool marker = l.desc == 1 && IsStageMarker(text);
  bool named = false;
  // Progress never goes back within a run: a stage's base can lie below what
  // the stage before it reported.
  int base_percent = p.percent;
  if (marker) {
    k += 1;
    std::string name;
    // A marker without "> " still opens a stage but keeps the previous stage name and blocker
    // flags.
    if (RE2::PartialMatch(text, re.stage, &name)) {
      named = true;
      // The blocker is matched by exact stage name; once found, it stays found for later stages.
      bool in_blocker = name == t.blocker;
      p.inBlocker = in_blocker;
      p.blockerFound = p.blockerFound || in_blocker;
      base_percent = std::max(p.percent, StagePercent(k, p.inBlocker, p.blockerFound, share, t.blockPct, 0));
      t.UpdateStageProgress(k, base_percent, name, in_blocker, p.blockerFound);
    } else {
      base_percent = std::max(p.percent, StagePercent(k, p.inBlocker, p.blockerFound, share, t.blockPct, 0));
      t.UpdateStageProgress(k, base_percent, p.stage, p.inBlocker, p.blockerFound);
    }
  } else {
    std::string digits;
    // Matched on rawLine, which for stderr is the rewritten text without colour, so stderr
    // percents count too. A bare number counts up to three digits: "100" is 100, "1000" is
    // skipped, and 101 to 999 become 0.
    if (RE2::PartialMatch(l.rawLine, re.percent, &digits)) {
      pct = static_cast<int>(ToInt64(digits));
    } else if (l.rawLine.size() < 4 && AllDigits(l.rawLine)) {
      pct = static_cast<int>(ToInt64(l.rawLine));
    }
    if (pct > 100) pct = 0;
  }
  const int candidate = StagePercent(k, p.inBlocker, p.blockerFound, share, t.blockPct, pct);
  // Broadcasts only when the percent rises, or when a named marker changed the stage.
  if (candidate > base_percent) {
    t.SetPercent(candidate);
    m.BroadcastTask("task_update", t);
  } else if (named) {
    m.BroadcastTask("task_update", t);
  }
  PublishLine(m, t, st, l.line);
}

}  // namespace

// Every early failure closes what was opened and ends the task through FinishTaskErr. After the
// start, the loop serves cancels, watchers, queued lines and reader ends until both readers have
// stopped and done_delay has passed.
void RunTask(Manager& m, std::shared_ptr<Task> t) {
  const Options& o = m.GetOptions();
  // The secrets leave the task at once and are wiped however the run ends.
  std::string secrets = std::exchange(t->secretInput, std::string());
  struct Wipe {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{secrets};
  if (t->cmd.empty()) {
    m.FinishTaskErr(t, "cmd string empty", false, true);
    return;
  }
  // Cancelled before it started: the script never runs.
  if (t->cancelRequest.TryReceive()) {
    base::Logf("Tasks Manager: Task {} cancelled before it started", t->Id);
    m.SendCancelled(t);
    m.SendFinished(t);
    return;
  }

  ExecutorState st;
  // A log that cannot be created is not fatal: logFd stays -1 and the readers skip their writes.
  if (auto made = base::MakeDirs(o.log_dir, 0755); !made) {
    base::Logf("Tasks Manager: failed to create log file (continuing anyway): {}", made.error().message());
  } else {
    std::string path = o.log_dir + "/" + std::to_string(t->Id);
    // Task output can hold secrets of the node: readable by the panel only.
    st.logFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (st.logFd < 0)
      base::Logf("Tasks Manager: failed to create log file (continuing anyway): open {}: {}", path,
                 std::strerror(errno));
    else
      ::fchmod(st.logFd, 0600);
  }
  auto close_log = [&] {
    if (st.logFd >= 0) ::close(st.logFd);
    st.logFd = -1;
  };

  RunMarkers markers = NewRunMarkers();
  auto info = o.server_info(t->Server);
  if (!info) {
    base::Logf("Tasks Manager: {}", info.error().message());
    close_log();
    m.FinishTaskErr(t, "Server not found", false, true);
    return;
  }
  auto key_text = o.decrypt_key(info->PrivateKey);
  if (!key_text) {
    base::Logf("Tasks Manager: failed to decrypt SSH key: {}", key_text.error().message());
    close_log();
    m.FinishTaskErr(t, "SSH key error", false, true);
    return;
  }
  // The decrypted key text is zeroed right after parsing, whether or not parsing succeeded.
  auto key = ssh::PrivateKey::Parse(*key_text);
  std::fill(key_text->begin(), key_text->end(), '\0');
  if (!key) {
    base::Logf("Tasks Manager: failed to parse SSH key: {}", key.error().message());
    close_log();
    m.FinishTaskErr(t, "SSH key parse error", false, true);
    return;
  }
  ssh::Config cfg;
  cfg.host = info->Host;
  cfg.port = info->Port;
  cfg.user = info->User;
  cfg.key = *key;
  cfg.host_key_callback = o.host_key;
  cfg.connect_timeout = o.connect_timeout;
  auto client = ssh::Client::Dial(cfg);
  if (!client) {
    base::Logf("Tasks Manager: SSH dial failed: {}", client.error().message());
    close_log();
    m.FinishTaskErr(t, "SSH connection failed", false, true);
    return;
  }
  auto session = (*client)->NewSession();
  if (!session) {
    base::Logf("Tasks Manager: failed to create SSH session: {}", session.error().message());
    (*client)->Close();
    close_log();
    m.FinishTaskErr(t, "SSH session error", false, true);
    return;
  }

  base::Queue<OutputLine> lines(kLinesQueued);
  base::Queue<int> readers_done(2);
  Wakeup& wake = t->runnerWake;
  std::string wrapped = WrapScript(t->cmd, markers);
  if (auto started = (*session)->Start(RemoteCommand(wrapped, markers)); !started) {
    base::Logf("Tasks Manager: failed to start command: {}", started.error().message());
    (*session)->Close();
    (*client)->Close();
    close_log();
    m.FinishTaskErr(t, "SSH command error", false, true);
    return;
  }
  // Both readers use this frame's locals by reference; the assignments after the loop join them
  // before those locals go away.
  std::jthread out_reader([&] { HandlePipes(**session, 1, markers, st, lines, readers_done, wake); });
  std::jthread err_reader([&] { HandlePipes(**session, 2, markers, st, lines, readers_done, wake); });
  // Written with the readers already running, so output the node prints
  // first can never hold the write up. A failed write means the channel is
  // gone: its output ends and the run ends with it.
  if (!secrets.empty())
    if (auto wrote = (*session)->Write(secrets); !wrote)
      base::Logf("Tasks Manager: failed to hand task {} its secrets: {}", t->Id, wrote.error().message());
  (void)(*session)->CloseStdin();

  Patterns re;
  bool cancelled = false, script_started = false, kill_pending = false;
  int64_t group = 0;
  std::jthread killer;
  // The kill goes over a connection of its own in a background thread and needs the group id from
  // the wrapper; without one there is nothing to aim at.
  auto send_kill = [&] {
    if (group <= 0) return;  // the script never reached its start
    killer = std::jthread([cfg, group, id = t->Id] {
      auto c = ssh::Client::Dial(cfg);
      if (!c) {
        base::Logf("Tasks Manager: Failed to connect for kill command: {}", c.error().message());
        return;
      }
      auto s = (*c)->NewSession();
      if (!s) {
        base::Logf("Tasks Manager: Failed to create kill session: {}", s.error().message());
        (*c)->Close();
        return;
      }
      base::Status ran = (*s)->Start(KillCommand(group));
      if (ran) {
        auto out = (*s)->Collect(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        if (!out)
          ran = base::Fail(out.error());
        else if (out->exit.code != 0)
          ran = base::Fail("Process exited with status {}", out->exit.code);
      }
      if (!ran)
        base::Logf("Tasks Manager: Kill command result: {}", ran.error().message());
      else
        base::Logf("Tasks Manager: Kill command sent successfully for task {}", id);
      (*s)->Close();
      (*c)->Close();
    });
  };

  int readers_ended = 0;
  std::optional<std::chrono::steady_clock::time_point> done_at;
  while (true) {
    // Taken before the checks, so a poke arriving during them wakes the wait below at once.
    uint64_t seen = wake.Seen();
    // The first cancel sends INT and KILL over the session and aims at the script's group; later
    // requests do nothing more.
    if (t->cancelRequest.TryReceive()) {
      if (!cancelled) {
        base::Logf("Tasks Manager: Cancel requested for Task {}, killing remote process", t->Id);
        (void)(*session)->Signal("INT");
        (void)(*session)->Signal("KILL");
        // Before the start marker the script's process group may not exist
        // yet; the kill then waits for the marker.
        if (script_started)
          send_kill();
        else
          kill_pending = true;
        m.SendCancelled(t);
        cancelled = true;
      }
      continue;
    }
    if (auto w = t->sseWatcherRequests.TryReceive()) {
      base::Logf("Tasks Manager: New watcher for Task {} from {}", t->Id, w->Username);
      std::lock_guard lock(st.mu);
      st.watchers.push_back(*w);
      std::string filter = fmt::format("task_{}_{}", t->Id, w->SessionID);
      for (auto& line : st.backlog) m.BroadcastDirect("task_output", TaskOutputLine{t->Id, line}.ToJSON(), filter);
      continue;
    }
    // Drains every queued line at once. The group id and the start marker only update state, and a
    // cancel that arrived before the start marker is carried out here.
    if (auto l = lines.TryReceive()) {
      do {
        if (l->desc == 3) {
          group = ToInt64(l->rawLine);
        } else if (l->desc == 0) {
          script_started = true;
          if (kill_pending) {
            kill_pending = false;
            send_kill();
          }
        } else {
          ProcessOne(m, *t, st, re, *l);
        }
      } while ((l = lines.TryReceive()));
      continue;
    }
    if (readers_done.TryReceive()) {
      // When both readers have stopped, the queue is closed and the run ends done_delay later,
      // still serving cancels and watchers meanwhile.
      if (++readers_ended == 2) {
        lines.Close();
        done_at = std::chrono::steady_clock::now() + o.done_delay;
      }
      continue;
    }
    if (done_at) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *done_at) break;
      wake.WaitFor(seen, *done_at - now);
      continue;
    }
    wake.WaitFor(seen, std::chrono::seconds(1));
  }

  {
    std::lock_guard lock(st.mu);
    // The kept lines become the task's finished log before the readers are joined and the run is
    // reported finished.
    t->finishedLog = std::move(st.backlog);
  }
  out_reader = {};
  err_reader = {};
  (void)(*session)->Wait();
  m.SendFinished(t);
  (*session)->Close();
  killer = {};
  (*client)->Close();
  close_log();
}

}  // namespace tasks
