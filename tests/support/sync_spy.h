// Which files a test program made durable: a program that uses this spy has
// its every fsync pass through here first (the real call follows), so a test
// sees that a writer synced its bytes, not only that it wrote them.
#pragma once

#include <string>
#include <vector>

namespace qd::test {

// The paths synced since the last call (files and folders, in order), and
// forgets them.
std::vector<std::string> TakeSyncedPaths();

} // namespace qd::test
