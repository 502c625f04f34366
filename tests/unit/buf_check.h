// check_buf: every invariant a Buf promises, for the tests of the buffer
// and of what writes into one.
#ifndef VG_TEST_BUF_CHECK_H
#define VG_TEST_BUF_CHECK_H

#include <gtest/gtest.h>

#include <cstring>

#include "base/buf.h"

// Checks every invariant a Buf promises; call it after each operation.
inline void check_buf(const Buf &b) {
  if (buf_failed(&b)) {
    EXPECT_EQ(b.data, nullptr) << "a failed Buf keeps no text";
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, BUF_FAILED);
    EXPECT_STREQ(buf_text(&b), "");
    return;
  }
  if (!b.data) {
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
    return;
  }
  EXPECT_LE(b.len + 1, b.cap);
  EXPECT_EQ(b.data[b.len], '\0');
  EXPECT_EQ(strlen(b.data), b.len) << "the text holds a NUL of its own";
  uint64_t c = b.cap;
  EXPECT_GE(c, BUF_FIRST_CAP);
  EXPECT_LE(c, BUF_MAX_CAP);
  EXPECT_EQ(c % 1024, 0u);
  c /= 1024;
  EXPECT_EQ(c & (c - 1), 0u) << "cap " << b.cap << " is not 1024 times a power of two";
}

#endif
