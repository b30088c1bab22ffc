// The socket transport: free functions over the socket library. Every wait on
// a socket is bounded by 15 seconds; sends wait whenever the socket cannot
// take more, lines are read in look-ahead windows of 50 bytes. The functions keep no state;
// failures are reported by the return value and recorded with RecordError at
// the points named in tcp.cc.
//
// Deadlines: the send and line functions also take an optional deadline, a
// moment of Env::MonotonicMilliseconds(). Every wait is then cut to the time
// left before it (and never longer than 15 seconds); once it has passed, the
// call fails as a wait that timed out (last error 10060). kNoDeadline leaves
// only the 15-second bound.
//
// Thread safety: the functions share no state; threads may use different
// sockets at once.
#ifndef ALERTMAIL_TRANSPORT_TCP_H
#define ALERTMAIL_TRANSPORT_TCP_H

#include <cstddef>
#include <cstdint>

#include "platform/env.h"

namespace alertmail {

inline constexpr long kWaitSeconds = 15;
inline constexpr size_t kSendChunk = 1024;
inline constexpr size_t kLookAheadWindow = 50;
inline constexpr size_t kHostNameBuffer = 256;
inline constexpr int64_t kNoDeadline = INT64_MAX;

// Starts the socket library for version 1.1 (exactly). 1 on success, 0 on
// failure; every success needs one TCP_StopWinSockets.
int TCP_StartWinSockets();
// Cancels a blocking call of this thread, if any, and stops the library once.
// 1 on success, 0 on failure.
int TCP_StopWinSockets();

// Opens a TCP connection. `service` is always looked up ("smtp"), also with an
// explicit port; `port` -1 takes the service's port, any other value is used
// as it is: its low 16 bits are the port in network byte order. A dotted
// address is connected to as it is; a name is resolved and every address it
// has is tried, in the resolver's order, each on a socket of its own: the
// next one at once when an attempt fails, and 250 ms after the last start
// while earlier attempts are still pending (they go on, and the first to
// connect wins). The whole connect ends within 15 seconds of the first
// attempt. The socket is non-blocking for its whole life. Returns the
// connected socket or kInvalidSocket; no socket is left open on failure.
// When every address failed, the last failure is recorded; when the time ran
// out first, nothing is recorded and the last error is 10060.
socket_t TCP_InitConnection(const char* host, const char* service, int32_t port);

// Readiness waits of at most `seconds` on one socket. false when the socket
// did not become ready in time (last error 10060) or the wait failed.
bool TCP_WaitWritable(socket_t s, long seconds);
bool TCP_WaitReadable(socket_t s, long seconds);

// Sends a text without its terminator, or a buffer, whole: each send hands
// the socket all that is left, a partial send goes on with the rest after a
// write wait, and one that would block waits and tries again. Returns the byte count of the final chunk of kSendChunk
// bytes the data divides into (2500 bytes: 452), or -1 (also for an empty
// text); after -1 an unknown part of the data has gone out.
long TCP_SendString(socket_t s, const char* text, int64_t deadline = kNoDeadline);
long TCP_SendBuffer(socket_t s, const char* data, size_t length, int64_t deadline = kNoDeadline);
// Formats `pattern` (exactly one "%s") with `text` and sends it. The result of
// TCP_SendBuffer, or 0 when no scratch memory is available.
long TCP_SendFormatted(socket_t s, const char* pattern, const char* text,
                       int64_t deadline = kNoDeadline);

// Reads one line ending in a line feed into `buffer` (`capacity` bytes): the
// line feed is consumed and not stored, every carriage return is removed, and
// nothing after the line feed is consumed. 1 for a whole line; 0 on a failed
// wait or receive, a peer that closed (what was read stays in the buffer), or
// a line that does not fit.
int TCP_GetLine(socket_t s, char* buffer, size_t capacity, int64_t deadline = kNoDeadline);

// The local machine's fully qualified name, and the part of it after the
// first dot. `*size` is the buffer's size on entry and the text's length plus
// one on success. 1 on success, 0 on failure.
int TCP_GetMachineName(char* buffer, uint32_t* size);
int TCP_GetDomainName(char* buffer, uint32_t* size);

}  // namespace alertmail

#endif  // ALERTMAIL_TRANSPORT_TCP_H
