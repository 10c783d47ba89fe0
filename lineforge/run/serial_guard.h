// The guard at the step that writes a serial number to a drive: within one
// run no two drives get one number, whatever its source; a number drawn or
// entered that the tool folder's run logs record as written to another drive
// is refused. Checked and taken under the tool folder's lock, so copies of
// the program on one tool folder see each other's finished runs.
#pragma once

#include "qdlib/records/settings_records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qd::lineforge {

// Where a drive's serial number came from, as the guard judges it.
enum class SerialSource {
    Given, // drawn (counters, random) or entered (barcode, slot edit): within the run and against the run logs
    Own,   // the drive's own (inherited from the drive): within the run only
    Line,  // the per-port serial-number file, the line's own numbering: within the run only
};
// The source of the serial numbers of a worker with these settings.
SerialSource SourceOfSerial(const AP_INI_STATE& copy);

// The error record of a refused serial number, in the item's error slot:
// byte 0 kSerialRefusedRecord, byte 1 the reason, from byte 2 the number.
constexpr uint8_t kSerialRefusedRecord = 219;
enum SerialRefusal : uint8_t {
    kSerialInThisRun = 1, // given to another drive of this run
    kSerialInRunLog = 2,  // the run logs record it written to another drive
    kSerialNotChecked = 3 // the tool folder's lock was not taken: not written unchecked
};
// The error log's line of such a record.
std::string SerialRefusalText(uint8_t reason, std::string_view serial);

// The columns of a run log's header that the guard reads (-1: absent).
struct RunLogColumns {
    int serial = -1;       // "SerialNumber"
    int write = -1;        // the item that writes the number: "DL" (download) or "Modify Device Setting"
    int secondWrite = -1;  // the other one when both are listed
    std::size_t count = 0; // fields of a row that matches the header
};
// The header line (without its line end); count 0 when it is no header.
RunLogColumns ParseRunLogHeader(std::string_view line);
// The serial number (as the log holds it) of a row whose write passed; empty
// when it did not, or the row does not match the header.
std::string WrittenSerialOfRow(std::string_view line, const RunLogColumns& columns);
// A run log's file name: the date as eight digits, "_", three digits, ".txt".
bool IsRunLogName(std::string_view name);

// The serial numbers the run logs of one folder record as written, read
// once and then only what the files gained since.
class SerialHistory {
  public:
    explicit SerialHistory(std::string folder) : folder_(std::move(folder)) {}
    const std::string& Folder() const { return folder_; }
    void Refresh();
    bool Holds(const std::string& loggedSerial) const { return written_.count(loggedSerial) != 0; }
    std::size_t Size() const { return written_.size(); }

  private:
    struct File {
        uint64_t offset = 0; // bytes read (whole lines)
        bool header = false; // the first line was read
        RunLogColumns columns;
    };
    std::string folder_;
    std::map<std::string, File> files_;
    std::unordered_set<std::string> written_;
};

// The guard of a run. Workers call Claim from their threads.
class SerialGuard {
  public:
    // A new run: no number given yet. logFolder: where the run logs are
    // ("": no run-log check); lock: take the tool folder's lock for each
    // claim (off only where no tool folder is shared).
    void BeginRun(const std::string& logFolder, bool lock = true);
    // Whether serial may be written to the drive of port, whose number read
    // before the run is oldSn: 0 (it is the run's now) or the refusal
    // reason. An empty number is no number: always 0.
    uint8_t Claim(std::string_view serial, SerialSource source, std::string_view oldSn);
    // The run logs' numbers read so far (tests, bench).
    std::size_t HistorySize();

  private:
    std::mutex mu_;
    std::set<std::string> run_;
    bool lock_ = true;
    std::unique_ptr<SerialHistory> history_;
};

} // namespace qd::lineforge
