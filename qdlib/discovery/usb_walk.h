// The USB hub walk: numbers every downstream port of every USB 2 and USB 3
// root hub depth first (a child hub's ports take the place of the hub's own
// port) and records in g_UsbPortInfo, entry n-1 for port n, the device found
// on each port. The number is the physical port index of the whole library.
//
// On Linux root hubs come in bus order ("usb1", "usb2", ...), and a USB 3
// controller shows two root hubs (its USB 2 and its SuperSpeed half), so the
// numbers differ from those another system gives the same sockets: port maps
// made elsewhere do not carry over.
#pragma once

#include <cstdint>
#include <string>

// Running port number of the walk (0 before the first port).
extern int g_StartUSBPortIndex;
// Set when a hub did not answer a request after its retry; cleared at the
// start of every walk.
extern uint8_t g_bUsbTreeError;

// Root hubs examined at most (the hub path slots).
constexpr int MAX_HUB_PATHS = 80;
// Pause before the one retry of an unanswered hub request.
constexpr uint32_t HUB_RETRY_DELAY_MS = 500;

// Walks all root hubs; returns the number of ports numbered, never more than
// the port tables hold (g_nPortTableSize); 0 when the root hubs cannot be
// listed. Not re-entrant: callers serialise it.
int SetupDi_DisplayUSB();

// Reads a root hub's port count and walks its ports. 0 after a walk, else an
// error number (the hub did not answer).
int EnumerateRootHub(const std::string& hubId);

// Examines ports 1..portCount of a hub and recurses into child hubs.
void GetPortData(const std::string& hubId, uint8_t portCount, int depth);
