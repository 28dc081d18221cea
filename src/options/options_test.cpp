#include "options/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "core/digest/digest.h"
#include "support/tempdir.h"

namespace qb::options {
namespace {

// DriverOptions is a registry of the driver's options under the program's
// identity that reads no environment and no default file. The process-wide
// tag delimiters, bound to one of them, are put back at its end.
struct DriverOptions {
  DriverOptions() {
    cfg.Name = "qb-ruruz-query";
    cfg.Version = "1.7.916";
    cfg.ConfigFile = "/nonexistent/qb-ruruz-query.conf";
    cfg.EnvPrefix = "QB";
    cfg.Environ = std::vector<std::string>{};
    cfg.Init();
    Register(cfg, opts);
  }
  ~DriverOptions() { (void)core::digest::delimitersFlag.Set(delimiters); }

  std::string delimiters = core::digest::delimitersFlag.String();
  config::Config cfg;
  Options opts;
};

// The digest's list and delimiter options: what the help text shows of them,
// and that every source sets them and is recorded.
TEST(DriverOptions, DigestListsAndDelimitersFromEverySource) {
  struct Case {
    std::string name;
    std::string helpLine;
    std::string value;  // set, and read back as the current value
  };
  const Case cases[] = {
      {"tag-delimiters",
       "  -tag-delimiters=\"= \"         A 2-character string representing the delimiters between name-value pairs "
       "and tags, respectively\n",
       ":;"},
      {"tag-blacklist", "  -tag-blacklist=\"uuid\"        List of comma separated tags to be ignored\n", "a,b"},
      {"digest-pfx-collapse",
       "  -digest-pfx-collapse=\"temp_,tmp_\"\n                               List of comma separated prefixes that "
       "trigger aggresive digesting of the rest of the identifier\n",
       "x_"},
      {"digest-stopwords",
       "  -digest-stopwords=\"\"         List of comma separated words that trigger digest truncation\n", "limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      DriverOptions d;
      EXPECT_NE(d.cfg.UsageText(true).find(c.helpLine), std::string::npos) << d.cfg.UsageText(true);
    }
    {
      DriverOptions d;
      ASSERT_TRUE(d.cfg.Parse(std::vector<std::string>{"-" + c.name + "=" + c.value}).ok());
      config::CurrentOption got = d.cfg.CurrentConfig().at(c.name);
      EXPECT_EQ(got.Value, c.value);
      EXPECT_EQ(got.Source, "args");
    }
    {
      qb::test::TempDir dir;
      DriverOptions d;
      d.cfg.ConfigFile = dir.Write("agent.conf", "{\"" + c.name + "\":\"" + c.value + "\"}");
      ASSERT_TRUE(d.cfg.Parse(std::vector<std::string>{}).ok());
      config::CurrentOption got = d.cfg.CurrentConfig().at(c.name);
      EXPECT_EQ(got.Value, c.value);
      EXPECT_EQ(got.Source, "cfgfile");
    }
  }
}

}  // namespace
}  // namespace qb::options
