// The hex dump grids of the engineering windows: column 0 "Offset (Hex)" and
// "0x%08X" offsets, columns 1..16 the bytes in hex, column 17 empty, columns
// 18..33 the same bytes as characters, row 0 the digit headers 0..F.
#pragma once

#include <cstddef>
#include <cstdint>

class QTableWidget;
class QWidget;

namespace qd::lineforge {

constexpr int kHexGridColumns = 34;

QTableWidget* MakeHexGrid(QWidget* parent, const char* name, int rows, int rowHeight);
// Headers and the offsets of the rows it has.
void InitHexGrid(QTableWidget* grid);
// Empties every cell from row 1 and column 1 on.
void ClearHexGrid(QTableWidget* grid);
// length / 16 data rows below the header row.
void ShowHexData(QTableWidget* grid, const uint8_t* data, std::size_t length);

} // namespace qd::lineforge
