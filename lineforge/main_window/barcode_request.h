// How the main window asks the operator for a drive's serial number (and,
// by the settings, its EUI64 and PSID) during a device scan, and for the
// order number and full firmware name of the settings. The barcode input
// dialog implements it; without one installed nothing is asked.
#pragma once

#include <vector>

namespace qd::lineforge {

constexpr int kNoDeviceNumber = 0xFF; // the dialog hides its device label

class BarcodeRequests {
  public:
    virtual ~BarcodeRequests() = default;
    // Shows the dialog modally, in its serial-number mode, for physical port
    // port; device is the slot number shown (slot + 1) or kNoDeviceNumber.
    // False when it was refused unshown (no one is there to answer it, an
    // unattended start); true once shown, whatever the operator did with it.
    virtual bool AskSerialNumber(int port, int device) = 0;
    // Shows the dialog modally for a setting (the order number or the full
    // firmware name, by its kind); it writes the setting on OK.
    virtual void AskSetting(int kind) { (void)kind; }
    // A series of requests, one for each of these ports in turn (START's,
    // the scan's of every connected drive): until its turn comes, what such
    // a port holds is about to be replaced, so no answer for another port is
    // refused for equalling it. Ends with EndSeries.
    virtual void BeginSeries(const std::vector<int>& ports) { (void)ports; }
    virtual void EndSeries() {}
};

// BeginSeries for its life (nothing without requests).
class BarcodeSeries {
  public:
    BarcodeSeries(BarcodeRequests* requests, const std::vector<int>& ports);
    ~BarcodeSeries();
    BarcodeSeries(const BarcodeSeries&) = delete;
    BarcodeSeries& operator=(const BarcodeSeries&) = delete;

  private:
    BarcodeRequests* requests_;
};

BarcodeRequests* GetBarcodeRequests();
// nullptr: none. The caller keeps ownership.
void SetBarcodeRequests(BarcodeRequests* requests);

} // namespace qd::lineforge
