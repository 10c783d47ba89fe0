// The system firmware's own firmware update, as the updater sends it to a
// native drive behind Intel RST/VMD: vendor download pieces and the commit.
#pragma once

#include <cstdint>

// True unless VC_SYS_Download failed ("VC_SYS_Download Fail!!!\n").
bool VP_SYS_Download(uint8_t port, uint8_t* data, uint32_t sectors, uint32_t numd, uint32_t offset);
// True unless VC_SYS_Commit failed ("VC_SYS_Commit Fail!!!\n").
bool VP_SYS_Commit(uint8_t port, uint32_t sectors, uint8_t slot, uint8_t action);
