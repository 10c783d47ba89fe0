// The sorting log: every result block of a sorted drive read back and, with
// [RDT] SaveResultLog 1, written as a "Sorting_Log/" tree beside the program
// (a drive summary and per die its bad-block lists and test report).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Name of the lock that lets one port at a time read result blocks for the
// log and write the tree.
constexpr const char* kSortingLogLock = "MutexRDTLog";
// How long a port waits for it: a holder that never lets go (another
// process hung inside its log) costs this port its log, never its run.
constexpr uint64_t kSortingLogLockTimeoutMs = 300000;

// Takes kSortingLogLock for the whole read and write (at most
// kSortingLogLockTimeoutMs, cut by the port's STOP; not taken: no log, traced). Messages for the
// operator (unreadable pages, folders that cannot be made, an over-long
// path) are collected and handed to the sink only after the lock is given
// back, so a message waiting for the operator never stalls the other ports.
void SaveSortingLog(uint8_t port);

// Where the operator messages go (a queued call to the user-interface
// thread); none set: they are traced.
void SetSortingLogMessageSink(std::function<void(const std::string&)> sink);
