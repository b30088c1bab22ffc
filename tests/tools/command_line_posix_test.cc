// alertmail-send's command line through getopt_long and the option table:
// the forms GNU programs accept, errors that name the option, and the help
// and manual page naming every option of the table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mailkit/base/command_line.h"
#include "inputs/options.h"
#include "plan.h"

namespace alertmail_send {
namespace {

// The options are kept beside ok because a refused command line still fills in those that could be
// read, and some tests look at them after a failure.
struct Parsed {
  bool ok = false;
  Options options;
  std::string error;
};

// Takes the arguments by value, since getopt_long wants writable strings and may reorder the
// pointers to them.
Parsed Parse(std::vector<std::string> arguments) {
  // Parsing starts at index 1, so a program name has to fill index 0. It must be inserted before
  // the pointers below are taken, because the insertion moves the strings.
  arguments.insert(arguments.begin(), "alertmail-send");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  // An argv ends with a null pointer that argc does not count, which is why the size passed below
  // is that of arguments and not of argv.
  argv.push_back(nullptr);
  Parsed parsed;
  parsed.ok = ParseOptions(static_cast<int>(arguments.size()), argv.data(), &parsed.options, &parsed.error);
  return parsed;
}

TEST(CommandLineTest, TheFormsOfAGnuCommandLine) {
  // "-vV" is two short options in one argument. "--dry" is accepted because only one long name
  // begins that way, so adding another option with this beginning would break the line. After "--"
  // even "-d@x" is read as a recipient.
  Parsed p = Parse({"--server=mail.example.com", "--port", "2525", "-vV", "--to=a@x", "--to", "b@x",
                    "c@x", "--dry", "--", "--not-an-option@x", "-d@x"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(*p.options.server, "mail.example.com");
  EXPECT_EQ(*p.options.port, 2525);
  EXPECT_TRUE(p.options.verbose);
  EXPECT_TRUE(p.options.version);
  EXPECT_TRUE(p.options.dryRun) << "a unique beginning of a long name";
  // Operands anywhere, and everything after "--", are recipients.
  EXPECT_EQ(p.options.to, (std::vector<std::string>{"a@x", "b@x", "c@x", "--not-an-option@x", "-d@x"}));

  p = Parse({"-hv"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.help && p.options.verbose);

  // A value may start with a dash; "=" may be part of a value.
  p = Parse({"--description", "-x = 1", "--subject=a=b", "--param", "--to"});
  // An option that needs a value takes the next argument whatever it looks like: "--to" becomes
  // the parameter and does not start a recipient. In "--subject=a=b" only the first "=" separates,
  // which leaves "a=b".
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(*p.options.description, "-x = 1");
  EXPECT_EQ(*p.options.subject, "a=b");
  EXPECT_EQ(p.options.parameters, std::vector<std::string>{"--to"});
}

// Values are checked while the command line is read, so the message can name the option they came
// from. In a group such as "-vx" just the unknown letter is named. The row for "--s" lists the
// matching names in order, so an option added between them changes that text.
TEST(CommandLineTest, ErrorsNameTheOption) {
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"--port", "0"}, "--port: \"0\" is not a number from 1 to 65535"},
      {{"--port=65536"}, "--port: \"65536\" is not a number from 1 to 65535"},
      {{"--alert-number", "-1"}, "--alert-number: \"-1\" is not a number from 0 to 4294967295"},
      {{"--trap", "x"}, "--trap: \"x\" is not a number from 0 to 65535"},
      {{"--severity", "65536"}, "--severity: unknown severity \"65536\""},
      {{"--colour"}, "unknown option --colour (see --help)"},
      {{"--colour=red"}, "unknown option --colour (see --help)"},
      {{"-x"}, "unknown option -x (see --help)"},
      {{"-vx"}, "unknown option -x (see --help)"},
      {{"--s"}, "--s is ambiguous: --server, --subject, --severity, --snmptrapd"},
      {{"--server"}, "--server needs a value (see --help)"},
      {{"--help=yes"}, "--help takes no value"},
      {{"--verbose=1"}, "--verbose takes no value"},
      {{"--to", "ops"}, "--to: \"ops\" is not an e-mail address: it has no \"@\""},
      {{"stray"}, "recipient \"stray\" is not an e-mail address"},
      {{"--from", "Monitor <m@x>"}, "--from: takes a bare address: --from m@x"},
      {{"--server", "host\r\nquit"}, "--server: the server name holds a control character"},
      {{"--description-file", ""}, "--description-file: the file name is empty"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.arguments);
    EXPECT_FALSE(p.ok) << c.arguments[0];
    // Only the beginning is compared, so a message may go on after the expected text.
    EXPECT_EQ(p.error.compare(0, std::string(c.message).size(), c.message), 0)
        << c.arguments[0] << ": " << p.error;
  }
}

// Four arguments are bad here: the severity, --colour, the port and the recipient "oncall". The
// error stays that of the severity, while the good ones between and after them are stored.
TEST(CommandLineTest, TheFirstBadArgumentIsNamedAndTheOthersAreStillRead) {
  // So that a run refused for one option still knows where it logs and for
  // whom the alert was.
  Parsed p = Parse({"--severity", "bogus", "--colour", "--log", "/tmp/alerts.log", "--port", "x", "--queue", "/q",
                    "ops@example.com", "--to", "oncall"});
  EXPECT_FALSE(p.ok);
  // Searching backwards from position 0 can only match at the very start, so the message has to
  // begin with the severity.
  EXPECT_EQ(p.error.rfind("--severity: unknown severity \"bogus\"", 0), 0u) << p.error;
  EXPECT_EQ(*p.options.log, "/tmp/alerts.log");
  EXPECT_EQ(*p.options.queue, "/q");
  // A refused value leaves its field unset, not zero or half read, so later code cannot mistake it
  // for a choice of the user.
  EXPECT_FALSE(p.options.severity);
  EXPECT_FALSE(p.options.port);
  EXPECT_EQ(p.options.to, std::vector<std::string>{"ops@example.com"});
  // The mode is worked out from the options alone, so it can be asked for after a failed parse as
  // well.
  EXPECT_EQ(ModeAskedFor(p.options), Mode::kQueue);
  EXPECT_STREQ(ModeOption(Mode::kQueue), "--queue");
}

TEST(CommandLineTest, TheLastOfTheDescriptionOptionsWins) {
  // getopt_long prefers an exact name, so --description is not ambiguous although
  // --description-file begins with it.
  Parsed p = Parse({"--description-file", "f.txt", "--description", "text"});
  EXPECT_EQ(*p.options.description, "text");
  // The two options share one meaning, so storing one clears the other and at most one of the
  // fields is set.
  EXPECT_FALSE(p.options.descriptionFile);
  p = Parse({"--description", "text", "--description", "-"});
  EXPECT_FALSE(p.options.description);
  // "-" as a description means standard input and is stored as the file name "-", so from here on
  // it competes with --description-file and not with a literal text.
  EXPECT_EQ(*p.options.descriptionFile, "-");

  std::string error;
  p = Parse({"--server", "h", "--to", "a@x", "--snmptrapd", "--description", "-"});
  Plan plan;
  // The conflict lies between two options that are each valid, --snmptrapd and the description
  // "-", so it is found when the plan is made and not while parsing.
  EXPECT_FALSE(MakePlan(p.options, &plan, &error));
  EXPECT_NE(error.find("both read standard input"), std::string::npos) << error;
}

TEST(CommandLineTest, ASecondParseStartsAfresh) {
  // getopt_long keeps its place in globals; a parse resets it.
  EXPECT_FALSE(Parse({"-x"}).ok);
  // Without the reset this parse would go on at the index where the failed one stopped, past "-v",
  // and not at the first argument.
  Parsed p = Parse({"-v", "a@x"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.to, std::vector<std::string>{"a@x"});
}

TEST(CommandLineTest, OperandsAreAnErrorWhereAProgramTakesNone) {
  bool shown = false;
  // The handler's return value says whether the option is accepted; the assignment records the
  // call and yields true at once. The 0 means that there is no short name.
  std::vector<mailkit::CommandLineOption> table = {
      {"show", 0, false, [&](const std::string&, std::string*) { return shown = true; }}};
  std::string arguments[] = {"alertmail-sink", "--show", "extra"};
  char* argv[] = {&arguments[0][0], &arguments[1][0], &arguments[2][0], nullptr};
  std::string error;
  // The null in fourth place stands where a program would pass its handler for operands. Without
  // one, "extra" is an error, but --show has been handled by then, so handlers may run on a
  // command line that is refused in the end.
  EXPECT_FALSE(mailkit::ParseCommandLine(3, argv, table, nullptr, &error));
  EXPECT_EQ(error, "unexpected argument \"extra\" (options start with --; see --help)");
  EXPECT_TRUE(shown);
}

std::set<std::string> OptionsIn(const std::string& text) {
  std::set<std::string> names;
  // The name must follow the start of the text or a character that is neither a word character nor
  // a dash, so "a--b" is not taken for an option. It can hold only lower-case letters and dashes:
  // a digit would cut it short and make the comparisons with the table fail.
  std::regex option("(^|[^\\w-])--([a-z][a-z-]+)");
  for (std::sregex_iterator i(text.begin(), text.end(), option), end; i != end; ++i) names.insert((*i)[2]);
  return names;
}

TEST(HelpTest, HelpAndManualNameEveryOptionOfTheTableAndNoOther) {
  std::ifstream file(std::string(ALERTMAIL_SOURCE_DIR) + "/tools/alertmail-send/alertmail-send.1");
  ASSERT_TRUE(file) << "the manual page";
  std::string manual((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The manual page writes a dash as "\-", which would hide the option names from the search, so
  // these are turned into plain dashes first.
  manual = std::regex_replace(manual, std::regex("\\\\-"), "-");
  std::set<std::string> table;
  for (const OptionRule& rule : OptionTable()) {
    table.insert(rule.name);
    if (rule.shortName != 0) {
      // A short name has to stand right before its long one, in the form "-v, --verbose".
      std::string both = std::string("-") + rule.shortName + ", --" + rule.name;
      EXPECT_NE(std::string(HelpText()).find(both), std::string::npos) << both;
    }
  }
  // Equal sets work in both directions: an option added to the table must be written up in both
  // texts, and one removed must go from both. It also means that neither text can mention a long
  // option of another program, not even in an example.
  EXPECT_EQ(OptionsIn(HelpText()), table);
  EXPECT_EQ(OptionsIn(manual), table);
}

TEST(HelpTest, HelpAndManualGiveTheSeverityRangeTheParserTakes) {
  // Starts at 1 so that the 0 expected next must have been stored by the call.
  uint16_t code = 1;
  EXPECT_TRUE(ParseSeverity("0", &code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ParseSeverity("65535", &code));
  EXPECT_FALSE(ParseSeverity("65536", &code));
  std::ifstream file(std::string(ALERTMAIL_SOURCE_DIR) + "/tools/alertmail-send/alertmail-send.1");
  std::string manual((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string help = HelpText();
  // The run of blanks is part of the search, so moving the columns of the help text breaks this
  // check.
  EXPECT_NE(help.find("--severity S          0-65535"), std::string::npos);
  // The page is searched as it is in the file here, with its dashes not converted, so the
  // backslash belongs to the expected text.
  EXPECT_NE(manual.find("A number 0\\-65535"), std::string::npos);
  // The retries with other senders, in both.
  EXPECT_NE(help.find("then with SYSTEM@SYSTEM"), std::string::npos);
  EXPECT_NE(manual.find("then with SYSTEM@SYSTEM"), std::string::npos);
}

}  // namespace
}  // namespace alertmail_send
