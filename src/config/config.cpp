#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/text.h"
#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/text.h"

extern char** environ;

namespace qb::config {

namespace {

using qb::runtime::Format;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr size_t kEntryWidth = 30;

std::optional<std::vector<std::string>>& ProcessArgs() {
  static std::optional<std::vector<std::string>> args;
  return args;
}

// CommandLine gives the program's arguments after its name.
std::vector<std::string> CommandLine() {
  if (ProcessArgs()) return *ProcessArgs();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// mapAdd copies every entry of `src` into `dst`.
void mapAdd(std::map<std::string, std::string>& dst, const std::map<std::string, std::string>& src) {
  for (const auto& [k, v] : src) dst[k] = v;
}

// JsonText turns a configuration-file value into the text its option parses:
// numbers through the float form, null "<nil>", arrays "[a b]", objects
// "map[k:v]".
std::string JsonText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Float64Text(v.get<double>());
    case Json::value_t::boolean:
      return BoolText(v.get<bool>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += JsonText(v[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + JsonText(e);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

void WriteStdout(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

namespace detail {
void UnsupportedKind(std::string_view name) {
  throw qb::runtime::Fault(Format("variable type not supported for option %s", name));
}
}  // namespace detail

Config& ProcessConfig() {
  static Config* cfg = new Config();  // never destroyed: options outlive every task
  return *cfg;
}

void SetProcessArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ProcessArgs() = std::move(args);
}

void Config::Init() {
  if (!flags) {
    flags = std::make_unique<FlagSet>(Name);
    defaultConfigFile_ = ConfigFile;
    flags->StringVar(&ConfigFile, "config-file", ConfigFile, "Read configuration from this array of files");
    flags->StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                     "Parameter store prefixes comma separated");
    flags->BoolVar(&versionFlag_, "version", false, "Show version and exit");
    flags->BoolVar(&helpFlag_, "help", false, "Show this usage message");
    flags->BoolVar(&helpFlag_, "h", false, "Show this usage message");
    flags->BoolVar(&helpJSONFlag_, "help-json", false, "Show this usage message as JSON");
    hidden.emplace_back("h");
    sensitive.clear();
  }
  bundles.clear();
  sources.clear();
}

bool Config::isHidden(std::string_view name) const {
  return std::find(hidden.begin(), hidden.end(), name) != hidden.end();
}

std::string Config::UsageText(bool showHidden) {
  Init();
  std::string out = Format("%s is %s\n\n", Name, Synopsis);
  flags->VisitAll([&](const Flag& f) {
    if (!showHidden && isHidden(f.name)) return;
    std::string entry = Format("  -%s=%q", f.name, f.def_value);
    if (CodePoints(entry) <= kEntryWidth) {
      entry = Format("%-30s", entry);
    } else {
      entry += "\n" + std::string(kEntryWidth, ' ');
    }
    out += entry + " " + f.usage + "\n";
  });
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  flags->VisitAll([&](const Flag& f) {
    if (!showHidden && isHidden(f.name)) return;
    std::string value = sensitive.count(f.name) ? std::string("<sensitive>") : RedactURLOption(f.value->String());
    out += Format("  -%-27s %q\n", f.name, value);
  });
  return out;
}

void Config::Usage(bool showHidden) { WriteStdout(UsageText(showHidden)); }

std::string Config::UsageJSONText(JSONUsage o) {
  Init();
  OrderedJson doc;
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  OrderedJson options = OrderedJson::array();
  flags->VisitAll([&](const Flag& f) {
    bool hide = isHidden(f.name);
    if (!o.showHidden && hide) return;
    OrderedJson opt;
    opt["name"] = f.name;
    opt["description"] = f.usage;
    opt["default"] = f.def_value;
    if (o.showHidden) opt["scope"] = hide ? "hidden" : "public";
    options.push_back(std::move(opt));
  });
  doc["options"] = std::move(options);
  return doc.dump(o.indent ? 2 : -1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

void Config::UsageJSON(JSONUsage o) { WriteStdout(UsageJSONText(o)); }

std::string Config::MarshalJSON() { return UsageJSONText({.showHidden = true}); }

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags) return out;
  flags->VisitAll([&](const Flag& f) {
    CurrentOption o;
    o.Value = f.value->String();
    if (auto it = sources.find(f.name); it != sources.end()) o.Source = it->second;
    o.Sensitive = sensitive.count(f.name) != 0;
    out.emplace(f.name, std::move(o));
  });
  return out;
}

std::vector<std::string> Config::environment() const {
  if (Environ) return *Environ;
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::map<std::string, std::string> Config::Normalize(std::span<const std::string> entries) const {
  std::map<std::string, std::string> out;
  std::string prefix = EnvPrefix + "_";
  for (const std::string& e : entries) {
    if (!e.starts_with(prefix)) continue;
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = e.substr(eq + 1);
  }
  return out;
}

namespace {
// A parse error may echo an argument or a value; the caller logs it, so URL
// passwords in it are masked here once for every caller.
Status Masked(Status st) {
  if (st.ok()) return st;
  return Error(RedactURLPasswords(st.error().message()));
}
}  // namespace

Status Config::Parse() {
  std::vector<std::string> args = CommandLine();
  return Masked(parseWith(args, "cmdline"));
}

Status Config::Parse(std::span<const std::string> args) { return Masked(parseWith(args, "args")); }

Status Config::parseWith(std::span<const std::string> args, std::string_view source) {
  Init();
  unknownKeys_.clear();
  unknownSeen_.clear();
  unread_.clear();
  if (EnvPrefix.find('=') != std::string::npos) return Error("invalid character in environment prefix: '='");
  std::vector<std::string> env = environment();

  if (Status st = collectBundleHits(args, env); !st.ok()) return st;
  if (!ParameterStorePrefix.empty() && !ssmClient) {
    if (Status st = makeSsmClient(); !st.ok()) return st;
  }

  std::map<std::string, std::string> before = flattenFlagset();
  if (Status st = flags->Parse(args); !st.ok()) return st;
  unread_.assign(args.begin() + static_cast<std::ptrdiff_t>(flags->Read()), args.end());
  // A "--" that nothing follows leaves nothing out.
  if (unread_.size() == 1 && unread_.front() == "--") unread_.clear();
  changedOpts(before, source);
  if (versionFlag_) {
    WriteStdout(Format("%s version %v\n", Name, Version));
    qb::runtime::ProcessExit(0);
  }
  (void)setMultiple("environ", Normalize(env));
  if (Status st = readFiles(); !st.ok()) return st;
  auto store = readParameterStore(ParameterStorePrefix);
  if (!store.ok()) return store.error();
  (void)setMultiple("awsps", *store);
  if (helpJSONFlag_) {
    UsageJSON({});
    qb::runtime::ProcessExit(0);
  }
  if (helpFlag_) {
    Usage(false);
    qb::runtime::ProcessExit(0);
  }
  return {};
}

Status Config::collectBundleHits(std::span<const std::string> args, std::span<const std::string> env) {
  // Each step starts unmarked, so each later one overrides the earlier; only
  // the values stay when the pass ends.
  auto marks = flags->Marks();
  std::string config_file = ConfigFile;
  std::map<std::string, std::string> saved_sources;
  mapAdd(saved_sources, sources);
  struct Restore {
    Config& c;
    std::set<std::string, std::less<>>& saved_marks;
    std::string& config_file;
    std::map<std::string, std::string>& saved_sources;
    ~Restore() {
      c.flags->SetMarks(saved_marks);
      c.ConfigFile = config_file;
      c.sources = saved_sources;
    }
  } restore{*this, marks, config_file, saved_sources};

  if (Status st = flags->Parse(args); !st.ok()) return st;
  flags->SetMarks(marks);
  (void)setMultiple("environ", Normalize(env));
  flags->SetMarks(marks);
  if (Status st = readFiles(); !st.ok()) return st;
  flags->SetMarks(marks);
  return {};
}

Status Config::makeSsmClient() {
  ssmClient = NewParameterStore ? NewParameterStore() : NewSsmClient();
  if (!ssmClient) return Error("Failed to create ssm client");
  return {};
}

Status Config::setMultiple(std::string_view source, const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  auto marked = flags->Marks();
  Status last;
  for (const auto& [name, text] : values) {
    if (marked.count(name) != 0) continue;
    Status st = flags->Set(name, text);
    if (st.ok()) {
      sources[name] = std::string(source);
    } else {
      last = st;
    }
  }
  return last;
}

Status Config::readFiles() {
  if (ConfigFile.empty()) return {};
  // The default list names the agent's own file first; the files after it
  // hold settings shared by the service's programs, so keys of other
  // programs are to be expected there. Files named by a source are the
  // agent's own, even the default ones.
  const bool defaults = !flagWasSet("config-file") && ConfigFile == defaultConfigFile_;
  const std::vector<std::string> names = Split(ConfigFile, ',');
  for (size_t i = 0; i < names.size(); ++i) {
    const FileOwner owner = defaults && i > 0 ? FileOwner::kShared : FileOwner::kAgent;
    if (Status st = readFile(names[i], owner); !st.ok()) return st;
  }
  return {};
}

Status Config::readFile(const std::string& name, FileOwner owner) {
  // Opened without waiting: a FIFO without a writer would hold the start-up
  // for ever. Reads of a regular file never wait anyway.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (flagWasSet("config-file")) return Error(Format("open %s: %s", name, std::strerror(err)));
    return {};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // A file that opens but cannot be read (a directory, say) is skipped.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return {};
  // Anything but a regular file may never end (a device, a FIFO) or block.
  if (!S_ISREG(st.st_mode)) return Error(Format("config-file %s: not a regular file", name));
  const auto tooLarge = [&] { return Error(Format("config-file %s: larger than %d bytes", name, kMaxFileSize)); };
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return tooLarge();
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (data.size() > kMaxFileSize) return tooLarge();
  }
  return readJsonBuffer(name, data, owner);
}

Status Config::readJsonBuffer(std::string_view name, std::string_view data, FileOwner owner) {
  // Only the first JSON value is read; text after it is left alone.
  std::istringstream in(ScrubUTF8(data));
  Json doc;
  try {
    in >> doc;
  } catch (const Json::exception& e) {
    return Error(Format("config-file %s: %s", name, e.what()));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Error(Format("config-file %s: configuration is not a JSON object but %s", name, doc.type_name()));
  }
  for (const auto& [key, value] : doc.items()) {
    if (flagWasSet(key)) continue;
    const std::string text = JsonText(value);
    Status st = flags->Set(key, text);
    if (!st.ok()) {
      if (st.error().code() == runtime::ErrorCode::kNoSuchFlag) {
        // Ignored, but kept to be said once: a misspelt key would otherwise
        // leave its option at the default without a word. Both passes read
        // the files.
        if (owner == FileOwner::kAgent && unknownSeen_.emplace(name, key).second) unknownKeys_.emplace_back(name, key);
        continue;
      }
      return st.error().Wrapped(Format("config-file %s: invalid value %q for key %s: ", name, text, key));
    }
    sources[key] = "cfgfile";
  }
  return {};
}

Result<std::map<std::string, std::string>> Config::readParameterStore(const std::string& prefixes) {
  std::map<std::string, std::string> out;
  if (prefixes.empty()) return out;
  if (!ssmClient) {
    if (Status st = makeSsmClient(); !st.ok()) return st.error();
  }
  for (std::string prefix : Split(prefixes, ',')) {
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::string token;
    for (;;) {
      auto page = ssmClient->GetParametersByPath(prefix, token);
      if (!page.ok()) return page.error();
      for (const Parameter& p : page->Parameters) {
        std::string key = p.Name.starts_with(prefix) ? p.Name.substr(prefix.size()) : p.Name;
        out.emplace(std::move(key), p.Value);  // the first prefix wins
      }
      // A service that hands back the token it was asked with would page
      // for ever; such a listing ends there.
      if (page->NextToken.empty() || page->NextToken == token) break;
      token = page->NextToken;
    }
  }
  return out;
}

void Config::changedOpts(const std::map<std::string, std::string>& before, std::string_view source) {
  flags->Visit([&](const Flag& f) {
    auto it = before.find(f.name);
    std::string was = it == before.end() ? std::string() : it->second;
    if (f.value->String() != was) sources[f.name] = std::string(source);
  });
}

bool Config::flagWasSet(std::string_view name) const { return flags->IsSet(name); }

std::map<std::string, std::string> Config::flattenFlagset() const {
  std::map<std::string, std::string> out;
  flags->Visit([&](const Flag& f) { out[f.name] = f.value->String(); });
  return out;
}

void Config::WarnUnknownKeys() {
  for (const auto& [file, key] : unknownKeys_) {
    qb::log::Warnf("config-file %s: key %q names no option; ignored", file, key);
  }
  unknownKeys_.clear();
  unknownSeen_.clear();
}

void Config::WarnUnreadArguments() const {
  if (unread_.empty()) return;
  // Only registered names are shown: a word that merely looks like an
  // option may be a value, a password say, that slipped past its option.
  std::vector<std::string> named;
  for (const std::string& arg : unread_) {
    std::string_view name(arg);
    if (name.size() < 2 || name[0] != '-') continue;
    name.remove_prefix(name[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (name.empty() || flags->Lookup(name) == nullptr) continue;
    std::string shown = "--" + std::string(name);
    if (std::find(named.begin(), named.end(), shown) == named.end()) named.push_back(std::move(shown));
  }
  qb::log::Warnf("%d %s ignored, from %q on, where the options end%s", unread_.size(),
                 unread_.size() == 1 ? "argument" : "arguments", RedactURLPasswords(unread_.front()),
                 named.empty() ? std::string() : "; options among them: " + qb::runtime::Join(named, ", "));
}

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> known;
  flags->VisitAll([&](const Flag& f) {
    if (auto it = values.find(f.name); it != values.end()) known.emplace(it->first, it->second);
  });
  (void)setMultiple(source, known);
}

}  // namespace qb::config
