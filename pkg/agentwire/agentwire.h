// What a node agent and the panel say to each other on the agent's
// statistics WebSocket; the agent writes what the panel reads and the other
// way round, so both include this header and nothing else defines these.
//
// Agent to panel, one binary message per sample (also the agent's spool
// files, "<time>.stat"): a MessagePack map of 13 entries in this order, so
// its first byte is 0x8d,
//   "Time"  the sample time as the timestamp extension (type -1), in the
//           shortest of its three forms: d6 ff <sec:u32>, d7 ff
//           <nsec:30 | sec:34>, c7 0c ff <nsec:u32> <sec:s64>
//   then each key of kFigureKeys: a map of VM user name or container
//           instance name (ascending byte order) to the figure, every figure
//           as d3 <s64> (an empty map when nobody has it, never nil).
// Readers take any integer form, any key order, nil for a figure map and
// skip keys they do not know; Time is the one key that must be there.
//
// Panel to agent, one text message: {"type":"fast_poll","vm":"web01",
// "interval":5}, always the three keys, compact, in this order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace agentwire {

// The figures an agent reports for each VM or container, all cumulative
// counters as read but RAM, RAMBuffer (bytes in use, page cache) and Procs.
// T is a name-to-figure map in the record and one figure where a single VM
// or container is meant.
template <class T>
struct Figures {
  T CPU{};               // CPU seconds
  T DiskRb{}, DiskWb{};  // bytes read, written
  T DiskRi{}, DiskWi{};  // read and write calls
  T BWrxB{}, BWtxB{};    // network bytes received, sent
  T BWrxP{}, BWtxP{};    // network packets received, sent
  T RAM{}, RAMBuffer{}, Procs{};
};

template <class T>
struct FigureKey {
  std::string_view key;
  T Figures<T>::*member;
};
// The record's keys in their order on the wire.
template <class T>
inline constexpr FigureKey<T> kFigureKeys[] = {
    {"CPU", &Figures<T>::CPU},       {"DiskRb", &Figures<T>::DiskRb},       {"DiskWb", &Figures<T>::DiskWb},
    {"DiskRi", &Figures<T>::DiskRi}, {"DiskWi", &Figures<T>::DiskWi},       {"BWrxB", &Figures<T>::BWrxB},
    {"BWtxB", &Figures<T>::BWtxB},   {"BWrxP", &Figures<T>::BWrxP},         {"BWtxP", &Figures<T>::BWtxP},
    {"RAM", &Figures<T>::RAM},       {"RAMBuffer", &Figures<T>::RAMBuffer}, {"Procs", &Figures<T>::Procs},
};
inline constexpr size_t kFigureCount = std::size(kFigureKeys<int64_t>);

// One VM's or container's figures; a figure the record lacks is 0.
using Counters = Figures<int64_t>;

struct StatsRecord : Figures<std::map<std::string, int64_t>> {
  using Values = std::map<std::string, int64_t>;
  int64_t TimeNanos = 0;  // Unix nanoseconds

  int64_t Unix() const;  // seconds, rounded down, also before 1970
};

// The figures of name, 0 where the record has none.
Counters CountersOf(const StatsRecord& r, const std::string& name);

std::string EncodeStatsRecord(const StatsRecord& r);
// Reads one message. A value of the wrong type, an unsigned value beyond
// int64, a truncated buffer, a key that is not text or a record without Time
// is an error.
base::Result<StatsRecord> DecodeStatsRecord(std::string_view bytes);

inline constexpr char kFastPoll[] = "fast_poll";
inline constexpr char kStopPoll[] = "stop_poll";

struct ControlMessage {
  std::string Type;  // kFastPoll or kStopPoll; the agent ignores others
  std::string VM;    // a VM user name or a container's instance name
  int64_t Interval = 0;
};

std::string EncodeControlMessage(const ControlMessage& m);
// Keys it does not know are skipped and a null is a missing key (its field
// stays empty or 0); a known key of another type, an interval beyond int64
// or a payload that is not one JSON object fails.
base::Result<ControlMessage> DecodeControlMessage(std::string_view payload);

}  // namespace agentwire
