// One syslog record as the receiver and the log digest hand it to the
// writer, and its live-event form. A Message is owned by whoever holds it:
// once queued on the writer it is the writer's.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

namespace syslog {

// Subsystems a record is filed under.
inline constexpr const char* kSubsystemQemu = "qemu";
inline constexpr const char* kSubsystemTavrinx = "tavrinx";
inline constexpr const char* kSubsystemKernel = "kernel";
inline constexpr const char* kSubsystemSystem = "system";

struct Message {
  int64_t Time = 0;      // Unix seconds; a record's fraction of a second is dropped
  int64_t ServerID = 0;  // the accepted node's id; 0 for the panel's own lines
  std::string Hostname;
  int Facility = 0;  // priority / 8
  int Severity = 0;  // priority % 8 (0 emergency .. 7 debug)
  std::string AppName;
  std::string ProcID;
  std::string Message;  // without the token element
  std::string Subsystem;
  std::string Token;  // only checked; never stored or published
};

// "2006-01-02T15:04:05Z": the browser merges live events and listed rows by
// this text, so both are always given in UTC.
std::string RFC3339UTC(int64_t unix_seconds);

// The live event's payload: every key always present.
boost::json::value LogEntry(const Message& m);

}  // namespace syslog
