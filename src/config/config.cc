/*
 * Fills the registered options from the command line or an argument list, then the environment,
 * the config files and the parameter store. An option marked as set is skipped by later sources,
 * so the earlier source wins. ParseFrom first runs TrialPass to learn which bundles each source
 * selects, then applies the sources for real, with the expansions of those bundles slotted in
 * beside them. sources_ remembers where a value came from, and the remaining methods report the
 * options as usage text, JSON or a map of current values.
 */
#include "config/config.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/config_file.h"
#include "core/format.h"
#include "log/log.h"
#include "nlohmann/json.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace agent::config {
namespace {

// A parameter store that keeps handing out continuation tokens must not keep
// the agent reading for ever: 1000 pages of 10 parameters is far beyond any
// real configuration path.
constexpr int kMaxParameterPages = 1000;

// Empty entries are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty entry,
// because the loop also runs when start equals the size. Callers skip the empty ones.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// A file's whole number of seven digits or more reaches its option in
// exponent form ("1e+06"), which an integer option refuses: the error then
// quotes a value the file does not hold. Says how to write it instead.
std::string ExponentHint(const std::string& value) {
  if (value.find('e') == std::string::npos) return "";
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  // Gives a hint only when the entire text is a finite whole number below 1e19. "1e+06" parses to
  // 1000000 and yields the advice to write "1000000"; "25e-2" is 0.25 and yields nothing.
  if (end == value.c_str() || *end != '\0' || !std::isfinite(v) || v != std::trunc(v) ||
      std::fabs(v) >= 1e19) {
    return "";
  }
  return core::Sprintf(" (a JSON number of the file is read as %q; write it as the text \"%.0f\")",
                       value, v);
}

std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

Config::Config() : out_(&std::cout) {
  // Copied once at construction, so later changes to the process environment do not show up in
  // environ_.
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) environ_.emplace_back(*e);
  exit_ = [](int status) { log::ExitProcess(status); };
  // Only stored here. ParseFrom calls it when a parameter store prefix is set, so a run without
  // one resolves no AWS settings.
  ssm_factory_ = [](const EnvLookup& env) -> absl::StatusOr<std::unique_ptr<ParameterStore>> {
    auto settings = AwsSettings::Resolve(env);
    if (!settings.ok()) return settings.status();
    auto client = SsmClient::Create(*std::move(settings));
    if (!client.ok()) return client.status();
    return std::unique_ptr<ParameterStore>(std::move(*client));
  };
}

// Builds the registry on first use; later calls return at once. flags_ must be assigned before the
// AddValue calls below, since AddValue calls this method again and would otherwise recurse without
// end.
void Config::EnsureRegistry() {
  if (flags_) return;
  flags_ = std::make_unique<FlagSet>(Name);
  AddValue(MakeValue(&ConfigFile), "config-file", "Read configuration from this array of files");
  AddValue(MakeValue(&ParameterStorePrefix), "parameter-store-prefix",
           "Parameter store prefixes comma separated");
  AddValue(MakeValue(&version_), "version", "Show version and exit");
  AddValue(MakeValue(&help_), "help", "Show this usage message");
  // Shares help_ with the option above, so either spelling asks for help; "h" is then hidden from
  // the listing.
  AddValue(MakeValue(&help_), "h", "Show this usage message");
  AddValue(MakeValue(&help_json_), "help-json", "Show this usage message as JSON");
  hidden_.push_back("h");
}

// Drops the sources and bundle expansions of an earlier parse. The registry, the option values and
// the set marks are left as they are.
void Config::Init() {
  EnsureRegistry();
  bundles_.clear();
  sources_.clear();
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::SetRedactor(const std::string& name,
                         std::function<std::string(const std::string&)> show) {
  redactors_[name] = std::move(show);
}

// Sensitivity is checked first, so a redactor registered for a sensitive option is never
// consulted.
std::string Config::Shown(const std::string& name, const std::string& value) const {
  if (sensitive_.count(name) > 0) return "<sensitive>";
  auto it = redactors_.find(name);
  return it == redactors_.end() ? value : it->second(value);
}

// Works before or after the option is registered: the name is remembered in sensitive_, and
// AddValue copies the mark to a flag that is added later.
void Config::MarkSensitive(const std::string& name) {
  sensitive_.insert(name);
  if (flags_) {
    if (Flag* f = flags_->Lookup(name)) f->sensitive = true;
  }
}

void Config::AddValue(std::unique_ptr<Value> value, std::string_view name, std::string_view help) {
  EnsureRegistry();
  Flag& f = flags_->Register(std::move(value), name, help);
  f.sensitive = sensitive_.count(f.name) > 0;
}

FlagSet& Config::flags() {
  EnsureRegistry();
  return *flags_;
}

bool Config::IsSet(std::string_view name) const { return flags_ && flags_->IsSet(name); }

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(std::string(name));
  return it == sources_.end() ? std::string() : it->second;
}

