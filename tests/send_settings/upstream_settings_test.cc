// From the command line and the configuration files to the options, and
// from the options to the settings towards the server: which source wins,
// which combinations are refused before anything runs, and the hints a
// failure line gets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "settings/option_sources.h"
#include "settings/upstream_settings.h"

namespace {

using alertmail_send::Options;

// Options from `argv` (after the program's name) over a configuration file
// holding `config`; "error: ..." or the fields the cases look at.
std::string Read(const testkit::TempDir& temp, const std::string& config, std::vector<std::string> argv) {
  // Each call writes the same file name, so a case sees only its own configuration.
  const std::string path = temp.Write("alertmail-send.conf", config);
  // The mode is set outright so that the umask cannot decide the outcome: a file that others may
  // write to is refused, as the 0620 case further down shows.
  chmod(path.c_str(), 0600);
  // The program's name and --config go in front, so the options of a case come last on the command
  // line, in the order the case gives them.
  argv.insert(argv.begin(), {"alertmail-send", "--config", path});
  std::vector<char*> pointers;
  // The pointers refer to the strings' own buffers, so argv must not grow or change between here
  // and the call to ReadOptions.
  for (std::string& a : argv) pointers.push_back(&a[0]);
  Options o;
  std::string error;
  if (!alertmail_send::ReadOptions(static_cast<int>(pointers.size()), pointers.data(),
                                   alertmail_send::ConfigLocations(), &o, &error)) {
    // A file's error without the temporary folder's name.
    const size_t file = error.find(".conf:");
    // Skipping five characters drops ".conf" but keeps the colon, so
    // "<folder>/alertmail-send.conf:3: port: ..." becomes ":3: port: ...". A command line error
    // holds no ".conf:" and passes through whole.
    return "error: " + (file == std::string::npos ? error : error.substr(file + 5));
  }
  // Server, port, recipients and the two password sources are always printed, with "-" or nothing
  // after the "=" when unset. The fields below appear only when set, so an expected string without
  // them also proves that they are unset.
  std::string shown = "server=" + o.server.value_or("-") + " port=" + (o.port ? std::to_string(*o.port) : "-") +
                      " to=";
  for (const std::string& to : o.to) shown += to + ",";
  shown += " file=" + o.passwordFile.value_or("-") + " command=" + o.passwordCommand.value_or("-");
  if (o.tls) shown += std::string(" tls=") + mailkit::TlsModeName(*o.tls);
  if (o.helo) shown += " helo=" + *o.helo;
  if (o.authUser) shown += " user=" + *o.authUser;
  // Only the presence of a mechanism is shown; which one it is gets checked where the settings are
  // made.
  if (o.auth) shown += " auth=set";
  if (o.queue) shown += " queue=" + *o.queue;
  if (o.from) shown += " from=" + *o.from;
  return shown;
}

TEST(OptionSources, TheCommandLineWinsAndReplacesWhatItNames) {
  testkit::TempDir temp;
  // The key "to" may be repeated and adds up: both addresses are expected in file order, while one
  // recipient on the command line drops both of them.
  const std::string base = "server = mail.example.test\nport = 2525\nto = a@example.test\nto = b@example.test\n";
  const struct {
    std::string config;
    std::vector<std::string> argv;
    std::string expected;
  } cases[] = {
      {base, {}, "server=mail.example.test port=2525 to=a@example.test,b@example.test, file=- command=-"},
      {base, {"--port", "25", "--server=other.example.test"},
       "server=other.example.test port=25 to=a@example.test,b@example.test, file=- command=-"},
      // Recipients on the command line replace the file's, as options or as arguments.
      {base, {"--to", "c@example.test"}, "server=mail.example.test port=2525 to=c@example.test, file=- command=-"},
      {base, {"--", "d@example.test"}, "server=mail.example.test port=2525 to=d@example.test, file=- command=-"},
      // One way to the password: the command line's replaces the file's other one.
      {"password-file = /etc/pw\n", {"--password-command", "pass show x"},
       "server=- port=- to= file=- command=pass show x"},
      {"password-command = pass show x\n", {"--password-file", "/home/u/pw"},
       "server=- port=- to= file=/home/u/pw command=-"},
      {"tls = starttls\nhelo = a.example.test\n", {"--helo", "b.example.test"},
       "server=- port=- to= file=- command=- tls=starttls helo=b.example.test"},
      // A file's value passes the option's own parser, named by file and line.
      {"server = x\n\nport = 99999\n", {}, "error: :3: port: \"99999\" is not a number from 1 to 65535"},
      {"auth = cram-md5\n", {}, "error: :1: auth: unknown mechanism \"cram-md5\" (give auto, plain, login or xoauth2)"},
      {"helo = bad name\n", {"--helo", "good.example.test"},
       "server=- port=- to= file=- command=- helo=good.example.test"},
  };
  // Two rows deserve care when changing the parser. The blank second line of the bad port file
  // still counts, hence ":3:". And the malformed helo of the last file is no error, because --helo
  // replaces it.
  for (const auto& c : cases) {
    EXPECT_EQ(Read(temp, c.config, c.argv), c.expected) << c.config;
  }
}

TEST(OptionSources, AnEmptyValueClearsAConfiguredKeyAndWhatGoesWithIt) {
  testkit::TempDir temp;
  // The keys come in groups that are cleared together: password-file and auth depend on user, and
  // port depends on server. Queue and from stand alone and are cleared only by their own empty
  // option.
  const std::string login = "server = mail.example.test\nport = 587\nuser = monitor\npassword-file = /etc/pw\n"
                            "auth = login\nqueue = /var/spool/alertmail\nfrom = monitor@example.test\n";
  // The part of the output that stays the same when neither the server nor the user is touched;
  // rows add the optional fields they expect after it.
  const std::string kept = "server=mail.example.test port=587 to= file=/etc/pw command=-";
  const struct {
    std::vector<std::string> argv;
    std::string expected;
  } cases[] = {
      {{}, kept + " user=monitor auth=set queue=/var/spool/alertmail from=monitor@example.test"},
      // No login: the password source and the mechanism go with the user.
      {{"--user="}, "server=mail.example.test port=587 to= file=- command=- queue=/var/spool/alertmail "
                    "from=monitor@example.test"},
      {{"--user", ""}, "server=mail.example.test port=587 to= file=- command=- queue=/var/spool/alertmail "
                       "from=monitor@example.test"},
      // What the command line gives itself stays (and is refused later as without a user).
      {{"--user=", "--password-command", "pass x"},
       "server=mail.example.test port=587 to= file=- command=pass x queue=/var/spool/alertmail "
       "from=monitor@example.test"},
      // The port goes with the server.
      {{"--server=", "--queue="}, "server=- port=- to= file=/etc/pw command=- user=monitor auth=set "
                                  "from=monitor@example.test"},
      {{"--server=", "--port", "2525", "--from="}, "server=- port=2525 to= file=/etc/pw command=- user=monitor "
                                                   "auth=set queue=/var/spool/alertmail"},
      // The last of one option wins, an empty one too.
      {{"--queue", "/tmp/q", "--queue="}, kept + " user=monitor auth=set from=monitor@example.test"},
      {{"--port=", "--port=25"}, "server=mail.example.test port=25 to= file=/etc/pw command=- user=monitor "
                                 "auth=set queue=/var/spool/alertmail from=monitor@example.test"},
  };
  // The two --server= rows show the limit of clearing: the file's port 587 vanishes with the
  // file's server, but a port of 2525 given on the command line survives although no server is
  // left.
  for (const auto& c : cases) {
    // The configuration is the same for all rows, so the arguments are what identifies a failing
    // one.
    EXPECT_EQ(Read(temp, login, c.argv), c.expected) << testing::PrintToString(c.argv);
  }
  // In a file an empty value is no value either: a later file clears an earlier one's.
  EXPECT_EQ(Read(temp, "server = x\ntls = \nqueue =\nseverity =\n", {}), "server=x port=- to= file=- command=-");
}

TEST(OptionSources, NoConfigAndTheNullDeviceReadNoFile) {
  testkit::TempDir temp;
  alertmail_send::ConfigLocations locations;
  locations.systemFile = temp.Write("system.conf", "server = system.example.test\n");
  // The unknown key is deliberate: a run that reads this file fails, so a run that succeeds proves
  // the file was left alone.
  locations.userFile = temp.Write("user.conf", "colour = blue\n");
  chmod(locations.systemFile.c_str(), 0600);
  chmod(locations.userFile.c_str(), 0600);
  // The helper Read always passes --config, which would hide the default locations. This one
  // passes only the arguments of the case and hands over both locations instead.
  const auto read = [&locations](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "alertmail-send");
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(&a[0]);
    Options o;
    std::string error;
    if (!alertmail_send::ReadOptions(static_cast<int>(pointers.size()), pointers.data(), locations, &o, &error)) {
      // The path stays in the message here, since the first expectation checks that the user's
      // file is the one named.
      return "error: " + error;
    }
    return "server=" + o.server.value_or("-");
  };
  EXPECT_EQ(read({}), "error: " + locations.userFile + ":1: unknown key \"colour\"");
  EXPECT_EQ(read({"--no-config"}), "server=-");
  EXPECT_EQ(read({"--no-config", "--server", "s"}), "server=s");
  // The null device takes the place of both default files: the user file's bad key raises no error
  // and the system file's server does not appear.
  EXPECT_EQ(read({"--config", "/dev/null"}), "server=-");
  // The file named here is readable and valid by itself, so the refusal can only come from giving
  // both options.
  EXPECT_EQ(read({"--no-config", "--config", locations.systemFile}),
            "error: --no-config and --config exclude each other: give one");
  // Other devices are no configuration files.
  EXPECT_EQ(read({"--config", "/dev/zero"}), "error: /dev/zero: not a regular file");
}

