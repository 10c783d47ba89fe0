// Unix-domain stream sockets between the programs and outside line tools
// (the stand-in for window messages between processes): the listener's
// socket, the sender's bounded connect, and the peer check both sides make.
#pragma once

#include <cstdint>
#include <string>

namespace qd::platform {

// A listening socket at path: non-blocking, close-on-exec, mode 0600. A live
// listener already at path is left alone (another instance); a stale file is
// replaced. -1 with *error on failure.
int ListenLocalSocket(const std::string& path, int backlog, std::string* error = nullptr);

// Connects to the listener at path, trying again while its queue is full,
// for at most timeoutMs. The socket is non-blocking. -1 with *error when
// nobody listens, the path does not fit, or the time ran out.
int ConnectLocalSocket(const std::string& path, int timeoutMs, std::string* error = nullptr);

// The next waiting connection on a listener (close-on-exec, blocking); -1
// when none waits or the accept failed.
int AcceptLocalSocket(int listenFd);

// True when the other end of a connected socket runs as this process's user.
// *peerUid receives its user id when given.
bool PeerIsSameUser(int fd, uint32_t* peerUid = nullptr);

// Blocking and non-blocking sockets alike never block beyond timeoutMs.
// Reads exactly size bytes, polling at most timeoutMs in all. False on end of
// stream, error or time-out; *got receives the bytes read.
bool ReadFull(int fd, void* data, int size, int timeoutMs, int* got = nullptr);
// Writes size bytes (no SIGPIPE) within timeoutMs in all.
bool WriteFull(int fd, const void* data, int size, int timeoutMs);
// Waits at most timeoutMs for the other end to close the stream (discarding
// anything it sends). True when it closed after reading all that was sent.
bool WaitPeerClose(int fd, int timeoutMs);

} // namespace qd::platform