bool Config::IsHidden(std::string_view name) const {
  for (const std::string& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

void Config::Exit(int status) {
  // Flushed first, because exit_ may end the process without flushing this stream.
  out_->flush();
  exit_(status);
}

absl::Status Config::Parse() { return ParseFrom(kSourceCmdline, process_args_); }

absl::Status Config::Parse(const std::vector<std::string>& args) {
  return ParseFrom(kSourceArgs, args);
}

// Turns matching variables into option names. With EnvPrefix "AGENT", the entry
// "AGENT_LOG_LEVEL=a=b" gives the name "log-level" and the value "a=b", since only the first '='
// splits. When keys is given, it maps "log-level" back to "AGENT_LOG_LEVEL" for error messages.
std::map<std::string, std::string> Config::NormalizedEnviron(
    std::map<std::string, std::string>* keys) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : environ_) {
    size_t eq = entry.find('=');
    // The size check keeps the unsigned length below from wrapping when the prefix itself contains
    // an '='.
    if (eq == std::string::npos || entry.compare(0, prefix.size(), prefix) != 0 ||
        eq < prefix.size()) {
      continue;
    }
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out[name] = entry.substr(eq + 1);
    if (keys != nullptr) (*keys)[name] = entry.substr(0, eq);
  }
  return out;
}

// Carries on after a failure and returns the last error, so one bad value does not keep the others
// from being set. Unlike SetReporting, it counts an unknown name as an error.
absl::Status Config::SetMultiple(const std::string& source,
                                 const std::map<std::string, std::string>& values) {
  absl::Status last;
  for (const auto& [name, text] : values) {
    if (flags_->IsSet(name)) continue;
    absl::Status s = flags_->Set(name, text);
    if (s.ok()) {
      sources_[name] = source;
    } else {
      last = s;
    }
  }
  return last;
}

// Tries every value and joins the failures with "; ", so the operator sees them all at once. The
// origin callback supplies the text that says where a value came from.
absl::Status Config::SetReporting(const std::string& source,
                                  const std::map<std::string, std::string>& values,
                                  const std::function<std::string(const std::string&)>& origin) {
  std::string errors;
  for (const auto& [name, text] : values) {
    if (flags_->IsSet(name)) continue;
    absl::Status s = flags_->Set(name, text);
    if (s.ok()) {
      sources_[name] = source;
    } else if (!absl::IsNotFound(s)) {  // names that are no option are not ours to judge
      if (!errors.empty()) errors += "; ";
      errors += origin(name) + ": " + std::string(s.message());
    }
  }
  return errors.empty() ? absl::OkStatus() : absl::InvalidArgumentError(errors);
}

// A bundle belongs to the first source that selects it: one already recorded for the command line
// is passed over when the environment names it too. Within a source, emplace keeps the first value
// when two bundles expand to the same option.
void Config::RecordBundles(const std::string& source, std::set<std::string>* recorded) {
  for (const auto& f : flags_->flags()) {
    const Bundle* b = f->value->AsBundle();
    if (b == nullptr || !flags_->IsSet(f->name) || recorded->count(f->name) > 0) continue;
    recorded->insert(f->name);
    for (auto& [k, v] : b->Expansion()) bundles_[source].emplace(k, v);
  }
}

absl::Status Config::ApplyBundles(const std::string& source) {
  auto it = bundles_.find(source);
  if (it == bundles_.end()) return absl::OkStatus();
  return SetMultiple(source, it->second);
}

