// How a run of alertmail-send is decided: which mode the options ask for
// when they name several, what each mode refuses and requires, in the
// program's words, and which of two faults is named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "inputs/options.h"
#include "plan.h"

namespace alertmail_send {
namespace {

// Turns a planned mode into the word the test tables expect, so a mismatch prints two readable
// names instead of two enum values. The words belong to these tests and carry no dashes: a run
// that asks for --list-queue is expected as "list-queue".
const char* NameOf(Mode mode) {
  switch (mode) {
    case Mode::kHelp: return "help";
    case Mode::kVersion: return "version";
    case Mode::kFlush: return "flush";
    case Mode::kListQueue: return "list-queue";
    case Mode::kCheckQueue: return "check-queue";
    case Mode::kDelete: return "delete";
    case Mode::kHold: return "hold";
    case Mode::kRelease: return "release";
    case Mode::kRetry: return "retry";
    case Mode::kReroute: return "reroute";
    case Mode::kDryRun: return "dry-run";
    case Mode::kCapture: return "capture";
    case Mode::kQueue: return "queue";
    case Mode::kDirect: return "direct";
    case Mode::kRelay: return "relay";
  }
  // Reached only when the value matches no case above. Because the switch has no default, a
  // compiler that warns about unhandled enumerators can point here when Mode grows. Until a case
  // is added, the new mode shows as "?" and matches no row.
  return "?";
}

// The mode's name, or "error: " and the message.
std::string Decided(std::vector<std::string> arguments) {
  // A real argument vector starts with the program's name, so one is put in front of the row's
  // arguments. The vector came in by value, so the caller's row stays as it was and can still be
  // printed on failure.
  arguments.insert(arguments.begin(), "alertmail-send");
  std::vector<char*> argv;
  // The pointers lead into the strings of arguments, so that vector must not grow or change from
  // here until parsing is done. An empty argument, as in {"--server", ""}, still yields a valid
  // pointer to its terminating null.
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  // Ends the array as argv is ended in main. The count passed below is therefore taken from
  // arguments: argv.size() would be one too many.
  argv.push_back(nullptr);
  Options options;
  std::string error;
  // A fault found while reading the options gets its own prefix, apart from the one for faults
  // found while planning. A row that expects "error: " thus also proves that its options were
  // parsed without complaint.
  if (!ParseOptions(static_cast<int>(arguments.size()), argv.data(), &options, &error)) return "parse: " + error;
  Plan plan;
  // Planning sees only options that were parsed successfully. Its message comes back in place of a
  // mode, so a table of modes shows the reason when a row is refused unexpectedly.
  if (!MakePlan(options, &plan, &error)) return "error: " + error;
  return NameOf(plan.mode);
}

// The common tail of the refusals that pair --direct with a login, TLS or HELO option. It starts
// with a space because each row puts the two option names in front, as in "--direct and --tls" +
// kDirectRefuses. --verbose and --queue are refused in other words and do not use it.
const std::string kDirectRefuses =
    " (on the command line or in a configuration file) exclude each other: with --direct the library speaks "
    "plain SMTP to the server itself, with its own HELO name, without TLS or a login";

// Rows that name several modes fix the order of precedence: help, then version, then the queue
// commands, then dry-run, then capture, and last queue, direct or relay. For instance --dry-run
// with --capture and --queue is a dry run, while --flush with --dry-run is a flush. The options a
// row gives for the losing modes must not cause an error either.
TEST(Plan, TheFirstModeOfTheTableTheOptionsAskForIsTheRuns) {
  const struct {
    std::vector<std::string> arguments;
    const char* mode;
  } cases[] = {
      {{"--server", "s", "--to", "a@x"}, "relay"},
      {{"--direct", "--server", "s", "--to", "a@x"}, "direct"},
      {{"--queue", "q", "--server", "s", "--to", "a@x"}, "queue"},
      {{"--capture", "d", "--to", "a@x"}, "capture"},
      {{"--capture", "d", "--direct", "--to", "a@x"}, "capture"},  // the sink, without the relay
      {{"--capture", "d", "--queue", "q", "--to", "a@x"}, "capture"},
      {{"--dry-run"}, "dry-run"},  // neither a server nor a recipient needed
      {{"--dry-run", "--server", ""}, "dry-run"},
      {{"--dry-run", "--capture", "d", "--queue", "q"}, "dry-run"},
      {{"--list-queue", "--queue", "q"}, "list-queue"},
      {{"--flush", "--queue", "q"}, "flush"},
      // A queue command sends no alert: what is said of one is not checked.
      {{"--flush", "--queue", "q", "--dry-run", "--capture", "", "--direct", "--user", "u", "--verbose"}, "flush"},
      {{"--version"}, "version"},
      // --version reads no configuration: it runs no queue command either.
      {{"--version", "--flush"}, "version"},
      {{"--version", "--list-queue", "--queue", "q"}, "version"},
      {{"--version", "--direct", "--verbose"}, "version"},
      {{"--help", "--version", "--flush", "--list-queue"}, "help"},
      {{"--flush", "--now", "--queue", "q"}, "flush"},
      {{"--list-queue", "--json", "--queue", "q"}, "list-queue"},
      {{"--check-queue", "--queue", "q", "--warning-waiting", "5"}, "check-queue"},
      {{"--delete", "1.2.3.0", "--queue", "q"}, "delete"},
      {{"--hold", "all", "--queue", "q"}, "hold"},
      {{"--release", "1.2.3.0", "2.3.4.1", "--queue", "q"}, "release"},
      {{"--retry", "all", "--queue", "q", "--to", "a@x"}, "retry"},
      {{"--reroute", "all", "--queue", "q", "--server", "s"}, "reroute"},
      // An administration command sends no alert either.
      {{"--delete", "all", "--queue", "q", "--capture", "", "--direct", "--user", "u"}, "delete"},
  };
  // Decided returns a std::string, so the comparison is by content. The row's arguments are
  // printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(Decided(c.arguments), c.mode) << testing::PrintToString(c.arguments);
}

// Each row pairs a command line with the complete message, so changing the wording in the program
// means changing it here too. The texts are written without the "error: " prefix, which the loop
// below the table adds.
TEST(Plan, EachModeRefusesAndRequiresInTheProgramsWords) {
  const std::vector<std::string> to = {"--to", "a@x"};
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--flush", "--list-queue"}, "--flush and --list-queue exclude each other: run one, then the other"},
      {{"--flush"}, "--flush needs the queue: give --queue DIR, or \"queue = DIR\" in the configuration"},
      {{"--list-queue"}, "--list-queue needs the queue: give --queue DIR, or \"queue = DIR\" in the configuration"},
      {{"--check-queue"}, "--check-queue needs the queue: give --queue DIR, or \"queue = DIR\" in the configuration"},
      {{"--hold", "all"}, "--hold needs the queue: give --queue DIR, or \"queue = DIR\" in the configuration"},
      {{"--delete", "1.2.3.0", "--hold", "all", "--queue", "q"},
       "--delete and --hold exclude each other: run one, then the other"},
      {{"--flush", "--check-queue", "--queue", "q"},
       "--flush and --check-queue exclude each other: run one, then the other"},
      {{"--delete", "1.2.3.0", "all", "--queue", "q"},
       "--delete: give the ids (as --list-queue shows them) or all, not both"},
      {{"--reroute", "all", "--queue", "q"},
       "--reroute needs the new way: give --server HOST (and --port, --tls, --helo, --user as it needs), or "
       "\"server = HOST\" in the configuration"},
      // An empty --server clears it: no new way either.
      {{"--reroute", "all", "--queue", "q", "--server", ""},
       "--reroute needs the new way: give --server HOST (and --port, --tls, --helo, --user as it needs), or "
       "\"server = HOST\" in the configuration"},
      {{"--now", "--list-queue", "--queue", "q"}, "--now goes with --flush: alertmail-send --flush --now"},
      {{"--now", "--server", "s", "--to", "a@x"}, "--now goes with --flush: alertmail-send --flush --now"},
      {{"--json", "--flush", "--queue", "q"}, "--json goes with --list-queue: alertmail-send --list-queue --json"},
      {{"--direct", "--queue", "q", "--server", "s", "--to", "a@x"},
       "--direct and --queue (on the command line or in a configuration file) exclude each other: a queued alert "
       "is delivered later by the program, not by the library"},
      {{"--capture", "d", "--server", "s", "--to", "a@x"},
       "--capture and --server exclude each other: --capture delivers to the program's own sink (to leave a "
       "configured server aside, give --server= or --no-config)"},
      {{"--capture", "d", "--port", "25", "--to", "a@x"},
       "--port goes with --server; --capture picks a free port of its own"},
      {{"--capture", "", "--to", "a@x"}, "--capture: the folder name is empty"},
      {{"--to", "a@x"}, "no server: give --server HOST, or --capture DIR to see the mail without one"},
      {{"--queue", "q", "--to", "a@x"}, "no server: give --server HOST, or --capture DIR to see the mail without one"},
      {{"--direct", "--to", "a@x"}, "no server: give --server HOST, or --capture DIR to see the mail without one"},
      // An empty --server clears the server.
      {{"--server", "", "--to", "a@x"}, "no server: give --server HOST, or --capture DIR to see the mail without one"},
      {{"--server", "s"}, "no recipients: give --to ADDRESS"},
      {{"--capture", "d"}, "no recipients: give --to ADDRESS"},
      {{"--direct", "--server", "s", "--to", "a@x", "--user", "u"}, "--direct and --user" + kDirectRefuses},
      {{"--direct", "--server", "s", "--to", "a@x", "--tls", "starttls"}, "--direct and --tls" + kDirectRefuses},
      {{"--direct", "--server", "s", "--to", "a@x", "--tls-ca", "ca.pem"}, "--direct and --tls-ca" + kDirectRefuses},
      {{"--direct", "--server", "s", "--to", "a@x", "--tls-no-verify"},
       "--direct and --tls-no-verify" + kDirectRefuses},
      {{"--direct", "--server", "s", "--to", "a@x", "--auth", "plain"}, "--direct and --auth" + kDirectRefuses},
      {{"--direct", "--server", "s", "--to", "a@x", "--helo", "h.example"}, "--direct and --helo" + kDirectRefuses},
      {{"--direct", "--server", "s", "--to", "a@x", "--verbose"},
       "--verbose and --direct exclude each other: the conversation is seen through the relay"},
      {{"--server", "s", "--to", "a@x", "--snmptrapd", "--description", "-"},
       "--description - (or -s, which reads the description there; --subject sets the subject alone) and "
       "--snmptrapd both read standard input: give the description with --description TEXT or "
       "--description-file FILE"},
      {{"--server", "s", "--snmptrapd", "-s", "Trap", "a@x"},
       "--description - (or -s, which reads the description there; --subject sets the subject alone) and "
       "--snmptrapd both read standard input: give the description with --description TEXT or "
       "--description-file FILE"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every row whose wording or
  // outcome differs.
  for (const auto& c : cases) {
    EXPECT_EQ(Decided(c.arguments), "error: " + c.error) << testing::PrintToString(c.arguments);
  }
  // What --direct cannot honour is refused with it in every mode that sends
  // an alert, and --tls none is no TLS.
  EXPECT_EQ(Decided({"--capture", "d", "--to", "a@x", "--direct", "--helo", "h.example"}),
            "error: --direct and --helo" + kDirectRefuses);
  // A dry run needs neither server nor recipient, so nothing else can be missing here and the
  // clash itself is what gets named. The same pair given with --version is accepted in the table
  // of modes above, since that run sends no alert.
  EXPECT_EQ(Decided({"--dry-run", "--direct", "--verbose"}),
            "error: --verbose and --direct exclude each other: the conversation is seen through the relay");
  EXPECT_EQ(Decided({"--direct", "--server", "s", "--to", "a@x", "--tls", "none"}), "direct");
}

// Most rows hold more than one fault, and the expected text shows which check comes first. With
// --capture d --server s --port 25, the clash with --server is named before the one with --port
// and before the missing recipient. The order on the command line does not decide: --verbose
// --auth login --tls implicit is refused over --tls, although that comes last. Moving a check in
// the planner can break these rows even when each message stays the same.
TEST(Plan, OfTwoFaultsTheSameOneIsNamedWhateverTheMode) {
  // Unlike kDirectRefuses this is a whole result, prefix included, because this table is compared
  // with what Decided returns without adding anything.
  const std::string noServer = "error: no server: give --server HOST, or --capture DIR to see the mail without one";
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--flush", "--list-queue"}, "error: --flush and --list-queue exclude each other: run one, then the other"},
      {{"--direct", "--queue", "q", "--capture", "d", "--server", "s", "--user", "u"},
       "error: --direct and --queue (on the command line or in a configuration file) exclude each other: a queued "
       "alert is delivered later by the program, not by the library"},
      {{"--capture", "d", "--server", "s", "--port", "25"},
       "error: --capture and --server exclude each other: --capture delivers to the program's own sink (to leave "
       "a configured server aside, give --server= or --no-config)"},
      {{"--dry-run", "--capture", "", "--port", "25"},
       "error: --port goes with --server; --capture picks a free port of its own"},
      {{"--direct", "--user", "u", "--verbose"}, noServer},
      {{"--server", "", "--user", "u", "--direct"}, noServer},
      {{"--server", "s", "--direct", "--verbose", "--user", "u", "--tls", "implicit"},
       "error: no recipients: give --to ADDRESS"},
      {{"--server", "s", "--to", "a@x", "--direct", "--verbose", "--auth", "login", "--tls", "implicit"},
       "error: --direct and --tls" + kDirectRefuses},
      {{"--server", "s", "--to", "a@x", "--direct", "--verbose", "--snmptrapd", "--description", "-"},
       "error: --verbose and --direct exclude each other: the conversation is seen through the relay"},
  };
  // No prefix is added here: the rows already carry "error: ".
  for (const auto& c : cases) EXPECT_EQ(Decided(c.arguments), c.error) << testing::PrintToString(c.arguments);
}

TEST(Plan, AnAdministrationCommandTakesItsIdsFromItsValueAndTheArgumentsAfterIt) {
  const struct {
    std::vector<std::string> arguments;
    // A pointer to member, naming the list in Options that the row's command must fill. It lets
    // one loop check four different fields.
    std::vector<std::string> Options::*ids;
    std::vector<std::string> expected;
  } cases[] = {
      {{"--delete", "1.2.3.0"}, &Options::deleteIds, {"1.2.3.0"}},
      {{"--hold", "1.2.3.0", "2.3.4.1", "--", "-3"}, &Options::holdIds, {"1.2.3.0", "2.3.4.1", "-3"}},
      {{"--queue", "q", "2.3.4.1", "--retry=1.2.3.0"}, &Options::retryIds, {"1.2.3.0", "2.3.4.1"}},
      {{"--reroute", "all", "--server", "s"}, &Options::rerouteIds, {"all"}},
  };
  // The argument vector is built again here because Decided returns only a text, while this test
  // needs the parsed Options themselves.
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "alertmail-send");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    Options options;
    std::string error;
    // Receives the names of the options that were given, written without dashes, which is why "to"
    // is looked up below.
    std::vector<std::string> given;
    // ASSERT rather than EXPECT: after a failed parse the checks on options and given would say
    // nothing useful, so the test stops with the parser's message.
    ASSERT_TRUE(ParseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error, &given)) << error;
    // Member access binds tighter than the .* operator, so this reads c.ids first and then applies
    // it to options.
    EXPECT_EQ(options.*c.ids, c.expected) << testing::PrintToString(c.arguments);
    // Free arguments can also be recipients, as the "a@x" after -s "Trap" is in the table of
    // refusals. With an administration command they must go to the id list alone.
    EXPECT_TRUE(options.to.empty()) << "the ids are no recipients";
    EXPECT_EQ(std::count(given.begin(), given.end(), "to"), 0) << "a configured recipient stays";
  }
  // No --queue is given, yet the bad id is what gets named: the parser refuses it before the
  // planner can ask for the queue. The second call shows that an id holding a line break gets the
  // same answer, and that the message does not repeat it.
  EXPECT_EQ(Decided({"--hold", ""}), "parse: --hold: give a queue id as --list-queue shows it, or all");
  EXPECT_EQ(Decided({"--hold", "a\nb"}), "parse: --hold: give a queue id as --list-queue shows it, or all");
}

