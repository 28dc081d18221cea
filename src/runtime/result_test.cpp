#include "runtime/result.h"

#include <gtest/gtest.h>

namespace qb::runtime {
namespace {

// Errors are told apart by code: the same words without the code are
// another error, and wrapping an error in more text keeps its code.
TEST(Error, IsToldApartByCodeNeverByText) {
  struct Case {
    const char* name;
    Error e;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"eof", Error::Eof(), ErrorCode::kEof, "EOF"},
      {"eof's text alone", Error("EOF"), ErrorCode::kNone, "EOF"},
      {"time-out", Error::TimedOut("read tcp: i/o timeout"), ErrorCode::kTimedOut, "read tcp: i/o timeout"},
      {"time-out's text alone", Error("read tcp: i/o timeout"), ErrorCode::kNone, "read tcp: i/o timeout"},
      {"wrapped time-out", Error::TimedOut("i/o timeout").Wrapped("dial tcp 10.0.0.1:443: "), ErrorCode::kTimedOut,
       "dial tcp 10.0.0.1:443: i/o timeout"},
      {"wrapped eof", Error::Eof().Wrapped("proxy: failed to read greeting: "), ErrorCode::kEof,
       "proxy: failed to read greeting: EOF"},
      {"coded", Error(ErrorCode::kNoSuchFlag, "no such flag -x"), ErrorCode::kNoSuchFlag, "no such flag -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.IsEof(), c.code == ErrorCode::kEof);
    EXPECT_EQ(c.e.IsTimeout(), c.code == ErrorCode::kTimedOut);
  }
  EXPECT_EQ(Error::Eof(), Error(ErrorCode::kEof, "EOF"));
  EXPECT_FALSE(Error::Eof() == Error("EOF"));
  EXPECT_FALSE(Error::TimedOut("x") == Error("x"));
}

}  // namespace
}  // namespace qb::runtime
