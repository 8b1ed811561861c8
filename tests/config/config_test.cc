// Option sources and their precedence, command-line syntax, value types,
// configuration files, usage output and the API source.
#include "config/config.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace agent::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives a complete option parser inside the test process and checks which source supplies a
// value, how text becomes a typed value, and what errors, usage and JSON output say. The fixture
// builds a Config that writes through pointers into an Options record, while the environment,
// output, exit call and parameter store are replaced in memory. Table tests call Reset, adjust the
// new Config, then call Run, which writes the files and parses; adjustments made before Reset
// would be lost with the old Config. The exit hook throws ExitCalled with the status, so a help or
// version test can catch it and then inspect the captured output.
struct ExitCalled {
  int status;
};

// A parameter store held in memory, serving fixed pages; counts its calls.
class PagedStore final : public ParameterStore {
 public:
  // The default page of two makes a small list span several calls: five matching parameters need
  // three.
  explicit PagedStore(std::vector<Parameter> params, size_t page = 2)
      : params_(std::move(params)), page_(page) {}
  // A token is the decimal index of the next entry in the filtered list, not in params_, so the
  // same path has to be passed again with it.
  absl::StatusOr<ParametersPage> GetParametersByPath(const std::string& path, bool decrypt,
                                                     const std::string& token) override {
    ++calls;
    last_decrypt = decrypt;
    std::vector<Parameter> match;
    for (const Parameter& p : params_) {
      // Searching backwards from position 0 can match only at the start, so this is a plain text
      // prefix test; "/tw" would also match "/twx/a".
      if (p.name.rfind(path, 0) == 0) match.push_back(p);
    }
    size_t start = token.empty() ? 0 : std::stoul(token);
    ParametersPage out;
    for (size_t i = start; i < match.size() && i < start + page_; ++i) {
      out.parameters.push_back(match[i]);
    }
    // The token stays unset on the last page. Five matches give "2", then "4", then none, as 4 + 2
    // is not below 5. Four matches end after the second page, with no empty third one.
    if (start + page_ < match.size()) out.next_token = std::to_string(start + page_);
    return out;
  }
  int calls = 0;
  // Starts false, so a test that finds it true has also shown that the store was called.
  bool last_decrypt = false;

 private:
  std::vector<Parameter> params_;
  size_t page_;
};

// One row of the usage's current-value table: the name in 27 columns.
std::string CurrentLine(const std::string& name, const std::string& value) {
  // The name may have at most 27 characters, because the padding is an unsigned subtraction.
  // "max-conn" has 8 and gets 19 spaces, plus the one before the quote.
  return "  -" + name + std::string(27 - name.size(), ' ') + " \"" + value + "\"\n";
}

