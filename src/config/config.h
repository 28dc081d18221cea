#pragma once
// The process's one option registry: every setting of the agent, filled from
// the command line, the environment, JSON configuration files, the parameter
// store and the web API, with the source of every value kept.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/flagset.h"
#include "config/parameter_store.h"
#include "config/values.h"

namespace qb::config {

// CurrentOption is one option's current text, the source that set it ("" when
// none did) and whether its value is a secret.
struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
};

// CurrentOptions maps every registered option's name to its CurrentOption.
using CurrentOptions = std::map<std::string, CurrentOption>;

// Config is the option registry. The program fills its identity before the
// first Init; the option setups then define their options on `flags` (or
// through Add) and Parse resolves them once. It keeps pointers to its own
// fields, so it is never copied or moved.
class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::unique_ptr<FlagSet> flags;  // the option set, made by the first Init
  std::string Name;
  qb::config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;                                             // the variable of config-file
  std::string EnvPrefix;                                              // "QB" reads QB_MAX_CONN and the like
  std::string ParameterStorePrefix;                                   // the variable of parameter-store-prefix
  std::vector<std::string> hidden;                                    // names left out of the help text
  std::set<std::string, std::less<>> sensitive;                       // names whose value is a secret
  std::map<std::string, std::map<std::string, std::string>> bundles;  // always empty here
  std::map<std::string, std::string> sources;                         // option name -> source name
  std::unique_ptr<ParameterStore> ssmClient;

  // The environment entries ("NAME=value") that Parse reads; unset means the
  // process environment, in its order.
  std::optional<std::vector<std::string>> Environ;
  // Makes ssmClient (nullptr: no client); unset means NewSsmClient over the
  // process environment.
  std::function<std::unique_ptr<ParameterStore>()> NewParameterStore;

  // kMaxFileSize is the largest configuration file read: far above any real
  // one, it bounds what a wrong path (a log file, say) makes the parse hold.
  static constexpr size_t kMaxFileSize = size_t{16} << 20;

  // Init makes the option set and the built-in options on its first call;
  // every call starts new, empty source tables.
  void Init();

  // Add defines an option bound to `ref`, its kind worked out from the type:
  // a plain kind, a value object, or a distinct type over a plain 64-bit or
  // boolean representation; anything else is a programming error (Fault).
  template <typename T>
  void Add(T& ref, std::string_view name, std::string_view usage);

  // Hide leaves the named options out of the help text; a name may come
  // before its option, twice, or never.
  template <typename... N>
  void Hide(const N&... names) {
    (hidden.emplace_back(names), ...);
  }
  void Hide(const std::vector<std::string>& names) { hidden.insert(hidden.end(), names.begin(), names.end()); }

  // Usage prints the help text and the table of current values to stdout.
  void Usage(bool showHidden);
  // JSONUsage says what the JSON form of the help text shows, and how.
  struct JSONUsage {
    bool showHidden = false;  // hidden options too, each option with its scope
    bool indent = false;      // two spaces per level; off, one line
  };
  // UsageJSON prints the JSON form of the help text to stdout.
  void UsageJSON(JSONUsage o);
  // MarshalJSON is the JSON form with every option and its scope.
  std::string MarshalJSON();
  // The texts that Usage and UsageJSON print.
  std::string UsageText(bool showHidden);
  std::string UsageJSONText(JSONUsage o);

  // CurrentConfig reports every option's value (unmasked), source and
  // sensitivity.
  CurrentOptions CurrentConfig() const;

  // Parse resolves every option once: the process's command line ("cmdline")
  // or `args` ("args"), the environment, the configuration files and the
  // parameter store. The version, help and help-json switches print and end
  // the process with code 0.
  Status Parse();
  Status Parse(std::span<const std::string> args);

  // WarnUnknownKeys logs one warning for every key of the agent's own
  // configuration files that named no option in the last Parse, and forgets
  // them. The caller calls it once it knows that the run goes on: a run that
  // prints and exits says nothing of them.
  void WarnUnknownKeys();

  // WarnUnreadArguments logs one warning when the last Parse left arguments
  // of its command line unread: the first of them, how many there are, and
  // the options among them by name only, as their values may be secrets. It
  // may be said again where the log goes later.
  void WarnUnreadArguments() const;

  // SetMultipleWithSource sets every registered, still unset option that
  // `values` names, recording `source`; values that do not set are dropped.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // Normalize turns environment entries with the prefix EnvPrefix + "_" into
  // option names and values; a later entry wins.
  std::map<std::string, std::string> Normalize(std::span<const std::string> environ) const;

 private:
  bool isHidden(std::string_view name) const;
  std::vector<std::string> environment() const;
  Status parseWith(std::span<const std::string> args, std::string_view source);
  Status collectBundleHits(std::span<const std::string> args, std::span<const std::string> env);
  Status makeSsmClient();
  Status setMultiple(std::string_view source, const std::map<std::string, std::string>& values);
  // FileOwner tells the agent's own configuration files from the shared ones.
  enum class FileOwner { kAgent, kShared };
  Status readFiles();
  Status readFile(const std::string& name, FileOwner owner);
  Status readJsonBuffer(std::string_view name, std::string_view data, FileOwner owner);
  Result<std::map<std::string, std::string>> readParameterStore(const std::string& prefixes);
  void changedOpts(const std::map<std::string, std::string>& before, std::string_view source);
  bool flagWasSet(std::string_view name) const;
  std::map<std::string, std::string> flattenFlagset() const;

  // ConfigFile as the first Init found it: the default list of files.
  std::string defaultConfigFile_;
  // The (file, key) pairs of the agent's own files that named no option in
  // this parse, in the order found, each once.
  std::vector<std::pair<std::string, std::string>> unknownKeys_;
  std::set<std::pair<std::string, std::string>> unknownSeen_;
  // The arguments after the end of the options in this parse.
  std::vector<std::string> unread_;
  bool versionFlag_ = false;
  bool helpFlag_ = false;
  bool helpJSONFlag_ = false;
};

