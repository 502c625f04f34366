// lanes.h: sixteen bytes at a time, for the byte searches that look at
// every byte of a large text (base's text_find and text_end, the JSON key
// search). V is a vector of 16 bytes: SSE2 on x86-64, which every such
// processor has, so nothing is asked of it at run time; portable code
// elsewhere, and wherever VG_SCAN_PORTABLE is defined, so that the tests
// can hold both forms to the same cases on one machine.
//
// Everything here has internal linkage: a test build compiles some files
// with the portable form beside others without it.
#ifndef VG_LANES_H
#define VG_LANES_H

#include <cstdint>
#include <cstring>

namespace {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

namespace lanes16 {

using V = Bytes16;

// Bit i set when byte i of `eq` (each 0x00 or 0xFF) is set.
[[maybe_unused]] uint64_t bits(V eq) {
#if defined(__SSE2__) && !defined(VG_SCAN_PORTABLE)
  using Chars16 = char __attribute__((vector_size(16)));
  return (uint16_t)__builtin_ia32_pmovmskb128((Chars16)eq);
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The top bit of each byte, gathered into the top byte by one multiply.
  uint64_t half[2];
  memcpy(half, &eq, sizeof half);
  const uint64_t top = 0x8080808080808080ULL, gather = 0x0002040810204081ULL;
  return ((half[0] & top) * gather >> 56) | (((half[1] & top) * gather >> 56) << 8);
#else
  uint64_t m = 0;
  for (int i = 0; i < 16; i++) m |= (uint64_t)(eq[i] >> 7) << i;
  return m;
#endif
}

// The 16 bytes at `p`, which may lie anywhere.
[[maybe_unused]] V load(const char *p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}

// `c` in every byte.
[[maybe_unused]] V splat(char c) {
  V v;
  memset(&v, (unsigned char)c, sizeof v);
  return v;
}

}  // namespace lanes16

}  // namespace

#endif
