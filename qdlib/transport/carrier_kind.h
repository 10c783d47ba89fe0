// The way a port reaches its drive, as the port record and the settings say
// today: the one question procedures and programs ask instead of reading
// bNativeNVMe / bUsbBridge / ucBridgeChip / EnNvmeIntelVMDCmd themselves.
//
// A port with bNativeNVMe set is native (the RST/VMD form when
// EnNvmeIntelVMDCmd is set), as the vendor transaction takes it; else a port
// with bUsbBridge set is bridged, by its probed chip (BridgeUnknown while the
// probe found none: the bridge commands then answer without sending); else
// None. No program sets both flags; the standard commands other than
// VC_STD_GetLog take the bridge first on such a port (std_carriers.h).
#pragma once

#include <cstdint>

namespace qd::transport {

enum class CarrierKind : uint8_t { None, Native, NativeVmd, Jms583, Asm2362, Rtl9210, BridgeUnknown };

// The kind of a port; None for a port number out of range.
CarrierKind PortCarrierKind(uint8_t port);

constexpr bool IsNativeKind(CarrierKind k) {
    return k == CarrierKind::Native || k == CarrierKind::NativeVmd;
}
constexpr bool IsBridgeKind(CarrierKind k) {
    return k == CarrierKind::Jms583 || k == CarrierKind::Asm2362 || k == CarrierKind::Rtl9210 ||
           k == CarrierKind::BridgeUnknown;
}

// Short name for trace lines and test names ("none", "native", "vmd",
// "jms583", "asm2362", "rtl9210", "bridge?").
const char* CarrierKindName(CarrierKind k);

} // namespace qd::transport
