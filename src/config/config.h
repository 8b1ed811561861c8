// The configuration framework: a registry of options fed from layered
// sources. Sources are consulted in the order command line, environment
// ("PREFIX_NAME" variables), JSON configuration files, parameter store and
// finally the API (applied later by SetMultipleWithSource); each source sets
// only options that no earlier source set. The source of every option is
// recorded and reported by CurrentConfig. A value an option refuses is an
// error from every source, naming the source (the variable, the file, the
// parameter); names that are no option are ignored outside the command
// line. A Config is filled on one thread
// (registration, Parse, API values) and read-only afterwards.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/flagset.h"
#include "config/ssm.h"
#include "config/value.h"
#include "core/fault.h"

namespace agent::config {

// Source names recorded per option.
inline constexpr char kSourceCmdline[] = "cmdline";
inline constexpr char kSourceArgs[] = "args";
inline constexpr char kSourceEnviron[] = "environ";
inline constexpr char kSourceCfgfile[] = "cfgfile";
inline constexpr char kSourceAwsps[] = "awsps";
inline constexpr char kSourceApi[] = "api";

struct CurrentOption {
  std::string Value;   // text form; "<sensitive>" for a sensitive option
  std::string Source;  // empty for a default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

using ParameterStoreFactory =
    std::function<absl::StatusOr<std::unique_ptr<ParameterStore>>(const EnvLookup&)>;

class Config {
 public:
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  // Printed after the version line by `version` (the libraries in use);
  // called only then, as asking a library its version may load it.
  std::function<std::string()> VersionDetails;
  // Printed between the name line and the option listing of the text usage
  // ("Usage: NAME [-option=value ...]"); nothing when empty.
  std::string UsageLine;
  std::string ConfigFile;            // bound to "config-file"
  std::string EnvPrefix;             // e.g. "TW"
  std::string ParameterStorePrefix;  // bound to "parameter-store-prefix"

  // Creates the registry named Name with the framework's options on first
  // use; on every call starts with no recorded bundles and sources.
  void Init();
  void Hide(const std::vector<std::string>& names);
  // Options whose values are masked in usage, CurrentConfig and errors.
  void MarkSensitive(const std::string& name);
  // An option whose value is shown (usage, CurrentConfig) through `show`,
  // which hides the secret part of it (a password inside a URL).
  void SetRedactor(const std::string& name, std::function<std::string(const std::string&)> show);

  // Registers an option bound to *value (which must outlive the Config).
  // A type the registry cannot handle raises a Fault.
  template <typename T>
  void Add(T* value, std::string_view name, std::string_view help) {
    std::unique_ptr<Value> v = MakeValue(value);
    if (!v) throw Fault("variable type not supported for option " + std::string(name));
    AddValue(std::move(v), name, help);
  }
  void AddValue(std::unique_ptr<Value> value, std::string_view name, std::string_view help);

  // Reads every source: the process arguments (source "cmdline"), or `args`
  // (source "args"). Prints the version, usage or JSON usage and exits with
  // status 0 when asked to.
  absl::Status Parse();
  absl::Status Parse(const std::vector<std::string>& args);

  // Applies option texts under a source name (the API's configuration);
  // bundle presets are expanded. Names that are no option are ignored; every
  // refused value is reported ("configuration from SOURCE: ..."), the others
  // are applied all the same.
  absl::Status SetMultipleWithSource(const std::string& source,
                                     const std::map<std::string, std::string>& values);

  CurrentOptions CurrentConfig() const;
  // Text usage / JSON description on the output stream.
  void Usage(bool show_hidden);
  void UsageJSON(bool show_hidden, bool indent);
  // The JSON description with every option and its scope.
  std::string MarshalJSON();

  FlagSet& flags();
  bool IsSet(std::string_view name) const;
  std::string SourceOf(std::string_view name) const;
  bool IsHidden(std::string_view name) const;

  // --- process context; the defaults are the real process's ---------------
  void SetProcessArgs(std::vector<std::string> args) { process_args_ = std::move(args); }
  void SetEnviron(std::vector<std::string> environ) { environ_ = std::move(environ); }
  void SetOutput(std::ostream* out) { out_ = out; }
  // Called to end the process after version/usage output.
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  void SetParameterStoreFactory(ParameterStoreFactory f) { ssm_factory_ = std::move(f); }

 private:
  absl::Status ParseFrom(const std::string& source, const std::vector<std::string>& first);
  absl::Status TrialPass(const std::string& source, const std::vector<std::string>& first);
  void RecordBundles(const std::string& source, std::set<std::string>* recorded);
  absl::Status ApplyBundles(const std::string& source);
  // Sets every option of `values` not set yet, recording `source`; returns
  // the last error.
  absl::Status SetMultiple(const std::string& source,
                           const std::map<std::string, std::string>& values);
  // Like SetMultiple, but every refused value is reported, prefixed with
  // origin(name); names that are no option are skipped.
  absl::Status SetReporting(const std::string& source,
                            const std::map<std::string, std::string>& values,
                            const std::function<std::string(const std::string&)>& origin);
  // Option name -> value of the prefixed variables; *keys (when given) gets
  // option name -> variable name.
  std::map<std::string, std::string> NormalizedEnviron(
      std::map<std::string, std::string>* keys) const;
  absl::Status ReadConfigFiles();
  absl::Status ReadConfigFile(const std::string& path);
  // Option name -> value, and option name -> the parameter's full name.
  absl::Status ReadParameterStore(std::map<std::string, std::string>* out,
                                  std::map<std::string, std::string>* full_names);
  void EnsureRegistry();
  std::string Marshal(bool show_all);
  void Exit(int status);

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::function<std::string(const std::string&)>> redactors_;
  // The value as it may be shown: masked, redacted or as it is.
  std::string Shown(const std::string& name, const std::string& value) const;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<ParameterStore> ssm_client_;

  bool version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  std::vector<std::string> process_args_;
  std::vector<std::string> environ_;
  std::ostream* out_;
  std::function<void(int)> exit_;
  ParameterStoreFactory ssm_factory_;
};

}  // namespace agent::config