// The first two calls belong together: the same broken file passes with --help and fails without
// it, which shows that help is answered before any file is read.
TEST(OptionSources, HelpReadsNoFileAndABadCommandLineIsTheError) {
  testkit::TempDir temp;
  EXPECT_EQ(Read(temp, "colour = blue\n", {"--help"}), "server=- port=- to= file=- command=-");
  EXPECT_EQ(Read(temp, "colour = blue\n", {}), "error: :1: unknown key \"colour\"");
  // Only the first 13 characters, "error: --port", are compared, so the wording after the option's
  // name is free to change. The file is valid, which leaves the command line as the source of the
  // error.
  EXPECT_EQ(Read(temp, "server = x\n", {"--port", "0"}).compare(0, 13, "error: --port"), 0);
}

// A refused run still settles its log and names its recipients: a fault
// leaves every setting that could be read, the first fault named.
TEST(OptionSources, AFaultLeavesEverySettingThatCouldBeRead) {
  testkit::TempDir temp;
  const std::string config =
      temp.Write("alertmail-send.conf", "log = /var/log/alerts.log\nqueue = /q\nport = x\nto = a@example.test\n");
  const struct {
    mode_t mode;
    const char* log;  // "" none
    size_t recipients;
  } cases[] = {
      {0600, "/var/log/alerts.log", 1},
      {0620, "", 0},  // a file others may change is not read at all
  };
  for (const auto& c : cases) {
    // The file is written once and only its mode changes; 0620 lets the group write to it, and
    // then neither its log nor its recipient may turn up.
    chmod(config.c_str(), c.mode);
    // Here too the fault comes before a good option: --server follows the bad severity and must
    // still be read.
    std::vector<std::string> argv = {"alertmail-send", "--config", config, "--severity", "bogus",
                                     "--server", "s.example.test"};
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(&a[0]);
    Options o;
    std::string error;
    EXPECT_FALSE(alertmail_send::ReadOptions(static_cast<int>(pointers.size()), pointers.data(),
                                             alertmail_send::ConfigLocations(), &o, &error));
    // The command line's fault comes first, then the files'.
    EXPECT_EQ(error.rfind("--severity: unknown severity", 0), 0u) << error;
    EXPECT_EQ(o.log.value_or(""), c.log);
    EXPECT_EQ(o.to.size(), c.recipients);
    EXPECT_EQ(*o.server, "s.example.test");
    // The port is unset for a different reason in each case: its value cannot be parsed in the
    // first, and the file is not read in the second.
    EXPECT_FALSE(o.port);
  }
}