// The options of a small agent, registered on a fresh Config for each test.
struct Options {
  // The initial values are the defaults the tests expect, so changing 8000 here means changing the
  // rows that look for "8000".
  int64_t max_conn = 8000;
  std::string binding;
  std::string api_token;
  uint64_t host_id = 0;
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  bool dry_run = false;
  // Starts true, unlike dry_run, so that "--fetch-config=false" has a visible effect.
  bool fetch_config = true;
  StringSlice aggr_uri{"/var/run/agg.sock", "127.0.0.1:8034"};
  StringChoose support_ipv6 = NewStringChoose("auto", "false", "true");
  DelimiterPair tag_delimiters{"= "};
  // Each entry names another option registered by the fixture. "dry-run" has no equals sign and
  // stands for true, so fast sets two options and slow sets one.
  Bundle preset{{{"fast", {"max-conn=100", "dry-run"}}, {"slow", {"max-conn=10"}}}};
  // Sensitive like the token, but a number: malformed text makes it fail to parse, which lets
  // tests check that the error leaves the text out.
  int64_t pin = 0;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // Gives a table row a clean start, since values and sources set by the previous row would
  // otherwise remain. store_params_ and dir_ are kept: rows assign the first themselves, and files
  // of the same name are overwritten.
  void Reset() {
    cfg_ = std::make_unique<Config>();
    // Assigned in place, so the addresses passed to Add below are those of the same members after
    // every Reset.
    opts_ = Options();
    out_.str("");
    cfg_->Name = "tw-test";
    cfg_->Version = "1.2.3";
    cfg_->EnvPrefix = "TW";
    cfg_->ConfigFile = default_files_;
    // An empty environment keeps variables of the process that runs the tests from changing
    // results.
    cfg_->SetEnviron({});
    cfg_->SetOutput(&out_);
    // Throwing leaves Parse at the point where a program would end, so the code after the exit
    // call does not run.
    cfg_->SetExit([](int status) { throw ExitCalled{status}; });
    // The lambda reads store_params_ when it is called, so a test may fill it after Reset.
    // Ownership goes to the caller; store_ merely borrows the object and is valid only as long as
    // its owner keeps it.
    cfg_->SetParameterStoreFactory(
        [this](const EnvLookup&) -> absl::StatusOr<std::unique_ptr<ParameterStore>> {
          auto s = std::make_unique<PagedStore>(store_params_);
          store_ = s.get();
          return std::unique_ptr<ParameterStore>(std::move(s));
        });
    cfg_->Init();
    cfg_->MarkSensitive("api-token");
    cfg_->MarkSensitive("pin");
    cfg_->Add(&opts_.max_conn, "max-conn", "Track at most this many connections");
    cfg_->Add(&opts_.binding, "binding", "Bind strings");
    cfg_->Add(&opts_.api_token, "api-token", "The token to use for API communications");
    cfg_->Add(&opts_.host_id, "host-id", "Perform work related to this host ID");
    cfg_->Add(&opts_.robust_rate, "robust-rate", "Maximum permitted panics per second");
    cfg_->Add(&opts_.robust_timeout, "robust-timeout", "Maximum permitted time");
    cfg_->Add(&opts_.dry_run, "dry-run", "If enabled, writes to the API are muted");
    cfg_->Add(&opts_.fetch_config, "fetch-config", "Fetch configuration");
    cfg_->Add(&opts_.aggr_uri, "aggr-uri", "The URI of the aggregator");
    cfg_->Add(&opts_.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
    cfg_->Add(&opts_.tag_delimiters, "tag-delimiters", "Delimiters");
    cfg_->Add(&opts_.preset, "preset", "A preset of settings");
    cfg_->Add(&opts_.pin, "pin", "A secret number");
    // These two and the parser's own "h" are the three hidden options that the JSON test counts.
    cfg_->Hide({"dry-run", "fetch-config"});
  }

  // Parses the given command line with the environment and files of a row.
  absl::Status Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::vector<std::string>& files = {}) {
    std::string list;
    for (size_t i = 0; i < files.size(); ++i) {
      if (i > 0) list += ',';
      // The index becomes part of the file name, so the first entry is f0.json, the name the error
      // rows look for.
      list += dir_.Write("f" + std::to_string(i) + ".json", files[i]);
    }
    // Without files the list is left alone, so a test can set ConfigFile itself before calling
    // Run.
    if (!files.empty()) cfg_->ConfigFile = list;
    // Replaces the whole environment, so variables from an earlier Run on the same Config do not
    // carry over.
    cfg_->SetEnviron(env);
    cfg_->SetProcessArgs(args);
    return cfg_->Parse();
  }

  // Returns the text form, which lets rows for numbers, lists and booleans share one comparison.
  // The name must be registered, because the lookup result is dereferenced.
  std::string Value(const std::string& name) { return cfg_->flags().Lookup(name)->value->String(); }

  TempDir dir_;
  // Neither path is meant to exist. Missing default files are skipped, so a run without files of
  // its own falls through to the other sources.
  std::string default_files_ = "/nonexistent/tw-test.conf,/nonexistent/global.conf";
  std::unique_ptr<Config> cfg_;
  Options opts_;
  std::ostringstream out_;
  std::vector<Parameter> store_params_;
  // Null until the factory has run, which is why tests check it before reading the call count or
  // the decrypt flag.
  PagedStore* store_ = nullptr;
};

