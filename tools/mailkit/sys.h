// The small platform part of the tools: loading a shared library, the folder
// of the running program, and blocking TCP sockets with bounded waits. Only
// sys_<platform>.cc includes OS headers; the rest of the tools use this.
//
// Every function may be called from several threads at once. Sending never
// raises a signal when the peer has closed its end.
#ifndef ALERTMAIL_TOOLS_MAILKIT_SYS_H
#define ALERTMAIL_TOOLS_MAILKIT_SYS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mailkit {

// ---- shared libraries -------------------------------------------------------

// Loads a shared library by path (or, without a folder in it, through the
// system's library search). Null and a readable reason in *error on failure.
void* OpenLibrary(const std::string& path, std::string* error);
// The address of an exported symbol, or null.
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);
// The folder of the running program (no trailing separator); empty when the
// platform cannot tell.
std::string ProgramDirectory();

// ---- sockets ------------------------------------------------------------------

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// Listens on 127.0.0.1 at a port the system picks; *port receives it (host
// byte order). kNoSocket and *error on failure.
Socket ListenLoopback(uint16_t* port, std::string* error);
// Accepts one connection within timeoutMs. kNoSocket when none came in time
// or the listener failed.
Socket Accept(Socket listener, int timeoutMs);
// Connects to host:port (a name or a dotted IPv4 address; port in host byte
// order) within timeoutMs, trying every address the name resolves to.
// kNoSocket and *error ("connection refused", "timed out", ...) on failure.
Socket Connect(const std::string& host, uint16_t port, int timeoutMs, std::string* error);
// Waits until `s` has data or end of stream. 1 ready, 0 time ran out, -1 error.
int WaitReadable(Socket s, int timeoutMs);
// Waits on two sockets at once; *aReady / *bReady tell which have data.
// 1 one or both ready, 0 time ran out, -1 error.
int WaitEitherReadable(Socket a, Socket b, int timeoutMs, bool* aReady, bool* bReady);
// Receives what is there (blocking): the count, 0 at end of stream, -1 error.
long Receive(Socket s, char* buffer, size_t length);
// Sends every byte. false when the connection failed.
bool SendAll(Socket s, const char* data, size_t length);
bool SendAll(Socket s, const std::string& data);
// Ends sending on `s` (the peer sees end of stream); receiving goes on.
void ShutdownSending(Socket s);
void CloseSocket(Socket s);

// The port of the "smtp" service in host byte order (25 when the system's
// service table does not know it).
uint16_t SmtpServicePort();
// The local host name, or "localhost".
std::string LocalHostName();
// A text for the calling thread's last system error.
std::string LastSystemError();

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_SYS_H
