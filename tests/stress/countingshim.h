// A capture library that stands between the program and the stand-in library: it forwards
// every call and counts and fingerprints every packet the library delivers, so the stress
// test can tell exactly which deliveries the packet store must hold.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fingerprint of one packet: FNV-1a over the timestamp and the bytes.
static inline uint64_t shim_packet_hash(uint64_t timestamp, const uint8_t* bytes, size_t length)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i) {
        h ^= (timestamp >> (8 * i)) & 0xFF;
        h *= 0x100000001b3ull;
    }
    for (size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// The deliveries are folded into a prefix hash, H(n + 1) = H(n) * kShimPrime + hash(packet n),
// so the hash of deliveries a..b-1 is H(b) - H(a) * kShimPrime^(b-a) (all modulo 2^64).
#define SHIM_PRIME 0x9E3779B97F4A7C15ull

// Where an epoch (the time since the last shim_mark) begins.
typedef struct shim_epoch {
    uint64_t index;   // deliveries before the mark
    uint64_t prefix;  // H(index)
    int has_first;    // a packet has been delivered since the mark
    uint64_t first_timestamp;
    uint64_t first_hash;  // of the first packet delivered after the mark
} shim_epoch;

// Packets delivered since the library was loaded.
uint64_t shim_delivered(void);
// Starts an epoch at the current delivery count.
void shim_mark(void);
void shim_current_epoch(shim_epoch* epoch);
// H(n), while n is among the recent deliveries the shim remembers; 0 when it is not.
int shim_prefix(uint64_t n, uint64_t* hash);
// How many recent prefix hashes are remembered.
uint64_t shim_window(void);

#ifdef __cplusplus
}
#endif