// The order, strongest first, is command line, environment, files, parameter store, default. A
// bundle ranks just below the direct settings of the source that selected it and above the next
// source: "--preset=slow" with TW_MAX_CONN=3 gives 10 from "cmdline", while "--preset=fast
// --max-conn=5" gives 5.
TEST_F(ConfigTest, PrecedenceAcrossSources) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> files;
    std::vector<Parameter> store;  // read when non-empty (prefix "/tw")
    const char* option;
    const char* value;
    // The empty string means that no source set the option and the default stands.
    const char* source;
  };
  // Weaker sources are not even parsed for an option already set: TW_MAX_CONN=abc passes when the
  // command line gives 5. In the paging row max-conn is the fifth of five parameters, so it is
  // found only if the third page is read. Among files, and among repeated store names, the first
  // value wins.
  const Row rows[] = {
      {"default", {}, {}, {}, {}, "max-conn", "8000", ""},
      {"command line beats environment",
       {"--max-conn=5"},
       {"TW_MAX_CONN=9"},
       {},
       {},
       "max-conn",
       "5",
       "cmdline"},
      {"environment alone", {}, {"TW_MAX_CONN=9000"}, {}, {}, "max-conn", "9000", "environ"},
      {"lower-case variable is not ours", {}, {"tw_max_conn=9000"}, {}, {}, "max-conn", "8000", ""},
      {"other prefix ignored",
       {},
       {"TWX_MAX_CONN=9000", "MAX_CONN=1"},
       {},
       {},
       "max-conn",
       "8000",
       ""},
      {"environment beats file",
       {},
       {"TW_MAX_CONN=7"},
       {R"({"max-conn": 6})"},
       {},
       "max-conn",
       "7",
       "environ"},
      {"unknown variable with our prefix ignored",
       {},
       {"TW_NO_SUCH_OPTION=abc"},
       {R"({"max-conn": 6})"},
       {},
       "max-conn",
       "6",
       "cfgfile"},
      {"first file wins",
       {},
       {},
       {R"({"max-conn": 1})", R"({"max-conn": 2})"},
       {},
       "max-conn",
       "1",
       "cfgfile"},
      {"later file fills what the first left",
       {},
       {},
       {R"({"binding": "a"})", R"({"max-conn": 2})"},
       {},
       "max-conn",
       "2",
       "cfgfile"},
      {"unknown name in a file is ignored",
       {},
       {},
       {R"({"nope": 1, "max-conn": 3})"},
       {},
       "max-conn",
       "3",
       "cfgfile"},
      {"file beats parameter store",
       {},
       {},
       {R"({"max-conn": 3})"},
       {{"/tw/max-conn", "4", "String"}},
       "max-conn",
       "3",
       "cfgfile"},
      {"parameter store beats default",
       {},
       {},
       {},
       {{"/tw/max-conn", "4", "String"}},
       "max-conn",
       "4",
       "awsps"},
      {"unknown store name ignored",
       {},
       {},
       {},
       {{"/tw/no-such-option", "x4", "String"}},
       "max-conn",
       "8000",
       ""},
      {"bad environment value never read when the command line set it",
       {"--max-conn=5"},
       {"TW_MAX_CONN=abc"},
       {},
       {},
       "max-conn",
       "5",
       "cmdline"},
      {"store reads every page",
       {},
       {},
       {},
       {{"/tw/a", "1", "String"},
        {"/tw/b", "2", "String"},
        {"/tw/c", "3", "String"},
        {"/tw/binding", "127.0.0.1:9200", "String"},
        {"/tw/max-conn", "77", "String"}},
       "max-conn",
       "77",
       "awsps"},
      {"first store value of a name wins",
       {},
       {},
       {},
       {{"/tw/max-conn", "11", "String"}, {"/tw/max-conn", "12", "String"}},
       "max-conn",
       "11",
       "awsps"},
      {"command-line bundle", {"--preset=fast"}, {}, {}, {}, "max-conn", "100", "cmdline"},
      {"command line beats its bundle",
       {"--preset=fast", "--max-conn=5"},
       {},
       {},
       {},
       "max-conn",
       "5",
       "cmdline"},
      {"bundle sets a boolean alone", {"--preset=fast"}, {}, {}, {}, "dry-run", "true", "cmdline"},
      {"environment bundle beats file",
       {},
       {"TW_PRESET=fast"},
       {R"({"max-conn": 7})"},
       {},
       "max-conn",
       "100",
       "environ"},
      {"environment beats environment bundle",
       {},
       {"TW_PRESET=fast", "TW_MAX_CONN=3"},
       {},
       {},
       "max-conn",
       "3",
       "environ"},
      {"file beats file bundle",
       {},
       {},
       {R"({"preset": "fast", "max-conn": 7})"},
       {},
       "max-conn",
       "7",
       "cfgfile"},
      {"file bundle beats store",
       {},
       {},
       {R"({"preset": "slow"})"},
       {{"/tw/max-conn", "4", "String"}},
       "max-conn",
       "10",
       "cfgfile"},
      {"command-line bundle beats environment",
       {"--preset=slow"},
       {"TW_MAX_CONN=3"},
       {},
       {},
       "max-conn",
       "10",
       "cmdline"},
      {"file number in shortest form",
       {},
       {},
       {R"({"robust-rate": 0.5})"},
       {},
       "robust-rate",
       "0.5",
       "cfgfile"},
      {"file boolean", {}, {}, {R"({"dry-run": true})"}, {}, "dry-run", "true", "cfgfile"},
      {"file list as text", {}, {}, {R"({"aggr-uri": "a,,b"})"}, {}, "aggr-uri", "a,b", "cfgfile"},
      {"file duration",
       {},
       {},
       {R"({"robust-timeout": "1m30s"})"},
       {},
       "robust-timeout",
       "1m30s",
       "cfgfile"},
      {"large unsigned from the environment",
       {},
       {"TW_HOST_ID=18446744073709551615"},
       {},
       {},
       "host-id",
       "18446744073709551615",
       "environ"},
      {"config-file named in the environment",
       {},
       {"TW_CONFIG_FILE=@F0"},
       {},
       {},
       "max-conn",
       "42",
       "cfgfile"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Reset();
    store_params_ = r.store;
    // Has to follow Reset, which replaces the Config holding the prefix. Rows without store
    // entries leave the prefix as the new Config has it.
    if (!r.store.empty()) cfg_->ParameterStorePrefix = "/tw";
    std::vector<std::string> env = r.env;
    for (std::string& e : env) {
      // The temporary directory's path is known only at run time, so the row carries a marker that
      // is swapped here for the real path.
      if (e == "TW_CONFIG_FILE=@F0")
        e = "TW_CONFIG_FILE=" + dir_.Write("env.json", R"({"max-conn": 42})");
    }
    absl::Status s = Run(r.args, env, r.files);
    // A failed ASSERT returns from the whole test, so the rows after it do not run. The checks
    // below it let the loop go on.
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(Value(r.option), r.value);
    // The value alone could be right by coincidence; the source shows where it came from.
    EXPECT_EQ(cfg_->SourceOf(r.option), r.source);
    if (!r.store.empty()) {
      ASSERT_NE(store_, nullptr);
      // The store has to be asked for decrypted values. This is checked for the row where a file
      // supplies the value too, so the store is read even then.
      EXPECT_TRUE(store_->last_decrypt);
    }
  }
}

