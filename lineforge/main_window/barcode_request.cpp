#include "lineforge/main_window/barcode_request.h"

namespace qd::lineforge {
namespace {
BarcodeRequests* g_barcode = nullptr;
}

BarcodeRequests* GetBarcodeRequests() {
    return g_barcode;
}

void SetBarcodeRequests(BarcodeRequests* requests) {
    g_barcode = requests;
}

} // namespace qd::lineforge
