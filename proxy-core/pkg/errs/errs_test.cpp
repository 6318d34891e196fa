/*
 * Checks that a wrapped error joins its prefixes outermost first while the original code stays
 * reachable for Is and the classifying functions, and that each Unwrap peels off one prefix.
 */
#include "pkg/errs/errs.h"

#include <gtest/gtest.h>

#include "pkg/strfmt/sprintf.h"

namespace {

TEST(Errs, ChainTextAndCauses) {
  auto refused = errs::FromCode(std::make_error_code(std::errc::connection_refused), "Connection refused");
  auto chain = errs::Wrap("连接目标失败: ", errs::Wrap("连接服务器失败: ", refused));
  EXPECT_EQ(chain.Text(), "连接目标失败: 连接服务器失败: Connection refused");
  EXPECT_TRUE(chain.Is(std::errc::connection_refused));
  EXPECT_FALSE(errs::IsTimeout(chain));
  EXPECT_EQ(chain.Unwrap().Unwrap().Text(), "Connection refused");
  EXPECT_EQ(strfmt::Sprintf("处理连接失败: %v", chain), "处理连接失败: " + chain.Text());

  // A system ETIMEDOUT counts as a time-out like our own.
  EXPECT_TRUE(errs::IsTimeout(errs::Wrap("x: ", errs::Timeout())));
  EXPECT_TRUE(errs::IsTimeout(errs::FromCode(std::error_code(ETIMEDOUT, std::system_category()))));
  EXPECT_TRUE(errs::IsEOF(errs::Wrap("a: ", errs::EndOfStream())));
  EXPECT_FALSE(errs::IsClosed(errs::EndOfStream()));
  EXPECT_EQ(errs::Closed().Text(), "use of closed network connection");

  // Wrapping an empty error gives an empty error, so adding a prefix never turns success into
  // failure.
  EXPECT_FALSE(errs::Wrap("prefix: ", errs::Error()));
  // New makes an error from text alone, and this one matches no timed_out condition.
  EXPECT_FALSE(errs::New("plain").Is(std::errc::timed_out));
}

}  // namespace
