/*
 * Keeps one unowned pointer to the installed request handler. A series copies it when constructed,
 * so begin and end reach the same object, which must outlive the series.
 */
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

BarcodeSeries::BarcodeSeries(BarcodeRequests* requests, const std::vector<int>& ports) : requests_(requests) {
    if (requests_) requests_->BeginSeries(ports);
}

BarcodeSeries::~BarcodeSeries() {
    if (requests_) requests_->EndSeries();
}

} // namespace qd::lineforge
