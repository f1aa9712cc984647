/*
 * Builds the panel's server-sent event streams. ServeStream is the common path: it sets
 * event-stream headers, registers a client on the options' hub or the process-wide one, and starts
 * the writer's stream. It then runs an optional check and attaches the client with its connected
 * frame. Closing the stream unregisters the client and runs any after-close action. Each route
 * checks its caller, then picks a filter and what the client hears. Task notices become hub
 * broadcasts, and a mutex-guarded task watch hook serves streams that watch one task.
 */
#include "panel/handlers/events/streams.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <limits>

#include "panel/buildinfo/buildinfo.h"
#include "panel/handlers/apiv1/json.h"
#include "panel/services/tasks/filters.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks_create.h"

namespace events {

namespace {

// Function-local statics exist on first use whatever the initialisation order across files. The
// hook is heap-allocated and never deleted, so it stays valid at exit.
std::mutex& WatchMu() {
  static std::mutex mu;
  return mu;
}
TaskWatchHook& WatchHook() {
  static auto* hook = new TaskWatchHook();
  return *hook;
}

// A hook given in the options wins. Otherwise the global hook is copied under the lock, so the
// caller can run it without holding the mutex.
TaskWatchHook CurrentWatchHook(const StreamOptions& o) {
  if (o.watch) return *o.watch;
  std::lock_guard lock(WatchMu());
  return WatchHook();
}

SSEHub& HubOf(SSEHub* h) { return h ? *h : GetHub(); }

}  // namespace

void SetTaskWatchHook(TaskWatchHook hook) {
  std::lock_guard lock(WatchMu());
  WatchHook() = std::move(hook);
}

// Returns wall-clock nanoseconds, but never the same value twice in the process. If the clock has
// not passed the last result (last 100, now 100), it returns 101. A failed compare_exchange_weak
// reloads prev, so the loop retries against the newer value.
int64_t UniqueNanos() {
  static std::atomic<int64_t> last{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  for (;;) {
    int64_t next = std::max(now, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

// Skips leading whitespace, then reads an optional sign and decimal digits. Text after the digits
// is ignored. With no digit, or on int64 overflow, it returns nullopt.
std::optional<int64_t> ScanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits.
  int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    int d = s[i] - '0';
    // Refuses a step that would go below the minimum. With v = -922337203685477580, d = 8 gives
    // exactly the minimum, while d = 9 is refused because the truncated bound is
    // -922337203685477579.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // "-9223372036854775808" is accepted. "9223372036854775808" accumulates to the same minimum
    // and is refused here, since its negation does not fit.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

void ServeStream(net::ResponseWriter& w, StreamSpec spec, const StreamOptions& o) {
  ServeStream(w, std::move(spec), o, nullptr);
}

void ServeStream(net::ResponseWriter& w, StreamSpec spec, const StreamOptions& o, std::function<void()> after_close) {
  SSEHub& hub = HubOf(o.hub);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");

  auto client = std::make_shared<SSEClient>(spec.id, spec.filter, spec.capacity, spec.hears, std::move(spec.viewer));
  // Registration comes before the event stream starts, so a full hub can still answer with a plain
  // 503.
  if (!hub.Register(client)) return net::Error(w, 503, "SSE server at capacity");

  // One place more than the buffer for the opening frame, which the stream
  // holds beside the events that waited for it.
  auto stream = w.StartEventStream(
      {.buffer_frames = spec.capacity + 1, .keepalive_interval = o.ping_interval, .keepalive_frame = ": ping\n\n"});
  // The client registered above is removed again, so a writer that cannot stream leaves no client
  // counted against capacity.
  if (!stream) {
    hub.Unregister(client);
    return net::Error(w, 500, "Streaming unsupported");
  }
  (*stream)->OnClose([&hub, client] { hub.Unregister(client); });

  // When the check fails, the stream is closed with no opening frame, and after_close is never
  // attached, so it does not run.
  if (spec.before_open && !spec.before_open()) return (*stream)->Close();
  if (after_close) (*stream)->OnClose(std::move(after_close));

  auto opening = apiv1::MarshalJSON(spec.opening);
  // If marshalling fails, the stream still opens, with "{}" as the connected frame's data.
  client->Attach(*stream, "event: connected\ndata: " + (opening ? *opening : std::string("{}")) + "\n\n");
}

void SSEEvents(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o) {
  if (!ctx.User) return net::Error(w, 401, "Unauthorized");
  std::string filter = r.QueryValue("filter");
  const bool admin = ctx.IsAdmin();
  // A non-administrator may ask only for no filter or for their own username.
  if (!admin && !filter.empty() && filter != ctx.User->Username) return net::Error(w, 403, "Forbidden");

  const auto& info = buildinfo::Info();
  boost::json::object opening;
  opening.emplace("status", "connected");
  opening.emplace("build_hash", info.build_hash);
  opening.emplace("version", info.version.empty() ? "dev" : info.version);
  ServeStream(w,
              {.id = fmt::format("{}-{}", UniqueNanos(), ctx.RemoteAddr),
               .filter = filter,
               .capacity = 64,
               .opening = std::move(opening),
               .before_open = nullptr,
               // An administrator may name any filter, the hub's or an
               // account's. Anybody else names only their own account, whose
               // events are all they hear, whatever the name looks like.
               .hears = admin ? Hears::kBoth : Hears::kAccount,
               .viewer = ctx.User},
              o);
}

void SSETasks(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o) {
  if (!ctx.CanCreateResources()) return net::Error(w, 401, "Unauthorized");
  const std::string& user = ctx.User->Username;
  const bool admin = ctx.IsAdmin();
  std::string watch = r.QueryValue("watch");
  std::string sid = ctx.Session ? ctx.Session->ID : "";
  // Watching needs both a task id and a session. Without a session, the stream falls back to the
  // ordinary task filter.
  const bool watching = !watch.empty() && !sid.empty();

  StreamSpec spec{.id = fmt::format("tasks-{}-{}", user, UniqueNanos()),
                  .filter = watching ? fmt::format("task_{}_{}", watch, sid)
                            : admin  ? "tasks"
                                     : "tasks:" + user,
                  .capacity = 256,
                  .opening = boost::json::object{{"type", "tasks"}},
                  .before_open = nullptr,
                  .hears = Hears::kHub,
                  .viewer = ctx.User};
  if (watching) {
    // The references stay valid because ServeStream calls before_open before it returns. The hook
    // is copied now. A non-numeric watch closes the stream, and an id of zero or below opens it
    // without calling the hook.
    spec.before_open = [&, hook = CurrentWatchHook(o)] {
      auto id = ScanInt(watch);
      if (!id) return false;
      if (*id > 0 && hook) hook(*id, sid, user, admin ? "admin" : "reseller", user);
      return true;
    };
  }
  ServeStream(w, std::move(spec), o);
}

void SSESyslog(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o) {
  if (!ctx.IsAdmin()) return net::Error(w, 401, "Unauthorized");
  std::string hostname = r.QueryValue("hostname");
  std::string subsystem = r.QueryValue("subsystem");
  // The members in key order, as a map encodes.
  boost::json::object opening;
  if (!hostname.empty()) opening.emplace("hostname", hostname);
  if (!subsystem.empty()) opening.emplace("subsystem", subsystem);
  opening.emplace("type", "syslog");
  ServeStream(w,
              {.id = fmt::format("syslog-{}-{}", ctx.User->Username, UniqueNanos()),
               .filter = hostname.empty() ? "syslog" : "syslog:" + hostname,
               .capacity = 256,
               .opening = std::move(opening),
               .before_open = nullptr,
               .hears = Hears::kHub,
               .viewer = ctx.User},
              o);
}

void InternalTaskNotify(net::Request& r, net::ResponseWriter& w, SSEHub* h) {
  // The socket's own peer only; a forwarded header never counts.
  const std::string& peer = r.remote_addr;
  if (!(peer.empty() || peer == "127.0.0.1" || peer.starts_with("127.0.0.1:") || peer.starts_with("@")))
    return net::Error(w, 403, "Forbidden");

  std::string action = r.Header("X-Task-Action");
  // The header wins, and the query value is used only when the header is empty.
  if (action.empty()) action = r.QueryValue("action");

  auto body = r.Body();
  boost::system::error_code ec;
  boost::json::value v;
  if (body) v = boost::json::parse(*body, ec);
  // A missing body, a parse error or a non-object value all give 400.
  if (!body || ec || !v.is_object()) return net::Error(w, 400, "Invalid JSON");
  const auto& obj = v.as_object();

  auto text = [&](const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
  };
  SSEHub& hub = HubOf(h);
  std::string admin = text("admin");
  // Any action other than "new", including none, is reported as an update.
  const char* event = action == "new" ? "task_new" : "task_update";
  // Every notice reaches the "tasks" filter, and a named admin adds "tasks:<name>". Updates also
  // reach the owner's account space, but new tasks do not.
  hub.Broadcast({event, v, "tasks"});
  if (!admin.empty()) hub.Broadcast({event, v, "tasks:" + admin});
  if (action != "new") {
    std::string owner = text("owner");
    if (!owner.empty()) hub.Broadcast({event, v, owner, Space::kAccount});
  }

  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(R"({"ok":true})");
}

handlers::StreamHandler Bind(void (*route)(net::Request&, net::ResponseWriter&, handlers::RequestContext&,
                                           const StreamOptions&),
                             StreamOptions o) {
  // The options are copied into the closure once, and every request reuses that copy.
  return [route, o = std::move(o)](net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx) {
    route(r, w, ctx, o);
  };
}

void PublishTaskEvent(SSEHub& hub, const std::string& event, const boost::json::value& data, const std::string& filter,
                      const acl::EventSubject& about) {
  // When the filter names an account, the event goes to account space under that name; any other
  // filter goes to hub space unchanged.
  if (auto account = tasks::AccountOf(filter))
    hub.Broadcast({event, data, std::string(*account), Space::kAccount, about});
  else
    hub.Broadcast({event, data, filter, Space::kHub, about});
}

// Sends the task manager's broadcasts to the process-wide hub and installs the global watch hook.
// A stream with its own watch option still uses that option instead.
void InstallTaskHooks() {
  tasks::GetManager().SetBroadcast(
      [](const std::string& event, const boost::json::value& data, const std::string& filter,
         const acl::EventSubject& about) { PublishTaskEvent(GetHub(), event, data, filter, about); });
  SetTaskWatchHook(services::WatchTask);
}

}  // namespace events