// The least that MakeUpstreamSettings accepts: without a server it refuses. Cases add one thing at
// a time to this, so a refusal can be traced to what they added.
Options ServerOptions() {
  Options o;
  o.server = "127.0.0.1";
  return o;
}

// One settings object serves three calls in a row, so the test also checks that a later call
// replaces what an earlier one left, such as the user, the secret and the pending TLS context.
TEST(UpstreamSettings, FromTheOptionsWithDefaultsAndTheSecret) {
  Options o = ServerOptions();
  alertmail_send::Secret secret;
  mailkit::UpstreamSettings settings;
  std::string error;
  ASSERT_TRUE(alertmail_send::MakeUpstreamSettings(o, &secret, &settings, &error)) << error;
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, mailkit::SmtpServicePort());
  EXPECT_EQ(settings.tls, mailkit::TlsMode::kAuto);
  EXPECT_TRUE(mailkit::IsValidHeloName(settings.heloName)) << settings.heloName;
  EXPECT_TRUE(settings.tlsSettings.verify);
  EXPECT_TRUE(settings.user.empty());
  EXPECT_EQ(settings.secret, nullptr);
  // The TLS context is not ready when the settings are: MakeUpstreamSettings leaves a handle to
  // it, and AwaitTlsContext must be called before tlsContext may be used.
  ASSERT_TRUE(settings.tlsContextLater.valid());
  mailkit::TlsError tlsError;
  ASSERT_TRUE(alertmail_send::AwaitTlsContext(&settings, &tlsError)) << tlsError.text;
  EXPECT_TRUE(settings.tlsContext);

  o.port = 587;
  o.tls = mailkit::TlsMode::kStartTls;
  o.helo = "monitor.example.test";
  o.authUser = "monitor";
  o.auth = mailkit::AuthMechanism::kLogin;
  o.tlsNoVerify = true;
  // Two lines are given on purpose: only the text before the line break may become the password.
  setenv("ALERTMAIL_PASSWORD", "from the environment\nsecond line", 1);
  const bool made = alertmail_send::MakeUpstreamSettings(o, &secret, &settings, &error);
  // The variable is removed before the assertion, because a failing ASSERT_TRUE returns at once
  // and would leave the password set for the tests that follow.
  unsetenv("ALERTMAIL_PASSWORD");
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(settings.port, 587);
  EXPECT_EQ(settings.heloName, "monitor.example.test");
  EXPECT_EQ(settings.user, "monitor");
  EXPECT_EQ(settings.auth, mailkit::AuthMechanism::kLogin);
  EXPECT_FALSE(settings.tlsSettings.verify);
  ASSERT_NE(settings.secret, nullptr);
  EXPECT_EQ(*settings.secret, "from the environment");
  // The settings point at the text inside the Secret and hold no copy, so the Secret has to
  // outlive the settings that use it.
  EXPECT_EQ(settings.secret, &secret.text());
  EXPECT_EQ(alertmail_send::UpstreamWarnings(o).size(), 1u);

  // Starting again from the plain options drops the login, which matters because a user together
  // with --tls none is refused.
  o = ServerOptions();
  o.tls = mailkit::TlsMode::kNone;
  ASSERT_TRUE(alertmail_send::MakeUpstreamSettings(o, &secret, &settings, &error)) << error;
  EXPECT_FALSE(settings.tlsContextLater.valid()) << "no OpenSSL without TLS";
  EXPECT_TRUE(alertmail_send::UpstreamWarnings(o).empty());
}

