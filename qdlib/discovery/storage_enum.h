// Disk interfaces behind USB mass-storage and UAS drivers, each with the id
// of the USB device it hangs from, so the device scan can pair disks with the
// ports of the hub walk. Serialised across the three programs by the named
// lock "JMUSBAcess".
#pragma once

#include "qdlib/records/host_records.h"

#include <cstdint>

constexpr int MAX_USBSTOR_INFO = 256;
constexpr const char* USB_ENUM_LOCK_NAME = "JMUSBAcess";
// Longest wait for another program's enumeration; a crashed holder loses
// the lock at once, so only a hung one can make this run out.
constexpr uint64_t USB_ENUM_LOCK_TIMEOUT_MS = 30000;

// One USB-attached disk. On Linux: parentInstanceId is the USB device id
// ("2-1.4"), usbstorInstanceId the disk's kernel name ("sdb"), devInst the sg
// number.
struct USBSTOR_INFO {
    char parentInstanceId[256];
    char usbstorInstanceId[256];
    uint32_t devInst;
    uint32_t parentDevInst;
};

struct STORAGE_DEVICE_NUMBER {
    uint32_t DeviceType;
    uint32_t DeviceNumber;
    uint32_t PartitionNumber;
};

// Fills the first records of devInfo with the USB disk interfaces found.
// *count: in the capacity of the list (at most MAX_DEV_INFO is used), out the
// number stored. 1 on success; 0 for a null count, a null list, when the lock
// cannot be had or the disks cannot be listed.
int EnumStorageInterfaces(DEV_INFO* devInfo, int* count);

// Lists the USB-attached disks with their parent USB device. *count: in the
// capacity of the block (at most MAX_USBSTOR_INFO is used), out the number
// stored (0 when the disks cannot be listed). Always 1.
int EnumUsbStorInstances(USBSTOR_INFO* info, int* count);

// 1 when word occurs in text, letter case ignored; else 0.
int FindSubString(const char* text, const char* word);

// Type, number and partition of a disk, partition or pass-through node; all
// nodes of one disk share the number.
bool GetStorageDeviceNumber(const char* path, STORAGE_DEVICE_NUMBER* out);

// Lower-cases text in place and returns it.
char* ToLowerString(char* text);
