// The template queue thread: waits for the engine's template wake-ups
// (Manager::TriggerTemplateDownload: the queue route, a completed download)
// and runs one pass of Manager::ProcessTemplateQueue for each. Wake-ups that
// come during a pass wait in the engine's queue (10 places), so a burst
// gives at most that many further passes. One thread per queue, so two
// passes never overlap: the one-download-per-node and per-pool rules rely
// on it.
//
// Start and Stop are safe from any thread. The Manager must outlive the
// queue; stop the queue before the engine, since a pass waits for the
// engine's answer to each task it hands over.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace tasks {

class Manager;

class TemplateQueue {
 public:
  using Pass = std::function<void(Manager&)>;
  // pass: one queue pass (default: the manager's ProcessTemplateQueue).
  explicit TemplateQueue(Manager& m, Pass pass = {});
  ~TemplateQueue();
  TemplateQueue(const TemplateQueue&) = delete;
  TemplateQueue& operator=(const TemplateQueue&) = delete;

  // Starts the thread; a second call while it runs does nothing.
  void Start();
  // Ends the thread and waits for it; a pass in progress finishes first.
  void Stop();
  bool Running();

 private:
  void Run(std::stop_token stop);

  Manager& m_;
  Pass pass_;
  std::mutex mu_;
  std::jthread thread_;
};

// The queue of the process's engine (GetManager), made on first use.
TemplateQueue& GetTemplateQueue();

}  // namespace tasks
