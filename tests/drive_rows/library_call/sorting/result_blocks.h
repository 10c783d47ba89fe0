#pragma once
namespace rdt {
// One result page of a die.
bool ReadResultPage(int port, int block, unsigned char* page);
// A page's marker (no drive).
bool HasMark(const unsigned char* page);
} // namespace rdt
