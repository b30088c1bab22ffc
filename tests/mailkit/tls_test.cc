// The TLS client stream against real TLS servers (aiosmtpd with implicit
// TLS, certificates made by openssl): what is trusted and what is not, names
// and addresses, plain SMTP where TLS was due, a handshake that stalls, a
// server that has gone, decrypted bytes a poll cannot see.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "mailkit/io/io.h"
#include "mailkit/net/tls.h"
#include "tls_servers.h"

namespace {

using mailkit::DeadlineIn;
using mailkit::IoStatus;
using mailkit::TlsContext;
using mailkit::TlsError;
using mailkit::TlsFailure;
using mailkit::TlsSettings;
using mailkit::TlsStream;

// Makes TLS handshakes with local test servers and checks how each one ends, by the kind and text
// of the error, and how the stream behaves afterwards. Handshake builds the trust context,
// connects, and passes the socket on to TlsStream; a null stream means failure, with the reason in
// TlsError. The fixture borrows servers that the whole suite shares, so a test that stops its
// server starts one of its own.
double SecondsSince(mailkit::Clock::time_point start) {
  return std::chrono::duration<double>(mailkit::Clock::now() - start).count();
}

// Connects to the server and makes the handshake; null and *error on failure.
std::unique_ptr<TlsStream> Handshake(uint16_t port, const TlsSettings& settings, const std::string& name,
                                     TlsError* error, int timeoutMs = 10000) {
  // The context comes first, so settings that cannot be used fail before a connection is made.
  const std::shared_ptr<TlsContext> context = TlsContext::Create(settings, error);
  if (!context) return nullptr;
  std::string connectError;
  const mailkit::Socket s = mailkit::ConnectBefore("127.0.0.1", port, DeadlineIn(5000), &connectError);
  if (s == mailkit::kNoSocket) {
    // A failed connect fills in only the text and leaves kind as the caller had it, so the null
    // pointer, not the kind, tells of this failure.
    error->text = connectError;
    return nullptr;
  }
  // The handshake's time starts here, apart from the five seconds for connecting: with the default
  // a call may take up to about 15 seconds. The socket is not closed here on any outcome; it is
  // left to TlsStream.
  return TlsStream::Handshake(s, context, name, DeadlineIn(timeoutMs), error);
}

class TlsStreamTest : public tls_servers::SharedServers {
 protected:
  void SetUp() override {
    // A failed ASSERT inside Share only leaves Share. The wrapper makes SetUp stop too, so that no
    // test body runs with a null server.
    ASSERT_NO_FATAL_FAILURE(Share(&trusted_, "implicit", {}, "localhost"));
    ASSERT_NO_FATAL_FAILURE(Share(&otherName_, "implicit", {}, "other"));
    ASSERT_NO_FATAL_FAILURE(Share(&untrusted_, "implicit", {}, "untrusted"));
    ASSERT_NO_FATAL_FAILURE(Share(&plain_, "plain"));
  }
  // Borrowed pointers: the servers belong to the map in SharedServers and run until the suite
  // ends. Each test has a new fixture object, so SetUp looks them up again, which starts a server
  // only the first time.
  tls_servers::Server* trusted_ = nullptr;
  tls_servers::Server* otherName_ = nullptr;
  tls_servers::Server* untrusted_ = nullptr;
  tls_servers::Server* plain_ = nullptr;
};

TEST_F(TlsStreamTest, CertificatesAreCheckedForTrustAndName) {
  tls_servers::Server* wildcard = nullptr;  // for mail*.other.test and *.wild.test
  // Asked for here and not in SetUp, so these two servers start only when this test runs.
  ASSERT_NO_FATAL_FAILURE(Share(&wildcard, "implicit", {}, "wildcard"));
  tls_servers::Server* commonNameOnly = nullptr;  // CN=localhost, no subjectAltName
  ASSERT_NO_FATAL_FAILURE(Share(&commonNameOnly, "implicit", {}, "cn-only"));
  struct Case {
    const char* what;
    tls_servers::Server* server;
    std::string caFile;
    const char* name;
    bool verify;
    TlsFailure expected;
    std::string text;  // a part of the failure text
  } cases[] = {
      {"trusted, by name", trusted_, tls_servers::CaFile(), "localhost", true, TlsFailure::kNone, ""},
      {"trusted, by address", trusted_, tls_servers::CaFile(), "127.0.0.1", true, TlsFailure::kNone, ""},
      {"a name the certificate lacks", trusted_, tls_servers::CaFile(), "mail.example.test", true,
       TlsFailure::kWrongName, "is for localhost, 127.0.0.1, not for mail.example.test"},
      {"another name's certificate", otherName_, tls_servers::CaFile(), "localhost", true, TlsFailure::kWrongName,
       "the server's certificate is for mail.other.test, not for localhost"},
      {"another name's certificate, by address", otherName_, tls_servers::CaFile(), "127.0.0.1", true,
       TlsFailure::kWrongName, "not for 127.0.0.1"},
      {"a whole-label wildcard", wildcard, tls_servers::CaFile(), "mail.wild.test", true, TlsFailure::kNone, ""},
      {"a partial wildcard matches no name", wildcard, tls_servers::CaFile(), "mail1.other.test", true,
       TlsFailure::kWrongName,
       "the server's certificate is for mail*.other.test, *.wild.test, not for mail1.other.test"},
      {"an unknown CA", untrusted_, tls_servers::CaFile(), "localhost", true, TlsFailure::kUntrusted,
       "the server's certificate is not trusted: unable to get local issuer certificate (certificate \"CN = "
       "localhost\", issued by \"CN = alertmail untrusted CA\")"},
      // The subject's common name is no name to check against.
      {"a trusted certificate with CN=localhost and no subjectAltName", commonNameOnly, tls_servers::CaFile(),
       "localhost", true, TlsFailure::kWrongName,
       "the server's certificate names no host in a subjectAltName, the only names checked (its subject is "
       "\"CN = localhost\"; it should be for localhost)"},
      {"the unknown CA given as a further CA file", untrusted_, tls_servers::UntrustedCaFile(), "localhost", true,
       TlsFailure::kNone, ""},
      {"the system's store alone does not know the test CA", trusted_, "", "localhost", true,
       TlsFailure::kUntrusted, "not trusted"},
      {"without verification anything goes", otherName_, "", "localhost", false, TlsFailure::kNone, ""},
  };
  for (const Case& c : cases) {
    // New settings and a new context for each case, so a CA file given in one case cannot make the
    // next one pass.
    TlsSettings settings;
    settings.caFile = c.caFile;
    settings.verify = c.verify;
    TlsError error;
    const std::unique_ptr<TlsStream> stream = Handshake(c.server->port(), settings, c.name, &error);
    EXPECT_EQ(error.kind, c.expected) << c.what << ": " << error.text;
    // Checks both directions: a stream must exist when no failure is expected, and must not when
    // one is.
    EXPECT_EQ(stream != nullptr, c.expected == TlsFailure::kNone) << c.what;
    EXPECT_NE(error.text.find(c.text), std::string::npos) << c.what << ": " << error.text;
    if (stream) {
      // verified() tells whether the certificate was checked, not whether it would have passed:
      // the case without verification connects and must report false.
      EXPECT_EQ(stream->verified(), c.verify) << c.what;
      EXPECT_NE(stream->Description().find("TLSv1."), std::string::npos) << stream->Description();
    }
  }
}

TEST_F(TlsStreamTest, TheSystemTrustStoreIsWhatTheDefaultPathsName) {
  // OpenSSL's default paths follow SSL_CERT_FILE: with the test CA there,
  // the "system" store trusts the server without a further CA file.
  setenv("SSL_CERT_FILE", tls_servers::CaFile().c_str(), 1);
  TlsError error;
  // The variable must be set before this call, because Handshake builds the context that reads the
  // system's store.
  const std::unique_ptr<TlsStream> stream = Handshake(trusted_->port(), TlsSettings(), "localhost", &error);
  // Unset before the assertion, which may leave the test early. The variable belongs to the whole
  // process, and a leftover would let the case that relies on the system's store alone trust the
  // test CA.
  unsetenv("SSL_CERT_FILE");
  ASSERT_NE(stream, nullptr) << error.text;
  EXPECT_TRUE(stream->verified());
}

TEST_F(TlsStreamTest, AnUnusableCaFileIsRefusedBeforeConnecting) {
  testkit::TempDir temp;
  // The text is the start of the expected message. For the garbage file it stops after the colon,
  // so the reason that follows is not pinned down.
  struct Case {
    std::string file;
    std::string text;
  } cases[] = {
      {temp.path() + "/missing.pem", "cannot use the CA file " + temp.path() + "/missing.pem: No such file or directory"},
      {temp.Write("garbage.pem", "not a certificate\n"), "cannot use the CA file " + temp.path() + "/garbage.pem: "},
  };
  for (const Case& c : cases) {
    TlsSettings settings;
    settings.caFile = c.file;
    TlsError error;
    // Create is called directly, with no socket or server involved, which shows that the refusal
    // needs no connection.
    EXPECT_EQ(TlsContext::Create(settings, &error), nullptr) << c.file;
    EXPECT_EQ(error.kind, TlsFailure::kSetup);
    EXPECT_EQ(error.text.substr(0, c.text.size()), c.text);
  }
}

TEST_F(TlsStreamTest, DataFlowsAndDecryptedBytesShowAsBuffered) {
  TlsSettings settings;
  settings.caFile = tls_servers::CaFile();
  TlsError error;
  const std::unique_ptr<TlsStream> stream = Handshake(trusted_->port(), settings, "localhost", &error);
  ASSERT_NE(stream, nullptr) << error.text;
  // The greeting is read through the reader and the reply straight from the stream. The two can be
  // mixed here because an SMTP server sends nothing after its greeting until it gets a command, so
  // the reader cannot have taken any of the reply.
  mailkit::StreamLineReader reader(stream.get());
  std::string line;
  ASSERT_EQ(reader.Read(512, DeadlineIn(10000), &line), mailkit::StreamLineReader::kLine);
  EXPECT_EQ(line.substr(0, 4), "220 ");
  ASSERT_EQ(stream->SendAll("EHLO client.test\r\n", DeadlineIn(10000)), IoStatus::kOk);
  // Take one byte of the reply: the rest of its record is decrypted and held
  // inside the stream, where a poll of the socket cannot see it.
  char byte = 0;
  size_t got = 0;
  ASSERT_EQ(stream->Receive(&byte, 1, &got, DeadlineIn(10000)), IoStatus::kOk);
  EXPECT_EQ(byte, '2');
  EXPECT_TRUE(stream->HasBuffered());
  mailkit::Stream* streams[] = {stream.get()};
  bool ready = false;
  const auto start = mailkit::Clock::now();
  // With the reply already taken off the socket, a wait that only polled could sit out its five
  // seconds. The bound of one second below shows that the held bytes were noticed.
  EXPECT_EQ(mailkit::WaitAnyReadable(streams, 1, &ready, DeadlineIn(5000)), IoStatus::kOk);
  EXPECT_TRUE(ready);
  EXPECT_LT(SecondsSince(start), 1.0);
}

TEST_F(TlsStreamTest, PlainSmtpWhereTlsWasDueIsNamedWithTheGreeting) {
  TlsSettings settings;
  settings.caFile = tls_servers::CaFile();
  TlsError error;
  EXPECT_EQ(Handshake(plain_->port(), settings, "localhost", &error), nullptr);
  EXPECT_EQ(error.kind, TlsFailure::kPlainSmtp);
  // 64 is the length of the expected text, up to and including "tls."; the rest of the greeting is
  // not compared.
  EXPECT_EQ(error.text.substr(0, 64), "the server speaks plain SMTP here, not TLS: it greeted \"220 tls.") << error.text;
}

TEST_F(TlsStreamTest, AHandshakeTheServerNeverAnswersEndsAtTheDeadline) {
  tls_servers::Server silent("silent");
  ASSERT_NE(silent.port(), 0);
  TlsError error;
  // The clock starts before the connect, so the measured time covers more than the one second
  // given to the handshake. The lower bound of 0.9 shows that it really waited, and the upper one
  // leaves room for a slow machine.
  const auto start = mailkit::Clock::now();
  EXPECT_EQ(Handshake(silent.port(), TlsSettings(), "localhost", &error, 1000), nullptr);
  EXPECT_EQ(error.kind, TlsFailure::kTimedOut);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 10.0);
}

