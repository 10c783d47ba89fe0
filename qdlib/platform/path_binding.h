// Disks reached by a bare node path (no port names them): the Diskscope and
// Flashpush drive lists, engineering actions given a drive path, the volume
// calls and the disk preparation. The kernel gives a freed name to the next
// disk attached, so each path is bound to the disk it stood for when it was
// resolved (a listing binds it, a port's mapping its disk's nodes, the port
// look-up a node it first resolves to a port; otherwise its first checked
// open does), and every later open of it is checked on the opened
// descriptor. A path found
// standing for another disk is refused, and stays refused until a listing
// binds it again, as a port stays refused until a scan maps it.
#pragma once

#include "qdlib/platform/disk_identity.h"

#include <string>

namespace qd::platform {

// Binds `path` to `id` (lifting a refusal). An unknown identity unbinds it.
void BindPath(const std::string& path, const DiskIdentity& id);
// Binds `path` to the disk the device tree names at it now: a listing that
// resolved the path. False (the path unbound) when the tree knows none.
bool BindPathToTree(const std::string& path);
// The disk `path` is bound to; Known() false when it is not bound.
DiskIdentity BoundIdentity(const std::string& path);

// Checks a descriptor opened at `path`: `now` is what the descriptor reaches
// (`told` false: the system could not tell). An unbound path is bound to
// `now` (an untold descriptor leaves it unbound); a bound path is refused
// for an untold descriptor (a disk still being attached under the name). False when the path is refused (now or
// before): the trace line names the path, both identities and `operation`.
bool CheckPathDisk(const std::string& path, bool told, const DiskIdentity& now, const char* operation);

// A scan lists the disks anew: drops the binding of each path at which the
// device tree no longer finds the disk it is bound to (the path binds again
// at its next use), and lifts the refusal of a path at which it still does.
// A path whose disk is still there stays bound to it.
void ForgetMovedPathBindings();

// Drops every binding (tests; a new backend drops them by itself).
void ForgetPathBindings();

} // namespace qd::platform
