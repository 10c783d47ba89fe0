// The S.M.A.R.T. page's two tables as plain functions of the log bytes: the
// standard health table (log 02h) and the vendor health table (log C0h) in
// the layout the customer id selects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr size_t kStdLogBytes = 232, kVendorLogBytes = 314;
using GridRows = std::vector<std::vector<std::string>>;

// Header and the 22 field rows of log 02h (shorter: the header only).
GridRows StandardSmartRows(std::span<const uint8_t> log, const std::string& customerId);

enum class VendorLayout { Default, Customer0031, Record0003 };
VendorLayout VendorLayoutOf(const std::string& customerId);

struct VendorSmartTable {
    int columns = 5;
    std::vector<int> widths;
    int rowCount = 0; // 0: the grid keeps its row count
    GridRows rows;    // header first, then the filled rows in order
};
// Log C0h (shorter: no table) in the layout of the customer id.
VendorSmartTable VendorSmartRows(std::span<const uint8_t> log, const std::string& customerId);

// The report body of a table: column 1 padded to 28 characters, every cell
// followed by "\t", every row by "\r\n".
std::string TableReportBody(const GridRows& rows);
