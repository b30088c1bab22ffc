// The loopback session with the sink as its handler, over a client whose
// bytes arrive in pieces of a chosen size: the transcript shown line by
// line, exactly, and what the conversation's record makes of the failure;
// neither depends on where the pieces end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "mailkit/io/io.h"
#include "mailkit/piecewise_stream.h"
#include "mailkit/smtpd/smtp_sink.h"

namespace {

// Plays scripted client bytes through a sink session and compares what it shows and records with
// exact expectations. Serve does one run: it opens a new sink over a new temporary folder, feeds
// it the client's bytes in pieces, and copies the results into a Served that outlives both. Both
// tests run each script at several piece sizes and expect the same outcome, so a parser that
// depended on where a read ends would fail at one size and pass at another.
struct Served {
  std::vector<std::string> shown;
  mailkit::RelayedConversation record;
  std::string storedName;  // of the one message stored, "" when none was
};

Served Serve(const std::string& client, size_t piece) {
  testkit::TempDir temp;
  Served served;
  mailkit::SinkOptions options;
  options.directory = temp.path() + "/mail";
  options.keepConversations = true;
  // The callback writes into served by reference. That holds because served is declared before the
  // sink and so is destroyed after it; keep that order.
  options.show = [&served](const std::string& line) { served.shown.push_back(line); };
  mailkit::SmtpSink sink;
  std::string error;
  EXPECT_TRUE(sink.Open(options, &error)) << error;
  kit_test::PiecewiseStream stream(client, {}, piece);
  // The shown lines and the record are read straight after this call with no waiting, so Serve
  // must have run the whole conversation by the time it returns.
  sink.Serve(stream);
  const std::vector<mailkit::RelayedConversation> conversations = sink.Conversations();
  // An ASSERT macro returns without a value and would not compile in a function that returns
  // Served, hence EXPECT here and the guard before conversations[0].
  EXPECT_EQ(conversations.size(), 1u);
  if (!conversations.empty()) served.record = conversations[0];
  // Keeps what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps to 0,
  // so the whole path would be kept.
  for (const mailkit::SinkMessage& m : sink.Messages()) served.storedName = m.path.substr(m.path.rfind('/') + 1);
  return served;
}

// 76 characters is the longest base64 line MIME allows. With its CRLF such a line takes 78 bytes,
// so the two that are folded away in the first case make the 156 bytes of its note.
const std::string kBase64Line(76, 'Q');

TEST(Session, TheTranscriptShowsEachLineAndTheRecordSaysWhyTheConversationFailed) {
  struct Case {
    const char* name;
    std::string client;
    std::vector<std::string> shown;  // between the greeting and the closing note; {stored} for the file's name
    std::string failure;             // DescribeFailure
  };
  const std::string envelope = "HELO me\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n";
  const std::vector<std::string> envelopeShown = {
      "> HELO me",      "< 250 localhost",          "> MAIL FROM:<a@x>", "< 250 2.1.0 Sender ok",
      "> RCPT TO:<b@x>", "< 250 2.1.5 Recipient ok", "> DATA",            "< 354 End data with <CR><LF>.<CR><LF>"};
  auto after = [&envelopeShown](std::vector<std::string> lines) {
    lines.insert(lines.begin(), envelopeShown.begin(), envelopeShown.end());
    return lines;
  };
  // The failure text follows the last whole exchange, not the first refusal: in the second case
  // the client goes on after the 501, so the reply to NOOP is named, and the unfinished QUI does
  // not count as a command. The 1200 dashes are shown as 1000 and then 200.
  const Case cases[] = {
      {"delivered, base64 shortened, stuffing shown as sent",
       envelope + "Subject: s\r\n\r\n" + kBase64Line + "\r\n" + kBase64Line + "\r\n" + kBase64Line +
           "\r\n..stuffed\r\n.\r\nQUIT\r\n",
       after({"> Subject: s", "> ", "> " + kBase64Line, "> [... 2 more base64 lines, 156 bytes ...]",
              "> ..stuffed", "> .", "< 250 2.0.0 Stored as {stored}", "> QUIT", "< 221 2.0.0 localhost Bye"}),
       "the conversation ended after \"QUIT\""},
      {"a refusal, then a reply the client left after, mid-line",
       "HELO me\r\nMAIL FROM:<a@x>\r\nRCPT TO:<>\r\nNOOP\r\nQUI",
       {"> HELO me", "< 250 localhost", "> MAIL FROM:<a@x>", "< 250 2.1.0 Sender ok", "> RCPT TO:<>",
        "< 501 5.5.4 Syntax: RCPT TO:<address>", "> NOOP", "< 250 2.0.0 Ok", "> QUI (no line end)"},
       "the library ended the conversation after the reply \"250 2.0.0 Ok\" (it did not take that reply, or its "
       "time limit ran out)"},
      {"a message refused at its end for a line over 1000 octets, shown in pieces",
       envelope + std::string(1200, '-') + "\r\n.\r\n",
       after({"> " + std::string(1000, '-'), "> " + std::string(200, '-'), "> .",
              "< 500 5.5.2 Message refused: a line is longer than 1000 octets"}),
       "the server answered \"500 5.5.2 Message refused: a line is longer than 1000 octets\" to the end of the "
       "message"},
      {"control bytes escaped, in the transcript and the failure",
       "HELO \x1b]0;t\x07\r\n",
       {"> HELO \\x1b]0;t\\x07", "< 501 5.5.4 Syntax: HELO hostname"},
       "the server answered \"501 5.5.4 Syntax: HELO hostname\" to \"HELO \\x1b]0;t\\x07\""},
      {"a command line over the limit, cut short: nothing of it is shown, wherever the pieces end",
       "HELO me\r\n" + std::string(600, 'z'),
       {"> HELO me", "< 250 localhost"},
       "the library ended the conversation after the reply \"250 localhost\" (it did not take that reply, or its "
       "time limit ran out)"},
      {"a message cut short",
       envelope + "Subject: cut\r\n\r\nhalf a",
       after({"> Subject: cut", "> ", "> half a (no line end)"}),
       "the library ended the conversation after the reply \"354 End data with <CR><LF>.<CR><LF>\" (it did not "
       "take that reply, or its time limit ran out)"},
  };
  for (const Case& c : cases) {
    // One byte at a time splits even each CR from its LF, seven ends pieces in the middle of
    // lines, and 4096 takes each script whole, the longest being 1252 bytes.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Served served = Serve(c.client, piece);
      // The stored file's name differs from run to run, so the placeholder is filled in on a copy
      // and the case stays usable for the next size.
      std::vector<std::string> expected = c.shown;
      for (std::string& line : expected) {
        const size_t at = line.find("{stored}");
        if (at != std::string::npos) line.replace(at, 8, served.storedName);
      }
      expected.insert(expected.begin(), {"* a connection accepted", "< 220 localhost ESMTP alertmail-sink ready"});
      expected.push_back("* a connection closed");
      EXPECT_EQ(served.shown, expected);
      EXPECT_EQ(mailkit::DescribeFailure(served.record, "the capture sink"), c.failure);
    }
  }
}

TEST(Session, TheMessageIdComesFromTheMessagesHeaderWhereverThePiecesEnd) {
  const std::string envelope = "HELO me\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n";
  // The lower-case name, the two spaces before the value and the one after it must make no
  // difference to the id. The Message-ID in the body must not replace it.
  const std::string withId = "Subject: a\r\nmessage-id:  <1@host.test> \r\n\r\nMessage-ID: <body@x>\r\n.\r\n";
  const std::string withoutId = "Subject: b\r\n\r\nMessage-ID: <in-the-body@x>\r\n.\r\n";
  for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
    for (const auto& c : {std::make_pair(withId, std::string("<1@host.test>")),
                          std::make_pair(withoutId, std::string())}) {
      const Served served = Serve(envelope + c.first + "QUIT\r\n", piece);
      EXPECT_EQ(served.record.messageId, c.second) << piece << " " << c.first;
      // A stored name proves that the message was accepted, so a missing id means that its header
      // had none, not that the delivery failed.
      EXPECT_FALSE(served.storedName.empty());
    }
  }
}

}  // namespace