// ProcessConfig is the process-wide registry.
Config& ProcessConfig();

// SetProcessArgs hands the registry the program's arguments; Parse() reads the
// ones after the program's name. Without it Parse() reads /proc/self/cmdline.
void SetProcessArgs(int argc, const char* const* argv);

namespace detail {

// ReprOf names the plain kind that a distinct type stands on, or void.
template <typename T, typename = void>
struct ReprOf {
  using type = void;
};
template <typename T>
struct ReprOf<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  using type = std::conditional_t<
      std::is_same_v<U, bool>, bool,
      std::conditional_t<sizeof(U) == 8, std::conditional_t<std::is_signed_v<U>, int64_t, uint64_t>, void>>;
};
template <typename T>
struct ReprOf<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == 8>> {
  using type = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
};

template <typename T>
constexpr bool kPlainKind = std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, Duration> ||
                            std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>;

// UnsupportedKind raises the fault of Add for a variable of no supported kind.
[[noreturn]] void UnsupportedKind(std::string_view name);

}  // namespace detail

template <typename T>
void Config::Add(T& ref, std::string_view name, std::string_view usage) {
  using detail::BoundValue;
  using Repr = typename detail::ReprOf<T>::type;
  // NOLINTNEXTLINE(bugprone-branch-clone): first and last branch are never compiled together
  if constexpr (std::is_const_v<T>) {
    detail::UnsupportedKind(name);
  } else if constexpr (detail::kPlainKind<T>) {
    flags->Define(name, usage, std::make_unique<BoundValue<T>>(&ref));
  } else if constexpr (ValueObject<T>) {
    flags->Var(&ref, name, usage);
  } else if constexpr (!std::is_void_v<Repr>) {
    flags->Define(name, usage, std::make_unique<BoundValue<T, Repr>>(&ref));
  } else {
    detail::UnsupportedKind(name);
  }
}

}  // namespace qb::config