// Covers a regular file, a missing one, a directory and a FIFO. Opening a FIFO for reading
// normally blocks until a writer appears, and none ever does here, so a planner that opened it
// that way would hang this test rather than fail it.
TEST(Plan, TheAttachmentIsARegularFileOpenedWithoutWaiting) {
  testkit::TempDir temp;
  const std::string file = temp.Write("report.txt", "text");
  const std::string fifo = temp.path() + "/fifo";
  // Without the FIFO the later checks would meet a missing file and fail for the wrong reason, so
  // the test stops here. Mode 0600 lets the owner read it, which leaves its kind, not its
  // permissions, as the ground for refusal.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> base = {"--server", "s", "--to", "a@x", "--attach"};
  // Copies base on each call, so every attachment is tried alone as the value of the trailing
  // --attach.
  auto with = [&](const std::string& attachment) {
    std::vector<std::string> arguments = base;
    arguments.push_back(attachment);
    return Decided(arguments);
  };
  // The accepted case shows that the rest of the command line is in order, so the refusals that
  // follow come from the attachment.
  EXPECT_EQ(with(file), "relay");
  // The end of this message is the system's own text for ENOENT, so the expectation holds where
  // those texts are in English.
  EXPECT_EQ(with(temp.path() + "/missing"),
            "error: --attach " + temp.path() + "/missing: cannot be read: No such file or directory");
  // A directory exists and can be opened read-only on POSIX systems, so a successful open is not
  // enough to accept an attachment.
  EXPECT_EQ(with(temp.path()), "error: --attach " + temp.path() + ": not a readable file");
  EXPECT_EQ(with(fifo), "error: --attach " + fifo + ": not a readable file");
  // Checked last: a missing recipient is named first.
  EXPECT_EQ(Decided({"--server", "s", "--attach", fifo}), "error: no recipients: give --to ADDRESS");
}

}  // namespace
}  // namespace alertmail_send