TEST_F(TlsStreamTest, WritingToAServerThatHasGoneFailsWithoutASignal) {
  // This test stops its server, so it needs its own; stopping a shared one would break the tests
  // that run later.
  tls_servers::Server server("implicit");
  ASSERT_NE(server.port(), 0);
  TlsSettings settings;
  settings.caFile = tls_servers::CaFile();
  TlsError error;
  const std::unique_ptr<TlsStream> stream = Handshake(server.port(), settings, "localhost", &error);
  ASSERT_NE(stream, nullptr) << error.text;
  // Stop waits for the process to end, so normally nobody reads any more when the writes begin.
  server.Stop();
  // The first writes may still land in the socket's buffer; the peer's reset
  // then fails them. A SIGPIPE would end this test program here.
  const std::string block(64 * 1024, 'x');
  IoStatus status = IoStatus::kOk;
  // Ends at the first write that fails. The 200 rounds of 64 KiB, 12.5 MiB in all, are far more
  // than one write could leave in a buffer, and they keep the loop finite.
  for (int i = 0; i < 200 && status == IoStatus::kOk; ++i) status = stream->SendAll(block, DeadlineIn(5000));
  // kFailed and no other status: the write must end because the peer has gone, not because its
  // deadline ran out.
  EXPECT_EQ(status, IoStatus::kFailed);
  EXPECT_FALSE(stream->error().empty());
}

TEST_F(TlsStreamTest, AProbeTellsATlsPortFromAPlainOne) {
  std::string error;
  const mailkit::Socket tls = mailkit::ConnectBefore("127.0.0.1", trusted_->port(), DeadlineIn(5000), &error);
  ASSERT_NE(tls, mailkit::kNoSocket) << error;
  // Each probe gets a new connection, because the opening bytes decide: a TLS server waits for the
  // client's hello, while a plain SMTP server greets first.
  EXPECT_TRUE(mailkit::ServerSpeaksTls(tls, DeadlineIn(5000)));
  const mailkit::Socket plain = mailkit::ConnectBefore("127.0.0.1", plain_->port(), DeadlineIn(5000), &error);
  ASSERT_NE(plain, mailkit::kNoSocket) << error;
  // The connection was asserted above, so false here is the probe's answer and not a failed
  // connect.
  EXPECT_FALSE(mailkit::ServerSpeaksTls(plain, DeadlineIn(5000)));
}

}  // namespace