// Parsing stops at the first argument that is not an option, and the remainder is kept as it
// stands. A double dash is dropped from that remainder, while a lone dash stays in it.
TEST_F(ConfigTest, CommandLineSyntax) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* option;
    const char* value;
    std::vector<std::string> rest;
  };
  // A boolean does not consume the next argument: "-dry-run false" sets true and leaves "false"
  // over. Other types do, even when it begins with a dash, so "--binding -x" stores "-x". A single
  // delimiter is padded with a space, so ":" reads back as ": ".
  const Row rows[] = {
      {"one dash and equals", {"-max-conn=5"}, "max-conn", "5", {}},
      {"two dashes and next argument", {"--max-conn", "6"}, "max-conn", "6", {}},
      {"value may start with a dash", {"--binding", "-x"}, "binding", "-x", {}},
      {"boolean alone is true", {"-dry-run"}, "dry-run", "true", {}},
      {"boolean takes no next argument", {"-dry-run", "false"}, "dry-run", "true", {"false"}},
      {"boolean with equals", {"--fetch-config=false"}, "fetch-config", "false", {}},
      {"boolean as 0", {"--fetch-config=0"}, "fetch-config", "false", {}},
      {"stops at the first non-option",
       {"run", "--max-conn=5"},
       "max-conn",
       "8000",
       {"run", "--max-conn=5"}},
      {"a lone dash is not an option",
       {"-", "--max-conn=5"},
       "max-conn",
       "8000",
       {"-", "--max-conn=5"}},
      {"double dash ends options",
       {"--max-conn=1", "--", "--max-conn=5"},
       "max-conn",
       "1",
       {"--max-conn=5"}},
      {"later repeat wins", {"--max-conn=1", "--max-conn=2"}, "max-conn", "2", {}},
      {"hex integer", {"--max-conn=0x10"}, "max-conn", "16", {}},
      {"empty string value", {"--binding="}, "binding", "", {}},
      {"list drops empty pieces", {"--aggr-uri=,a,,b,"}, "aggr-uri", "a,b", {}},
      {"choice", {"--support-ipv6=true"}, "support-ipv6", "true", {}},
      {"delimiters padded", {"--tag-delimiters=:"}, "tag-delimiters", ": ", {}},
      {"h is help", {}, "h", "false", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Reset();
    absl::Status s = Run(r.args);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(Value(r.option), r.value);
    // Comparing the leftovers catches an argument that was wrongly consumed or wrongly left, even
    // when the option's value is right.
    EXPECT_EQ(cfg_->flags().args(), r.rest);
  }
}

