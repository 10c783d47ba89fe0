// Code download into controller RAM: the diagnostic (GDP) and SLT firmware
// loaded part by part through the loader and started, the GDP firmware's
// parameter tables and init block, and the controller RAM buffer test.
#pragma once

#include <cstdint>
#include <cstdio>

// Fixed controller RAM addresses.
constexpr uint32_t RAM_RSA_BLOCK = 0x402FAC0;
constexpr uint32_t RAM_GDP_PARAM = 0x840000;
constexpr uint32_t RAM_TEST_BUFFER = 0xCCCCCCCC;
constexpr uint32_t RAM_STEP = 0x10000;       // bytes per write command
constexpr uint32_t RAM_TUNNEL_STEP = 0x1000; // in the firmware-download tunnel
constexpr uint32_t RAM_TEST_BYTES = 16 * 1024;

// Reads `length` bytes from the file's position and writes them to RAM at
// ramAddress in steps. The signature-write form and the GDP patch are kept
// for the callers that ask for them. False when the file falls short, the
// length is 0, or a step is refused.
bool VP_WriteBinPartToRam(uint8_t port, uint8_t* unused, FILE* file, uint32_t ramAddress, uint32_t length,
                          uint32_t rsaValue, uint8_t rsaSelector, uint8_t signatureWrite, uint8_t gdpPatch);
// Loads and starts "GDP.bin" (gGdpBinInfo). With force clear a drive already
// in GDP mode is left as it is.
bool VP_WriteCodeToMemNew2(uint8_t port, uint8_t* workBuffer, uint8_t unused, uint8_t force,
                           uint8_t gdpPatch);
// Loads and starts the SLT bin (gSltBinInfo), always.
bool VP_WriteSLTCodeToMem(uint8_t port, uint8_t* workBuffer);
// workBuffer: at least 18,944 bytes.
bool VP_WriteGDPPara(uint8_t port, uint8_t* workBuffer);
// workBuffer: at least 8 KB.
bool VP_InitGDP(uint8_t port, uint8_t* workBuffer);

bool VP_FillBuffer(uint8_t port, uint8_t* buffer16k, uint16_t seed);
bool VP_CompareBuffer(uint8_t port, uint8_t* buffer16k, uint16_t seed);
bool VP_BufferTest(uint8_t port, uint8_t* buffer16k);
