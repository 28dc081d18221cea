// libFuzzer target: any text as an option value of every kind, and through
// the text helpers. A value that sets must read back from its own text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/flagset.h"
#include "config/text.h"
#include "config/values.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::config;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto b = ParseBool(text); b.ok()) Check(ParseBool(BoolText(*b)).value() == *b);
  if (auto i = ParseInt64(text); i.ok()) Check(ParseInt64(Int64Text(*i)).value() == *i);
  if (auto u = ParseUint64(text); u.ok()) Check(ParseUint64(Uint64Text(*u)).value() == *u);
  if (auto f = ParseFloat64(text); f.ok() && !std::isnan(*f)) {
    Check(ParseFloat64(Float64Text(*f)).value() == *f);
  }
  if (auto d = ParseDuration(text); d.ok()) Check(ParseDuration(DurationValueText(*d)).value() == *d);

  StringSlice list;
  if (list.Set(text).ok()) {
    StringSlice again;
    Check(again.Set(list.String()).ok());
  }
  StringChoose choice = NewStringChoose("no", {"name", "value", "both"});
  (void)choice.Set(text);
  Check(!choice.String().empty());

  (void)ScrubUTF8(text);
  // What is masked stays masked: masking again finds the same passwords.
  const std::string masked = RedactURLPasswords(text);
  Check(RedactURLPasswords(masked) == masked);
  return 0;
}
