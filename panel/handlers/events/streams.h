// The event-stream routes on the hub: the general stream "/events", the task
// stream "/events/tasks", the syslog stream "/events/syslog", the loopback
// task notification "/internal/task-notify", and ServeStream, the procedure
// every stream route follows (the statistics streams of other subsystems
// included).
//
// A stream holds no thread: the handler registers the stream, starts the
// response and returns; the hub writes frames into the stream's buffer and
// the server sends them. The stream leaves the hub when the client goes
// away, one write outlasts the server's write limit (a client that stopped
// reading), or the hub closes its buffer.
// Refusals are plain-text HTTP errors, never the API envelope.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "panel/services/events/hub.h"
#include "panel/handlers/request_context.h"
#include "pkg/net/http.h"

namespace events {

// Asks the task engine to stream one task's output to a task stream:
// (task id, session id, user name, level, admin).
using TaskWatchHook = std::function<void(int64_t task_id, const std::string& session_id, const std::string& username,
                                         const std::string& level, const std::string& admin)>;
// Set once by the start-up; while unset, watch requests are not passed on.
void SetTaskWatchHook(TaskWatchHook hook);

// What the routes are bound to; the defaults are the process's.
struct StreamOptions {
  SSEHub* hub = nullptr;  // null: GetHub()
  std::chrono::milliseconds ping_interval{30000};
  std::optional<TaskWatchHook> watch;  // none: the hook SetTaskWatchHook installed
};

// One stream as a route opens it.
struct StreamSpec {
  std::string id;      // unique among registered streams
  std::string filter;  // fixed for the stream's life
  size_t capacity = 64;
  boost::json::value opening;  // the object of the "event: connected" frame
  // Runs after registration, before the opening frame; false ends the
  // response after its headers, with nothing written.
  std::function<bool()> before_open;
  Hears hears = Hears::kHub;  // where the filter is heard (hub.h)
  // Whose rights pick the events about VMs, containers and nodes (hub.h).
  std::optional<models::User> viewer = std::nullopt;
};

// The stream procedure after the route's access check: headers, registration
// (503 "SSE server at capacity" when the hub is full), the opening frame, the
// ping every ping_interval, the unregistration when the stream ends.
void ServeStream(net::ResponseWriter& w, StreamSpec spec, const StreamOptions& o = {});
// The same, with after_close run once when a stream that before_open let
// open ends, on an I/O thread: it must not block.
void ServeStream(net::ResponseWriter& w, StreamSpec spec, const StreamOptions& o, std::function<void()> after_close);

// Unix nanoseconds, strictly increasing within the process, so stream
// identifiers made from them never clash.
int64_t UniqueNanos();

// A decimal integer read the way a formatted scanner reads one: blanks
// skipped, an optional sign, digits up to the first other character.
std::optional<int64_t> ScanInt(std::string_view s);

void SSEEvents(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o = {});
void SSETasks(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o = {});
void SSESyslog(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o = {});
// Republishes a task record from a local process as "task_new"/"task_update".
void InternalTaskNotify(net::Request& r, net::ResponseWriter& w, SSEHub* hub = nullptr);

// The handlers bound to options, for the router's slots.
handlers::StreamHandler Bind(void (*route)(net::Request&, net::ResponseWriter&, handlers::RequestContext&,
                                           const StreamOptions&),
                             StreamOptions o);

// Publishes one of the task engine's events on hub: a filter the engine made
// with tasks::AccountFilter goes to that account's space, under the bare name.
void PublishTaskEvent(SSEHub& hub, const std::string& event, const boost::json::value& data, const std::string& filter,
                      const acl::EventSubject& about = {});

// Gives the task engine the hub as its broadcaster and the task stream the
// engine's watch request; called by the start-up before the engine starts.
void InstallTaskHooks();

}  // namespace events