// The parse must fail and the message must let a user find the cause: the option, and for a file
// or variable also the place the value came from.
TEST_F(ConfigTest, BadInputNamesOptionAndProblem) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> files;
    // All of them must occur, in no particular order.
    std::vector<std::string> want;  // substrings of the error
  };
  const Row rows[] = {
      {"unknown option", {"--nope=1"}, {}, {}, {"flag provided but not defined: -nope"}},
      {"malformed number",
       {"--max-conn=12x"},
       {},
       {},
       {"invalid value \"12x\" for flag -max-conn", "not an integer"}},
      {"number out of range",
       {"--max-conn=9223372036854775808"},
       {},
       {},
       {"-max-conn", "value out of range"}},
      {"negative unsigned", {"--host-id=-1"}, {}, {}, {"-host-id", "not an unsigned integer"}},
      {"malformed float", {"--robust-rate=fast"}, {}, {}, {"-robust-rate", "not a number"}},
      {"duration without unit", {"--robust-timeout=5"}, {}, {}, {"-robust-timeout", "duration"}},
      {"bad boolean", {"--dry-run=maybe"}, {}, {}, {"-dry-run", "not a boolean"}},
      {"value outside a choice",
       {"--support-ipv6=maybe"},
       {},
       {},
       {"-support-ipv6", "value not allowed"}},
      {"empty list", {"--aggr-uri=,,"}, {}, {}, {"-aggr-uri", "empty list"}},
      {"three delimiters",
       {"--tag-delimiters=abc"},
       {},
       {},
       {"-tag-delimiters", "too many delimiters provided"}},
      {"unknown preset", {"--preset=warp"}, {}, {}, {"invalid bundle value warp"}},
      {"missing argument", {"--max-conn"}, {}, {}, {"flag needs an argument: -max-conn"}},
      {"bad syntax", {"---max-conn=1"}, {}, {}, {"bad flag syntax: ---max-conn=1"}},
      {"explicit config file missing",
       {"--config-file=/nonexistent/x.json"},
       {},
       {},
       {"config file /nonexistent/x.json", "cannot open", "No such file"}},
      {"config file from environment missing",
       {},
       {"TW_CONFIG_FILE=/nonexistent/y.json"},
       {},
       {"config file /nonexistent/y.json", "cannot open"}},
      {"file not JSON", {}, {}, {"max-conn = 5"}, {"f0.json", "not valid JSON"}},
      {"file not an object", {}, {}, {"[1, 2]"}, {"f0.json", "not a JSON object"}},
      // Every JSON number is read as a double, and one million prints as
      // 1e+06; the error says how to write such a number instead.
      {"one million for an integer",
       {},
       {},
       {R"({"max-conn": 1000000})"},
       {"f0.json", "invalid value \"1e+06\" for flag -max-conn",
        "(a JSON number of the file is read as \"1e+06\"; write it as the text \"1000000\")"}},
      {"bad file value",
       {},
       {},
       {R"({"support-ipv6": "yes"})"},
       {"f0.json", "-support-ipv6", "value not allowed"}},
      // A bad value in the environment names its variable, and all of them are listed.
      {"bad environment values",
       {},
       {"TW_MAX_CONN=abc", "TW_HOST_ID=-1"},
       {},
       {"TW_HOST_ID=-1: invalid value \"-1\" for flag -host-id: not an unsigned integer; "
        "TW_MAX_CONN=abc: invalid value \"abc\" for flag -max-conn: not an integer"}},
      {"bad sensitive environment value keeps the value out",
       {},
       {"TW_PIN=12345x"},
       {},
       {"TW_PIN: invalid value for flag -pin: not an integer"}},
      // A nested file is refused before the decoder recurses into it.
      {"file nested too deeply",
       {},
       {},
       {"{\"max-conn\":\n  " + std::string(16, '[') + "1" + std::string(16, ']') + "}"},
       {"f0.json: line 2, column 18: nested deeper than 16 levels"}},
      {"brackets inside texts do not count",
       {},
       {},
       {"{\"binding\": \"" + std::string(40, '[') + "\\\"{{{{{{{{{{{{{{{{{{{{\", \"max-conn\": x}"},
       {"f0.json: not valid JSON"}},
      {"file too large",
       {},
       {},
       {"{\"binding\": \"" + std::string(1 << 20, 'a') + "\"}"},
       {"f0.json: larger than 1048576 bytes"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Reset();
    absl::Status s = Run(r.args, r.env, r.files);
    ASSERT_FALSE(s.ok());
    for (const std::string& w : r.want) EXPECT_THAT(std::string(s.message()), HasSubstr(w));
  }
}

TEST_F(ConfigTest, BadParameterStoreValueNamesTheParameter) {
  // The second parameter is valid, so the exact comparison below also shows that only the bad one
  // is reported.
  store_params_ = {{"/tw/max-conn", "x4", "String"}, {"/tw/binding", "a", "String"}};
  cfg_->ParameterStorePrefix = "/tw";
  absl::Status s = Run({});
  EXPECT_EQ(
      s.message(),
      "parameter store /tw/max-conn: invalid value \"x4\" for flag -max-conn: not an integer");
}

// A default list may name absent files: the first entry is skipped and the second still supplies
// 3. A path given by option or variable is stricter, and its absence is an error.
TEST_F(ConfigTest, MissingDefaultConfigFileIsNotAnError) {
  cfg_->ConfigFile = "/nonexistent/a.conf," + dir_.Write("b.conf", R"({"max-conn": 3})");
  cfg_->SetProcessArgs({});
  ASSERT_TRUE(cfg_->Parse().ok());
  EXPECT_EQ(opts_.max_conn, 3);
}

TEST_F(ConfigTest, EmptyConfigFileListReadsNoFile) {
  // The file exists and would set 3, so a result of 8000 shows that the empty option replaced this
  // list.
  cfg_->ConfigFile = dir_.Write("b.conf", R"({"max-conn": 3})");
  absl::Status s = Run({"--config-file="});
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(opts_.max_conn, 8000);
}

// Masking covers errors, usage and CurrentConfig, but not the program's own variable, which has to
// receive the real value.
TEST_F(ConfigTest, SensitiveValueNeverInErrorsOrUsage) {
  absl::Status s = Run({"--pin=12345x"});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("-pin"));
  EXPECT_THAT(std::string(s.message()), Not(HasSubstr("12345x")));

  Reset();
  // Help is printed after the environment has been merged, so the token is already stored when the
  // usage text is built.
  EXPECT_THROW((void)Run({"--help"}, {"TW_API_TOKEN=s3cr3t-token"}), ExitCalled);
  EXPECT_THAT(out_.str(), Not(HasSubstr("s3cr3t-token")));
  EXPECT_THAT(out_.str(), HasSubstr(CurrentLine("api-token", "<sensitive>")));
  EXPECT_EQ(opts_.api_token, "s3cr3t-token");
  CurrentOptions cur = cfg_->CurrentConfig();
  EXPECT_EQ(cur["api-token"].Value, "<sensitive>");
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["api-token"].Source, "environ");
}