// Applies the arguments, the environment and the config files once, just to find the selected
// bundles. It puts back the set marks, ConfigFile and sources_, but other option values stay as
// the trial left them. Errors from the environment are dropped here; ParseFrom reports those that
// still matter when it applies the environment itself.
absl::Status Config::TrialPass(const std::string& source, const std::vector<std::string>& first) {
  const std::set<std::string> saved_actual = flags_->actual();
  const std::string saved_config_file = ConfigFile;
  const std::map<std::string, std::string> saved_sources = sources_;
  std::set<std::string> recorded;
  auto restore = [&] {
    flags_->set_actual(saved_actual);
    ConfigFile = saved_config_file;
    sources_ = saved_sources;
  };

  if (absl::Status s = flags_->Parse(first); !s.ok()) {
    restore();
    return s;
  }
  RecordBundles(source, &recorded);
  // Clears the marks made by the arguments. Otherwise the environment would skip those options,
  // and a bundle chosen there could be missed.
  flags_->set_actual(saved_actual);

  (void)SetMultiple(kSourceEnviron, NormalizedEnviron(nullptr));
  RecordBundles(kSourceEnviron, &recorded);
  flags_->set_actual(saved_actual);

  if (absl::Status s = ReadConfigFiles(); !s.ok()) {
    restore();
    return s;
  }
  RecordBundles(kSourceCfgfile, &recorded);
  restore();
  return absl::OkStatus();
}

absl::Status Config::ParseFrom(const std::string& source, const std::vector<std::string>& first) {
  Init();
  // The first '=' of an environment entry ends the variable's name, so no name can contain a
  // prefix like this.
  if (EnvPrefix.find('=') != std::string::npos) {
    return absl::InvalidArgumentError("invalid character in environment prefix: '='");
  }
  if (absl::Status s = TrialPass(source, first); !s.ok()) return s;

  ssm_client_.reset();
  // The prefix can already be known here, whichever source gives it, because TrialPass leaves this
  // value in place.
  if (!ParameterStorePrefix.empty()) {
    auto client = ssm_factory_(EnvLookupFrom(environ_));
    if (!client.ok()) {
      return absl::FailedPreconditionError("Failed to create ssm client: " +
                                           std::string(client.status().message()));
    }
    if (*client == nullptr) return absl::FailedPreconditionError("Failed to create ssm client");
    ssm_client_ = std::move(*client);
  }

  // Expansions go in before the arguments are parsed again, so an explicit argument overwrites
  // what its bundle set. TrialPass recorded the arguments' bundles under source alone, so at most
  // one of these two calls finds entries.
  if (absl::Status s = ApplyBundles(kSourceCmdline); !s.ok()) return s;
  if (absl::Status s = ApplyBundles(kSourceArgs); !s.ok()) return s;

  // Options whose text the command line changes are the command line's, even
  // where a bundle expansion set them a moment ago.
  std::map<std::string, std::string> snapshot;
  for (const std::string& name : flags_->actual()) {
    snapshot[name] = flags_->Lookup(name)->value->String();
  }
  if (absl::Status s = flags_->Parse(first); !s.ok()) return s;
  for (const std::string& name : flags_->actual()) {
    auto it = snapshot.find(name);
    const std::string before = it == snapshot.end() ? std::string() : it->second;
    if (flags_->Lookup(name)->value->String() != before) sources_[name] = source;
  }

  if (version_) {
    *out_ << core::Sprintf("%s version %v\n", Name, Version)
          << (VersionDetails ? VersionDetails() : std::string());
    Exit(0);
    // Reached only if the exit function returns.
    return absl::OkStatus();
  }

  // A bad value in the environment is as much an error as on the command
  // line; it names the variable so that the operator can find it.
  std::map<std::string, std::string> env_keys;
  const std::map<std::string, std::string> env = NormalizedEnviron(&env_keys);
  if (absl::Status s = SetReporting(kSourceEnviron, env,
                                    [&](const std::string& name) {
                                      const Flag* f = flags_->Lookup(name);
                                      // An error about a sensitive option names just the variable,
                                      // while other options also show the value, passed through
                                      // Shown.
                                      if (f != nullptr && f->sensitive) return env_keys[name];
                                      return env_keys[name] + "=" + Shown(name, env.at(name));
                                    });
      !s.ok()) {
    return s;
  }
  // Placed after the environment's own values and before the files, so an explicit variable beats
  // a bundle chosen in the environment, and that bundle beats a config file.
  if (absl::Status s = ApplyBundles(kSourceEnviron); !s.ok()) return s;

  // Has to follow the command line and the environment, since either can name the files to read.
  if (absl::Status s = ReadConfigFiles(); !s.ok()) return s;
  if (absl::Status s = ApplyBundles(kSourceCfgfile); !s.ok()) return s;

  std::map<std::string, std::string> stored;
  std::map<std::string, std::string> stored_names;
  if (absl::Status s = ReadParameterStore(&stored, &stored_names); !s.ok()) return s;
  if (absl::Status s = SetReporting(
          kSourceAwsps, stored,
          [&](const std::string& name) { return "parameter store " + stored_names[name]; });
      !s.ok()) {
    return s;
  }

  // Help waits until all the sources are in, so that the usage text can list the values in effect.
  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
  } else if (help_) {
    Usage(false);
    Exit(0);
  }
  return absl::OkStatus();
}

