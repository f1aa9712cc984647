// The sequence word that guards every slot of a series file (layout in
// header.h). Writers in this process, writers through other mappings of the
// same file and readers share no lock: a writer owns a slot from a successful
// compare-and-swap that sets bit 63 until an exchange that clears it and
// leaves the count two higher; a reader takes a payload only when the word
// was the same, and not busy, before and after it.
//
// With the 12-byte stride the word may sit on a 4-byte boundary and straddle
// a cache line or a page. Ordinary 8-byte loads and stores are not atomic
// there, and atomic types that demand 8-byte alignment cannot be used, so:
//  - writers change the word only with locked instructions (lock cmpxchg,
//    xchg), which x86-64 keeps atomic at any address;
//  - readers, who map the file read-only and so cannot use a locked
//    instruction, load the two aligned 4-byte halves. A torn pair is caught
//    because every real busy word is odd: a word is taken as busy when bit 63
//    is set or its low bit is, and the low half only ever grows, so an equal
//    low half before and after the payload means no write came between.
// Payload fields are always aligned to their own width.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>

#if !defined(__x86_64__)
#error "the series file slot protocol relies on x86-64 locked instructions at unaligned addresses"
#endif

namespace format {

inline constexpr uint64_t kBusyBit = uint64_t(1) << 63;

// How long a writer waits on a word that stays busy with one value before it
// takes the slot over: the writer holding it died between acquire and release.
inline constexpr std::chrono::milliseconds kDefaultTakeover{1000};

inline uint32_t Load32(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED); }
inline uint64_t Load64(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_RELAXED); }
inline void Store32(uint8_t* p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELAXED); }
inline void Store64(uint8_t* p, uint64_t v) { __atomic_store_n(reinterpret_cast<uint64_t*>(p), v, __ATOMIC_RELAXED); }
inline double LoadF64(const uint8_t* p) { return std::bit_cast<double>(Load64(p)); }
inline void StoreF64(uint8_t* p, double v) { Store64(p, std::bit_cast<uint64_t>(v)); }

inline uint64_t LoadSeq(const uint8_t* p) {
  uint32_t lo = __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
  uint32_t hi = __atomic_load_n(reinterpret_cast<const uint32_t*>(p + 4), __ATOMIC_ACQUIRE);
  return uint64_t(hi) << 32 | lo;
}

inline bool SeqBusy(uint64_t s) { return (s & kBusyBit) != 0 || (s & 1) != 0; }

namespace detail {
struct Word {  // alignment 1: the operand may sit anywhere
  unsigned char b[8];
};
inline bool Cas(uint8_t* p, uint64_t expected, uint64_t desired) {
  bool ok;
  asm volatile("lock cmpxchgq %3, %1"
               : "=@ccz"(ok), "+m"(*reinterpret_cast<Word*>(p)), "+a"(expected)
               : "r"(desired)
               : "memory");
  return ok;
}
inline void Exchange(uint8_t* p, uint64_t v) {
  asm volatile("xchgq %0, %1" : "+r"(v), "+m"(*reinterpret_cast<Word*>(p)) : : "memory");
}
}  // namespace detail

// Takes the slot whose word is at p; answers the word now held, which
// ReleaseSlot needs. Waits (spinning, never sleeping) while another writer
// holds it, and takes over a word that stays busy with one value for longer
// than `takeover`.
uint64_t AcquireSlot(uint8_t* p, std::chrono::nanoseconds takeover = kDefaultTakeover);

// Leaves the word not busy and even, above every value it held before.
inline void ReleaseSlot(uint8_t* p, uint64_t held) { detail::Exchange(p, ((held & ~kBusyBit) | 1) + 1); }

// Reads a slot as one consistent payload: calls read() between two loads of
// the word and answers true when they agree and are not busy. A busy word
// answers false at once: readers never wait for writers. Gives up (false)
// after a few rounds of changes under a writer that keeps rewriting it.
template <class F>
bool ReadStable(const uint8_t* p, F&& read) {
  for (int round = 0; round < 64; ++round) {
    uint64_t s1 = LoadSeq(p);
    if (SeqBusy(s1)) return false;
    read();
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (LoadSeq(p) == s1) return true;
  }
  return false;
}

}  // namespace format
