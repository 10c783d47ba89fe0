/*
 * Derives how a port reaches its drive from the port record and the global settings, afresh on
 * each call, so the answer changes as soon as a probe or a setting does.
 */
#include "qdlib/transport/carrier_kind.h"

#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"

namespace qd::transport {

CarrierKind PortCarrierKind(uint8_t port) {
    if (port >= MAX_PORTS) return CarrierKind::None;
    const AP_INSTANCE& inst = AP_Instance[port];
    // Tested before the bridge flag, so native wins if both are set. The VMD choice is one setting
    // for all ports.
    if (inst.bNativeNVMe) return AP_INIState.EnNvmeIntelVMDCmd ? CarrierKind::NativeVmd : CarrierKind::Native;
    if (!inst.bUsbBridge) return CarrierKind::None;
    switch (inst.ucBridgeChip) {
    case CHIP_TYPE_JM583:
        return CarrierKind::Jms583;
    case CHIP_TYPE_ASM2362:
        return CarrierKind::Asm2362;
    case CHIP_TYPE_RTL9210:
        return CarrierKind::Rtl9210;
    default:
        return CarrierKind::BridgeUnknown;
    }
}

const char* CarrierKindName(CarrierKind k) {
    switch (k) {
    case CarrierKind::Native:
        return "native";
    case CarrierKind::NativeVmd:
        return "vmd";
    case CarrierKind::Jms583:
        return "jms583";
    case CarrierKind::Asm2362:
        return "asm2362";
    case CarrierKind::Rtl9210:
        return "rtl9210";
    case CarrierKind::BridgeUnknown:
        return "bridge?";
    // Covers None and also values outside the enumeration, so the result is never null.
    default:
        return "none";
    }
}

} // namespace qd::transport
