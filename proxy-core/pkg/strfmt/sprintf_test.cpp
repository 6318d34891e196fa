/*
 * Checks rendering by type and verb, and the fixed results for formats that do not match their
 * arguments.
 */
#include "pkg/strfmt/sprintf.h"

#include <gtest/gtest.h>

namespace {

TEST(Sprintf, VerbsAndValues) {
  EXPECT_EQ(strfmt::Sprintf("socks5_port %d is already in use", 5080),
            "socks5_port 5080 is already in use");
  EXPECT_EQ(strfmt::Sprintf("测速失败: %v", std::string("boom")), "测速失败: boom");
  EXPECT_EQ(strfmt::Sprintf("%s=%v %v", "a", 7u, true), "a=7 true");
  EXPECT_EQ(strfmt::Sprintf("%.2f%%", 12.345), "12.35%");
  // Width, zero padding and left alignment must survive the length modifier that is inserted
  // before the verb.
  EXPECT_EQ(strfmt::Sprintf("%05d|%-3d|%x", 42, -1, 255u), "00042|-1 |ff");
}

TEST(Sprintf, MismatchedArgumentsNeverCrash) {
  EXPECT_EQ(strfmt::Sprintf("%d and %s"), "%!d(MISSING) and %!s(MISSING)");
  EXPECT_EQ(strfmt::Sprintf("only %s", "one", "two"), "only one");
  // A lone percent sign at the end has no verb and stays as text.
  EXPECT_EQ(strfmt::Sprintf("trailing %"), "trailing %");
}

}  // namespace