absl::Status Config::ReadConfigFiles() {
  // Files are read in the order given, and an option set by one is skipped in the next: with
  // "a.json,b.json" the first file wins.
  for (const std::string& path : SplitComma(ConfigFile)) {
    // An empty entry ("--config-file=" to read no file at all) names no file.
    if (path.empty()) continue;
    if (absl::Status s = ReadConfigFile(path); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status Config::ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the calls that follow may change errno.
    int err = errno;
    // A file named only by the default may be absent; one that was asked for must open.
    if (!flags_->IsSet("config-file")) return absl::OkStatus();
    return absl::NotFoundError("config file " + path + ": cannot open: " + std::strerror(err));
  }
  // One byte more than the decoder accepts, so that it can say the file is too large.
  std::string text(kMaxConfigFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reading up to the end of a shorter file sets the fail and end bits, which is the normal case
  // here. Only the bad bit means a real read error.
  if (in.bad()) {
    return absl::DataLossError("config file " + path + ": read error: " + std::strerror(errno));
  }
  // Cuts the buffer to the bytes actually read, so the decoder sees no zero padding.
  text.resize(static_cast<size_t>(in.gcount()));
  auto settings = DecodeConfigFile(path, text);
  if (!settings.ok()) return settings.status();
  for (const auto& [name, value] : *settings) {
    if (flags_->IsSet(name)) continue;
    absl::Status s = flags_->Set(name, value);
    if (absl::IsNotFound(s)) continue;  // a name that is no option of this program
    if (!s.ok()) {
      return absl::InvalidArgumentError("config file " + path + ": " + std::string(s.message()) +
                                        ExponentHint(value));
    }
    sources_[name] = kSourceCfgfile;
  }
  return absl::OkStatus();
}

absl::Status Config::ReadParameterStore(std::map<std::string, std::string>* out,
                                        std::map<std::string, std::string>* full_names) {
  if (ParameterStorePrefix.empty() || !ssm_client_) return absl::OkStatus();
  for (std::string path : SplitComma(ParameterStorePrefix)) {
    if (path.empty()) continue;
    // With the slash in place, stripping the path from "/agent/prod/log-level" leaves "log-level"
    // and not "/log-level".
    if (path.back() != '/') path += '/';
    std::string token;
    for (int page = 0;; ++page) {
      // Checked before each request, so a path gets at most 1000 requests; an empty token normally
      // ends the loop long before that.
      if (page == kMaxParameterPages) {
        return absl::ResourceExhaustedError(core::Sprintf(
            "parameter store %s: more than %d pages; giving up", path, kMaxParameterPages));
      }
      auto got = ssm_client_->GetParametersByPath(path, true, token);
      if (!got.ok()) {
        // Keeps the store's status code and only adds the path to the message, so callers can
        // still act on the kind of failure.
        return absl::Status(got.status().code(),
                            "parameter store " + path + ": " + std::string(got.status().message()));
      }
      for (const Parameter& p : got->parameters) {
        std::string name = p.name;
        if (name.compare(0, path.size(), path) == 0) name.erase(0, path.size());
        // An earlier path beats a later one for the same option. The full name is recorded only
        // for the winner, so an error names the parameter whose value was used.
        if (out->emplace(name, p.value).second) (*full_names)[name] = p.name;  // first wins
      }
      token = got->next_token;
      if (token.empty()) break;
    }
  }
  return absl::OkStatus();
}

// Takes values from an extra source and sets only options that are not yet set. Unknown names are
// ignored, and values for bundles are separated from plain ones because they also bring an
// expansion.
absl::Status Config::SetMultipleWithSource(const std::string& source,
                                           const std::map<std::string, std::string>& values) {
  EnsureRegistry();
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> expansion;
  for (const auto& [name, text] : values) {
    Flag* f = flags_->Lookup(name);
    if (f == nullptr) continue;
    const Bundle* b = f->value->AsBundle();
    if (b == nullptr) {
      plain[name] = text;
      continue;
    }
    // A bundle is taken only if nothing has been selected in it yet and it knows the preset;
    // otherwise the value is passed over without an error.
    if (b->selected().empty() && b->HasPreset(text)) {
      if (flags_->Set(name, text).ok()) {
        sources_[name] = source;
        for (auto& [k, v] : b->Expansion()) expansion.emplace(k, v);
      }
    }
  }
  const auto origin = [&](const std::string&) { return "configuration from " + source; };
  // Plain values go first, so they beat an expansion of the same option. Both calls run even if
  // the first one fails, and the plain error is then the one returned.
  absl::Status plain_status = SetReporting(source, plain, origin);
  absl::Status expansion_status = SetReporting(source, expansion, origin);
  return plain_status.ok() ? expansion_status : plain_status;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  for (const auto& f : flags_->flags()) {
    CurrentOption o;
    o.Sensitive = sensitive_.count(f->name) > 0;
    // Goes through Shown, so a sensitive option appears here as "<sensitive>".
    o.Value = Shown(f->name, f->value->String());
    o.Source = SourceOf(f->name);
    out[f->name] = std::move(o);
  }
  return out;
}

void Config::Usage(bool show_hidden) {
  EnsureRegistry();
  std::ostream& out = *out_;
  out << Name << " is " << Synopsis << "\n\n";
  if (!UsageLine.empty()) out << UsageLine << "\n\n";
  const std::vector<const Flag*> sorted = flags_->Sorted();
  for (const Flag* f : sorted) {
    if (!show_hidden && IsHidden(f->name)) continue;
    std::string line = "  -" + f->name + "=" + core::Quote(f->def_value);
    // Lines up the help text: an entry of 24 characters gets six spaces, while one of 31 or more
    // puts its help on the next line, indented to the same column.
    if (line.size() < 31) {
      line = Pad(std::move(line), 30);
    } else {
      line += "\n" + std::string(30, ' ');
    }
    out << line << ' ' << f->usage << '\n';
  }
  out << "\n  Flag                         Current value\n" << std::string(44, '-') << '\n';
  for (const Flag* f : sorted) {
    if (!show_hidden && IsHidden(f->name)) continue;
    out << core::Sprintf("  -%-27s %q\n", f->name, Shown(f->name, f->value->String()));
  }
  out.flush();
}

// The ordered JSON type keeps the keys in the order they are added here. Hidden options and the
// "scope" key appear only with show_all.
std::string Config::Marshal(bool show_all) {
  EnsureRegistry();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (const Flag* f : flags_->Sorted()) {
    const bool hidden = IsHidden(f->name);
    if (!show_all && hidden) continue;
    nlohmann::ordered_json o;
    o["name"] = f->name;
    o["description"] = f->usage;
    o["default"] = f->def_value;
    if (show_all) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  }
  doc["options"] = std::move(options);
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw on them.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Config::MarshalJSON() { return Marshal(true); }

void Config::UsageJSON(bool show_hidden, bool indent) {
  std::string text = Marshal(show_hidden);
  if (indent) {
    // Indents by parsing the compact text again, so both forms have the same content and key
    // order.
    text = nlohmann::ordered_json::parse(text).dump(2, ' ', false,
                                                    nlohmann::json::error_handler_t::replace);
  }
  *out_ << text << '\n';
  out_->flush();
}

}  // namespace agent::config