// Environment entries have the form NAME=value, so a name containing an equals sign could never be
// matched.
TEST_F(ConfigTest, EnvPrefixWithEqualsIsRefused) {
  cfg_->EnvPrefix = "T=W";
  absl::Status s = Run({});
  EXPECT_EQ(s.message(), "invalid character in environment prefix: '='");
}

// The store object already exists when the version is printed, but no page has been fetched and
// TW_MAX_CONN has not been applied.
TEST_F(ConfigTest, VersionExitsBeforeEnvironmentAndStore) {
  cfg_->ParameterStorePrefix = "/tw";
  store_params_ = {{"/tw/binding", "x", "String"}};
  try {
    (void)Run({"--version"}, {"TW_MAX_CONN=9"});
    // Reached only if Run returns without calling the exit hook.
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(out_.str(), "tw-test version 1.2.3\n");
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->calls, 0);
  EXPECT_EQ(cfg_->SourceOf("max-conn"), "");
}

// The usage has two parts: the options with their defaults, and a table of current values. One
// output therefore shows max-conn as 8000 in the first and 9000 in the second.
TEST_F(ConfigTest, HelpShowsMergedValuesAndHidesHidden) {
  cfg_->Synopsis = "a test agent";
  const std::string file = dir_.Write("a.conf", R"({"binding": "127.0.0.1:9200"})");
  try {
    (void)Run({"-h", "--config-file", file}, {"TW_MAX_CONN=9000"});
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 0);
  }
  const std::string u = out_.str();
  // A search limited to position 0 tests that the text begins with this line.
  EXPECT_EQ(u.rfind("tw-test is a test agent\n\n", 0), 0u) << u;
  // A default shorter than the column is padded; a longer one wraps.
  EXPECT_THAT(u,
              HasSubstr("  -max-conn=\"8000\"             Track at most this many connections\n"));
  // Descriptions start after 30 columns and a space. The max-conn entry takes 18 columns and is
  // padded to reach that point; this one is too long, so its description moves to the next line at
  // the same column.
  EXPECT_THAT(u, HasSubstr("  -aggr-uri=\"/var/run/agg.sock,127.0.0.1:8034\"\n" +
                           std::string(30, ' ') + " The URI of the aggregator\n"));
  EXPECT_THAT(u, HasSubstr("\n  Flag                         Current value\n" +
                           std::string(44, '-') + "\n"));
  EXPECT_THAT(u, HasSubstr(CurrentLine("max-conn", "9000")));
  EXPECT_THAT(u, HasSubstr(CurrentLine("binding", "127.0.0.1:9200")));
  // Written without an equals sign, so it covers both the option list and the table of current
  // values.
  EXPECT_THAT(u, Not(HasSubstr("-dry-run")));
  EXPECT_THAT(u, Not(HasSubstr("  -h=")));
  EXPECT_THAT(u, HasSubstr("  -help=\"false\""));

  // Listed in name order.
  EXPECT_LT(u.find("  -aggr-uri="), u.find("  -api-token="));
  EXPECT_LT(u.find("  -api-token="), u.find("  -binding="));

  // Clears the first usage text, so the checks below see only the one that includes hidden
  // options.
  out_.str("");
  cfg_->Usage(true);
  EXPECT_THAT(out_.str(), HasSubstr("  -dry-run=\"false\""));
  EXPECT_THAT(out_.str(), HasSubstr("  -h=\"false\""));
}