TEST(UpstreamSettings, SettingsThatCannotWorkAreRefusedBeforeAnythingRuns) {
  testkit::TempDir temp;
  // The password command of one case would create this file, so its absence at the end proves that
  // the command never ran.
  const std::string marker = temp.path() + "/ran";
  struct Case {
    std::function<void(Options*)> change;
    std::string error;
  };
  // One change captures marker by reference, so marker has to be declared before the cases and
  // live as long as they do.
  const Case cases[] = {
      {[](Options* o) { o->server.reset(); }, "no server: give --server HOST"},
      {[&marker](Options* o) {
         o->authUser = "u";
         o->tls = mailkit::TlsMode::kNone;
         o->passwordCommand = "touch " + marker + "; echo x";
       },
       "--user with --tls none would send the password readable to anyone on the way; refused (use --tls auto, "
       "starttls or implicit)"},
      {[](Options* o) { o->passwordFile = "/etc/pw"; }, "--password-file goes with --user NAME, the login at the server"},
      {[](Options* o) { o->auth = mailkit::AuthMechanism::kPlain; }, "--auth goes with --user NAME, the login at the server"},
      {[](Options* o) {
         o->authUser = "u";
         o->passwordCommand = "exit 3";
       },
       "the password command failed (exit status 3)"},
  };
  for (const Case& c : cases) {
    Options o = ServerOptions();
    c.change(&o);
    alertmail_send::Secret secret;
    mailkit::UpstreamSettings settings;
    std::string error;
    EXPECT_FALSE(alertmail_send::MakeUpstreamSettings(o, &secret, &settings, &error));
    // Only the beginning is compared, up to the length of the expected text, so a message may go
    // on with further advice.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
  // A result other than 0 means the file does not exist. The check for a login without TLS must
  // therefore come before the password command is started.
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the password command ran for settings that cannot work";

  // A CA file OpenSSL cannot use shows when the context is made.
  Options o = ServerOptions();
  o.tlsCa = temp.Write("not-a-ca.pem", "no certificate here\n");
  alertmail_send::Secret secret;
  mailkit::UpstreamSettings settings;
  std::string error;
  // An unusable CA file does not fail this call, since the context is made separately; the error
  // is reported by AwaitTlsContext, and callers have to check both.
  ASSERT_TRUE(alertmail_send::MakeUpstreamSettings(o, &secret, &settings, &error)) << error;
  mailkit::TlsError tlsError;
  EXPECT_FALSE(alertmail_send::AwaitTlsContext(&settings, &tlsError));
  EXPECT_EQ(tlsError.kind, mailkit::TlsFailure::kSetup);
  // The 24 characters are the 23 of the fixed text, with its last space, and the first one of the
  // path. This shows that the path follows without depending on the folder's name.
  EXPECT_EQ(tlsError.text.compare(0, 24, "cannot use the CA file " + temp.path().substr(0, 1)), 0) << tlsError.text;
}

TEST(UpstreamSettings, FailureLinesSayWhatToGive) {
  // Only the host tells the two settings apart, and it alone decides whether the hint about --tls
  // none is added.
  mailkit::UpstreamSettings local;
  local.host = "127.0.0.1";
  mailkit::UpstreamSettings remote;
  remote.host = "192.0.2.1";
  mailkit::UpstreamFailure failure;
  failure.kind = mailkit::UpstreamFailure::kTls;
  failure.text = "T";
  const std::string localHint = ", or --tls none for a relay on this machine (it is reached over loopback)";
  const std::string trust = "; if it is the right server, trust its CA with --tls-ca FILE (for a self-signed "
                            "certificate, the certificate itself)";
  failure.tls = mailkit::TlsFailure::kUntrusted;
  // Both hints apply to an untrusted certificate on a local relay, and their order is fixed: first
  // how to trust it, then how to do without TLS.
  EXPECT_EQ(alertmail_send::ExplainUpstreamFailure(failure, local), "T" + trust + localHint);
  EXPECT_EQ(alertmail_send::ExplainUpstreamFailure(failure, remote), "T" + trust);
  failure.tls = mailkit::TlsFailure::kWrongName;
  EXPECT_EQ(alertmail_send::ExplainUpstreamFailure(failure, remote), "T; give --server a name the certificate is for");
  failure.tls = mailkit::TlsFailure::kPlainSmtp;
  EXPECT_EQ(alertmail_send::ExplainUpstreamFailure(failure, remote), "T; give --tls starttls (or auto)");
  // No particular TLS fault within a failure of kind kTls still earns advice, namely to try
  // implicit TLS.
  failure.tls = mailkit::TlsFailure::kNone;
  EXPECT_EQ(alertmail_send::ExplainUpstreamFailure(failure, remote), "T; give --tls implicit");
  // For a time-out no option would help, so the text is passed on unchanged.
  failure.tls = mailkit::TlsFailure::kTimedOut;
  EXPECT_EQ(alertmail_send::ExplainUpstreamFailure(failure, remote), "T");
  // The kind is what counts: the same kNone that led to "--tls implicit" above gives no hint once
  // the failure is not a TLS one, not even for a local host.
  failure.kind = mailkit::UpstreamFailure::kRefused;
  failure.tls = mailkit::TlsFailure::kNone;
  EXPECT_EQ(alertmail_send::ExplainUpstreamFailure(failure, local), "T");
}

// Whatever a failure line suggests for --tls, the same options with it pass
// the checks: with a login, --tls none is never suggested.
TEST(UpstreamSettings, TheAdviceNeverSuggestsWhatTheSameOptionsRefuse) {
  mailkit::UpstreamFailure failure;
  failure.kind = mailkit::UpstreamFailure::kTls;
  failure.text = "T";
  // Counts the suggestions that were tried, because the loops would also pass if the advice never
  // named a mode at all.
  int suggested = 0;
  for (const char* user : {"", "monitor"}) {
    for (const char* host : {"127.0.0.1", "192.0.2.1"}) {
      for (mailkit::TlsFailure kind : {mailkit::TlsFailure::kUntrusted, mailkit::TlsFailure::kWrongName,
                                       mailkit::TlsFailure::kPlainSmtp, mailkit::TlsFailure::kNone}) {
        Options o = ServerOptions();
        o.server = host;
        // An absent user is left unset in the options but is an empty string in the settings; the
        // two have to describe the same login for the comparison to mean anything.
        if (*user != '\0') o.authUser = user;
        // Filled by hand with the host and the user only, so that no password source or TLS
        // context is needed to ask for advice.
        mailkit::UpstreamSettings settings;
        settings.host = host;
        settings.user = user;
        failure.tls = kind;
        const std::string advice = alertmail_send::ExplainUpstreamFailure(failure, settings);
        for (const char* mode : {"none", "starttls", "implicit"}) {
          // The space after "--tls" keeps "--tls-ca FILE" from being taken for a suggested mode.
          if (advice.find(std::string("--tls ") + mode) == std::string::npos) continue;
          ++suggested;
          mailkit::TlsMode parsed{};
          ASSERT_TRUE(mailkit::ParseTlsMode(mode, &parsed));
          o.tls = parsed;
          std::string error;
          // With the user "monitor", advice naming --tls none would fail here, as that pair is
          // refused; without a user the same mode passes.
          EXPECT_TRUE(alertmail_send::CheckUpstreamOptions(o, &error)) << advice << ": " << error;
        }
        // Guards the opposite mistake: dropping the hint about --tls none altogether would satisfy
        // the check above, so the one combination that should still get it is tested by name.
        if (*user == '\0' && std::string(host) == "127.0.0.1" && kind == mailkit::TlsFailure::kUntrusted) {
          EXPECT_NE(advice.find("--tls none"), std::string::npos) << "a local relay without a login: " << advice;
        }
      }
    }
  }
  EXPECT_GT(suggested, 0);
}

}  // namespace
