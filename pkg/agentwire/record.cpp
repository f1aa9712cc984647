/*
 * Writes and reads the agent's statistics record as MessagePack, by hand for the fixed layout and
 * with msgpuck for the rest. Encoding emits a fixmap of Time plus every kFigureKeys map, with each
 * figure as a 9-byte d3 integer and Time in the shortest timestamp extension. Decoding first
 * checks that the whole buffer is one complete value (WholeValue), then walks it with msgpuck's
 * unchecked decoders, which rely on that check to stay within the bytes. Time is read by
 * DecodeTimestamp, known figure maps by DecodeValues, and anything else is skipped.
 */
#include <msgpuck.h>

#include <cstring>

#include "pkg/agentwire/agentwire.h"

namespace agentwire {
namespace {

constexpr int8_t kTimestampExt = -1;
// 2^28 bytes, 256 MiB, bounds the buffer, so the element counts WholeValue admits (never more than
// the bytes left) stay within int.
constexpr size_t kMaxFrameBytes = size_t(1) << 28;

// Always uses the full d3 form, even for small values: 7 becomes d3 00 00 00 00 00 00 00 07.
void PutInt64(std::string& out, int64_t v) {
  out.push_back(char(0xd3));
  uint64_t be = __builtin_bswap64(uint64_t(v));
  out.append(reinterpret_cast<const char*>(&be), 8);
}

// mp_encode_strl writes only the length header, at most 5 bytes, so head[8] suffices; the text
// follows it.
void PutStr(std::string& out, std::string_view s) {
  char head[8];
  char* e = mp_encode_strl(head, uint32_t(s.size()));
  out.append(head, e);
  out.append(s);
}

// std::map iterates names in ascending byte order, which is the order the wire format asks for; an
// empty map still writes its 0x80 header.
void PutMap(std::string& out, std::string_view key, const StatsRecord::Values& m) {
  PutStr(out, key);
  char head[8];
  char* e = mp_encode_map(head, uint32_t(m.size()));
  out.append(head, e);
  for (const auto& [k, v] : m) {
    PutStr(out, k);
    PutInt64(out, v);
  }
}

// Splits the nanoseconds with floor semantics, then picks the shortest form. For example,
// -1500000000 becomes sec -2 and nsec 500000000; that is too negative for the unsigned forms, so
// it takes 96 bits.
void PutTime(std::string& out, int64_t nanos) {
  int64_t sec = nanos / 1000000000, nsec = nanos % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  // The 32-bit form holds whole seconds from 0 to UINT32_MAX.
  if (nsec == 0 && sec >= 0 && sec <= int64_t(UINT32_MAX)) {
    out += "\xd6\xff";
    uint32_t be = __builtin_bswap32(uint32_t(sec));
    out.append(reinterpret_cast<const char*>(&be), 4);
  } else if (sec >= 0 && sec < (int64_t(1) << 34)) {
    out += "\xd7\xff";
    // nsec is below 10^9, which is less than 2^30, so it fits in the top 30 bits above the 34-bit
    // seconds.
    uint64_t be = __builtin_bswap64((uint64_t(nsec) << 34) | uint64_t(sec));
    out.append(reinterpret_cast<const char*>(&be), 8);
  } else {
    out += "\xc7\x0c\xff";
    uint32_t n = __builtin_bswap32(uint32_t(nsec));
    uint64_t s = __builtin_bswap64(uint64_t(sec));
    out.append(reinterpret_cast<const char*>(&n), 4);
    out.append(reinterpret_cast<const char*>(&s), 8);
  }
}

uint32_t BigEndian32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t BigEndian64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Advances *p past one of the three timestamp forms, and the tag and length bytes must match
// exactly. The body bytes are present because WholeValue has already checked this extension.
base::Result<int64_t> DecodeTimestamp(const char** p) {
  const char* c = *p;
  auto tag = uint8_t(c[0]);
  int64_t sec = 0, nsec = 0;
  if (tag == 0xd6 && int8_t(c[1]) == kTimestampExt) {
    sec = BigEndian32(c + 2);
    *p = c + 6;
  } else if (tag == 0xd7 && int8_t(c[1]) == kTimestampExt) {
    uint64_t v = BigEndian64(c + 2);
    nsec = int64_t(v >> 34);
    sec = int64_t(v & ((uint64_t(1) << 34) - 1));
    *p = c + 10;
  } else if (tag == 0xc7 && uint8_t(c[1]) == 12 && int8_t(c[2]) == kTimestampExt) {
    nsec = BigEndian32(c + 3);
    sec = int64_t(BigEndian64(c + 7));
    *p = c + 15;
  } else {
    return base::Fail("Time: not a timestamp");
  }
  // The 64- and 96-bit forms can carry up to 2^30-1 and 2^32-1 nanoseconds, so the range is
  // checked here.
  if (nsec > 999999999) return base::Fail("Time: nanoseconds out of range");
  // Far beyond any clock; keeps the product in range.
  if (sec > (int64_t(1) << 33) || sec < -(int64_t(1) << 33)) return base::Fail("Time: out of range");
  // Within ±2^33 s the product is at most about 8.59e18, below INT64_MAX of about 9.22e18, and
  // adding nsec keeps it there.
  return sec * 1000000000 + nsec;
}

// Accepts any MessagePack integer width. Positive values arrive as MP_UINT and must not exceed
// INT64_MAX, so cf 80 00 00 00 00 00 00 00 fails.
base::Result<int64_t> DecodeInt(const char** p) {
  switch (mp_typeof(**p)) {
    case MP_UINT: {
      uint64_t v = mp_decode_uint(p);
      if (v > uint64_t(INT64_MAX)) return base::Fail("value out of range");
      return int64_t(v);
    }
    case MP_INT:
      return mp_decode_int(p);
    default:
      return base::Fail("value is not an integer");
  }
}

// Writes into the record's existing map, so a figure map given twice merges and the later entries
// win: CPU {a:1,b:2} then {a:-1} reads as {a:-1,b:2}. A nil map leaves the map unchanged.
base::Status DecodeValues(const char** p, std::string_view field, StatsRecord::Values* out) {
  if (mp_typeof(**p) == MP_NIL) {
    mp_decode_nil(p);
    return {};
  }
  if (mp_typeof(**p) != MP_MAP) return base::Fail("{}: not a map", field);
  uint32_t n = mp_decode_map(p);
  for (uint32_t i = 0; i < n; ++i) {
    if (mp_typeof(**p) != MP_STR) return base::Fail("{}: key is not text", field);
    uint32_t len;
    const char* key = mp_decode_str(p, &len);
    auto v = DecodeInt(p);
    if (!v) return base::Fail(v.error().Wrap(field));
    (*out)[std::string(key, len)] = *v;
  }
  return {};
}

// Searches the twelve figure keys in turn and returns nullptr for a key the record does not know.
StatsRecord::Values* FieldOf(StatsRecord& r, std::string_view key) {
  for (const auto& f : kFigureKeys<StatsRecord::Values>)
    if (f.key == key) return &(r.*f.member);
  return nullptr;
}

// Whether [p, end) holds exactly one whole value. The library's own check
// counts pending elements in an int that a container's 32-bit count can
// overflow, taking a short buffer for a whole one; here no container may
// announce more elements than bytes remain, which also keeps the library's
// skipping below within int.
bool WholeValue(const char* p, const char* end) {
  // pending is the number of values still to be read. Each needs at least one byte, so a count
  // beyond end - p fails on the next pass instead of being walked.
  int64_t pending = 1;
  while (pending > 0) {
    if (p >= end || pending > end - p) return false;
    --pending;
    switch (mp_typeof(*p)) {
      case MP_ARRAY:
        // mp_check_array reports a header cut short by the buffer end as a positive number of
        // missing bytes.
        if (mp_check_array(p, end) > 0) return false;
        pending += mp_decode_array(&p);
        break;
      case MP_MAP:
        if (mp_check_map(p, end) > 0) return false;
        // Each map entry is a key and a value; int64 holds twice a 32-bit count without overflow.
        pending += 2 * int64_t(mp_decode_map(&p));
        break;
      default:
        // For scalars, strings and extensions, mp_check checks their lengths and advances p past
        // them.
        if (mp_check(&p, end) != 0) return false;
    }
  }
  // Any byte after the value makes the check fail.
  return p == end;
}

}  // namespace

// Rounds toward minus infinity: -999999999 ns gives s = 0 with a negative remainder, so the result
// is -1.
int64_t StatsRecord::Unix() const {
  int64_t s = TimeNanos / 1000000000;
  return TimeNanos % 1000000000 < 0 ? s - 1 : s;
}

// Pairs the two kFigureKeys instantiations by index, which works because both come from the same
// template list. A name missing from a map leaves that figure at 0.
Counters CountersOf(const StatsRecord& r, const std::string& name) {
  Counters c;
  for (size_t i = 0; i < kFigureCount; ++i) {
    const auto& m = r.*kFigureKeys<StatsRecord::Values>[i].member;
    if (auto it = m.find(name); it != m.end()) c.*kFigureKeys<int64_t>[i].member = it->second;
  }
  return c;
}

// 0x80 | 13 is fixmap 0x8d. All twelve figure maps follow Time, empty ones included.
std::string EncodeStatsRecord(const StatsRecord& r) {
  std::string out;
  out.push_back(char(0x80 | (1 + kFigureCount)));
  PutStr(out, "Time");
  PutTime(out, r.TimeNanos);
  for (const auto& f : kFigureKeys<StatsRecord::Values>) PutMap(out, f.key, r.*f.member);
  return out;
}

base::Result<StatsRecord> DecodeStatsRecord(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  // Checks the whole buffer once, so the decoding below never reads past it.
  if (bytes.size() > kMaxFrameBytes) return base::Fail("record of {} bytes is too large", bytes.size());
  // An empty buffer fails here, as does one with bytes after the value.
  if (!WholeValue(p, end)) return base::Fail("truncated or malformed MessagePack");
  if (mp_typeof(*p) != MP_MAP) return base::Fail("record is not a map");
  StatsRecord r;
  bool timed = false;
  // From here on, msgpuck's unchecked decoders read within the checked buffer.
  uint32_t n = mp_decode_map(&p);
  for (uint32_t i = 0; i < n; ++i) {
    if (mp_typeof(*p) != MP_STR) return base::Fail("record key is not text");
    uint32_t len;
    const char* k = mp_decode_str(&p, &len);
    std::string_view key(k, len);
    // Time may appear at any position; if it is given twice, the later one is kept.
    if (key == "Time") {
      auto t = DecodeTimestamp(&p);
      if (!t) return base::Fail(t.error());
      r.TimeNanos = *t;
      timed = true;
    } else if (auto* field = FieldOf(r, key)) {
      if (auto s = DecodeValues(&p, key, field); !s) return base::Fail(s.error());
    } else {
      // Skips the value of an unknown key, whatever its type.
      mp_next(&p);
    }
  }
  // Frames are ordered by their time; one without it could not be placed.
  if (!timed) return base::Fail("record has no Time");
  return r;
}

}  // namespace agentwire