TEST_F(ConfigTest, HelpJsonListsPublicOptionsWithDefaults) {
  try {
    (void)Run({"--help-json"}, {"TW_MAX_CONN=9000"});
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 0);
  }
  const std::string text = out_.str();
  ASSERT_EQ(text.back(), '\n');
  // The first newline is also the last character, so the whole document is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "not on one line";
  // The ordered type keeps keys as they appear in the text. The plain json type sorts them, which
  // would make the key order checks below meaningless.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "options"}));
  EXPECT_EQ(doc["name"], "tw-test");
  EXPECT_EQ(doc["version"], "1.2.3");
  bool saw_max_conn = false;
  // An empty string sorts before any name, so the first comparison passes. The strict comparison
  // rules out duplicates as well as wrong order.
  std::string prev;
  for (auto& o : doc["options"]) {
    std::vector<std::string> ok;
    for (auto& [k, v] : o.items()) ok.push_back(k);
    EXPECT_EQ(ok, (std::vector<std::string>{"name", "description", "default"}));
    EXPECT_NE(o["name"], "dry-run");
    EXPECT_NE(o["name"], "h");
    EXPECT_LT(prev, o["name"].get<std::string>());
    prev = o["name"];
    if (o["name"] == "max-conn") {
      saw_max_conn = true;
      EXPECT_EQ(o["default"], "8000");  // defaults, not merged values
    }
  }
  // The checks inside the loop would pass on an empty list; this one needs max-conn to have been
  // there.
  EXPECT_TRUE(saw_max_conn);

  // Unlike the help output, this form includes hidden options and marks each with a scope. Key
  // order is not checked here, so the plain json type is enough.
  auto all = nlohmann::json::parse(cfg_->MarshalJSON());
  int hidden = 0;
  for (auto& o : all["options"]) {
    if (o["name"] == "dry-run" || o["name"] == "h" || o["name"] == "fetch-config") {
      EXPECT_EQ(o["scope"], "hidden");
      ++hidden;
    } else {
      EXPECT_EQ(o["scope"], "public");
    }
  }
  EXPECT_EQ(hidden, 3);
}

// Values from the API rank below the sources already read: max-conn keeps 5 from the command line
// and robust-rate keeps 2 from the file, while binding, which nothing had set, takes the new
// value. Unknown names are ignored without an error.
TEST_F(ConfigTest, ApiValuesFillOnlyOptionsNoOtherSourceSet) {
  ASSERT_TRUE(Run({"--max-conn=5"}, {}, {R"({"robust-rate": 2})"}).ok());
  absl::Status s = cfg_->SetMultipleWithSource("api", {{"max-conn", "1"},
                                                       {"robust-rate", "3"},
                                                       {"binding", "10.0.0.1:9200"},
                                                       {"host-id", "bad"},
                                                       {"pin", "secret-pin"},
                                                       {"no-such-option", "1"},
                                                       {"preset", "slow"}});
  // The bad value is reported with its source; the good ones still apply.
  EXPECT_EQ(s.message(),
            "configuration from api: invalid value \"bad\" for flag -host-id: not an unsigned "
            "integer; configuration from api: invalid value for flag -pin: not an integer");
  CurrentOptions cur = cfg_->CurrentConfig();
  EXPECT_EQ(cur["max-conn"].Value, "5");
  EXPECT_EQ(cur["max-conn"].Source, "cmdline");
  EXPECT_EQ(cur["robust-rate"].Value, "2");
  EXPECT_EQ(cur["robust-rate"].Source, "cfgfile");
  EXPECT_EQ(cur["binding"].Value, "10.0.0.1:9200");
  EXPECT_EQ(cur["binding"].Source, "api");
  // A refused value leaves both the option and its source as they were, so host-id still counts as
  // unset.
  EXPECT_EQ(cur["host-id"].Value, "0");
  EXPECT_EQ(cur["host-id"].Source, "");
  // The slow preset asks for max-conn=10, yet max-conn stayed at 5 above: a bundle from the API
  // does not override the command line either.
  EXPECT_EQ(cur["preset"].Value, "slow");
  EXPECT_EQ(cur["preset"].Source, "api");
  EXPECT_EQ(cur["dry-run"].Source, "");
  EXPECT_FALSE(cur["max-conn"].Sensitive);
  EXPECT_EQ(cur.count("no-such-option"), 0u);
  // The fixture does not add this option; Config registers it itself.
  EXPECT_EQ(cur.count("config-file"), 1u);
}

// Mistakes in registering options throw a Fault, whereas bad input from users comes back as a
// status.
TEST_F(ConfigTest, UnsupportedVariableTypeIsAFault) {
  struct Opaque {
    int x;
  } o{};
  try {
    cfg_->Add(&o, "opaque", "help");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "variable type not supported for option opaque");
  }
  int64_t a = 0;
  // A name can be registered once; the fixture has already added max-conn.
  EXPECT_THROW(cfg_->Add(&a, "max-conn", "again"), Fault);
}

TEST(ValueParsers, Table) {
  struct IntRow {
    const char* in;
    bool ok;
    int64_t v;
  };
  // A leading zero means octal, so "017" is 1 * 8 + 7 = 15 and "08" fails because 8 is not an
  // octal digit. Underscores are accepted only between digits. The last rows sit on the 64-bit
  // limits and one past the upper one.
  const IntRow ints[] = {{"0", true, 0},
                         {"-12", true, -12},
                         {"+7", true, 7},
                         {"0x1F", true, 31},
                         {"0b101", true, 5},
                         {"017", true, 15},
                         {"0o17", true, 15},
                         {"1_000", true, 1000},
                         {"1__0", false, 0},
                         {"_1", false, 0},
                         {"1_", false, 0},
                         {"", false, 0},
                         {"-", false, 0},
                         {"0x", false, 0},
                         {"08", false, 0},
                         {" 1", false, 0},
                         {"1e3", false, 0},
                         {"1.0", false, 0},
                         {"9223372036854775807", true, INT64_MAX},
                         {"-9223372036854775808", true, INT64_MIN},
                         {"9223372036854775808", false, 0}};
  for (const IntRow& r : ints) {
    SCOPED_TRACE(r.in);
    auto v = ParseInt(r.in);
    EXPECT_EQ(v.ok(), r.ok);
    // The result is dereferenced only when it holds a value, so a wrong refusal is reported by the
    // check above and the loop goes on.
    if (r.ok && v.ok()) {
      EXPECT_EQ(*v, r.v);
    }
  }
  // The second argument is the width in bits. 2147483648 is one more than a signed 32-bit number
  // can hold, while its negative is exactly the minimum.
  EXPECT_FALSE(ParseInt("2147483648", 32).ok());
  EXPECT_TRUE(ParseInt("-2147483648", 32).ok());
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseUint("18446744073709551616").ok());
  EXPECT_FALSE(ParseUint("-1").ok());
  EXPECT_FALSE(ParseUint("256", 8).ok());

  struct FloatRow {
    const char* in;
    bool ok;
    double v;
  };
  // "1e999" is beyond the range of a double and is refused, not turned into infinity.
  const FloatRow floats[] = {{"1", true, 1},       {"0.5", true, 0.5}, {"1e6", true, 1e6},
                             {"-2.5", true, -2.5}, {"", false, 0},     {" 1", false, 0},
                             {"1x", false, 0},     {"1e999", false, 0}};
  for (const FloatRow& r : floats) {
    SCOPED_TRACE(r.in);
    auto v = ParseFloat(r.in);
    EXPECT_EQ(v.ok(), r.ok);
    if (r.ok && v.ok()) {
      EXPECT_EQ(*v, r.v);
    }
  }

  using std::chrono::nanoseconds;
  struct DurRow {
    const char* in;
    bool ok;
    int64_t ns;
  };
  // Expected values are nanoseconds: "1m30s" is 60 + 30 seconds, or 90000000000. A unit is
  // required except for "0". The escaped bytes are the UTF-8 micro sign, equal to "us". The last
  // row has a valid form but does not fit in 64 bits of nanoseconds.
  const DurRow durs[] = {{"0", true, 0},
                         {"5s", true, 5000000000},
                         {"1.5s", true, 1500000000},
                         {"1m30s", true, 90000000000},
                         {"-1.5h", true, -5400000000000},
                         {"300ms", true, 300000000},
                         {"10us", true, 10000},
                         {"10\xC2\xB5s", true, 10000},
                         {"7ns", true, 7},
                         {".5s", true, 500000000},
                         {"5", false, 0},
                         {"", false, 0},
                         {"s", false, 0},
                         {"5d", false, 0},
                         {"1.s", true, 1000000000},
                         {"9999999999h", false, 0}};
  for (const DurRow& r : durs) {
    SCOPED_TRACE(r.in);
    auto v = ParseDuration(r.in);
    EXPECT_EQ(v.ok(), r.ok);
    if (r.ok && v.ok()) {
      EXPECT_EQ(v->count(), r.ns);
    }
  }

  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  EXPECT_FALSE(ParseBool("yes").ok());
}

TEST(ValueTypes, TextForms) {
  StringSlice s;
  EXPECT_EQ(s.String(), "");
  ASSERT_TRUE(s.Set("a,b").ok());
  // A list with no non-empty piece is an error, and the earlier list must survive it.
  EXPECT_FALSE(s.Set(",").ok());
  EXPECT_EQ(s.String(), "a,b") << "a failed set keeps the list";

  DelimiterPair d;
  EXPECT_EQ(d.String(), "= ");
  // Missing delimiters are filled with spaces, so empty text is accepted and gives two of them.
  ASSERT_TRUE(d.Set("").ok());
  EXPECT_EQ(d.String(), "  ");
  ASSERT_TRUE(d.Set(":;").ok());
  EXPECT_EQ(d.first(), ':');
  EXPECT_EQ(d.second(), ';');

  StringChoose c = NewStringChoose("auto", "false", "true");
  EXPECT_EQ(c.String(), "auto");
  // Choices are compared with case, so "AUTO" is not "auto".
  EXPECT_EQ(c.Set("AUTO").message(), "value not allowed");

  // Entries are split at the first equals sign, so "c=x=y" gives c the value "x=y", and an entry
  // without one gets "true".
  Bundle b({{"p", {"a=1", "flag", "c=x=y"}}});
  ASSERT_TRUE(b.Set("p").ok());
  EXPECT_EQ(b.Expansion(),
            (std::map<std::string, std::string>{{"a", "1"}, {"flag", "true"}, {"c", "x=y"}}));
  EXPECT_EQ(b.Set("q").message(), "invalid bundle value q");
}

}  // namespace
}  // namespace agent::config
