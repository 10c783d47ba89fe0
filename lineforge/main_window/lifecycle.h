// Small pieces of the program start and of the run display that need no
// window: command-line switches, the day's run-log file, the serial-number
// time stamp, the yield and elapsed-time texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qd::lineforge {

struct CommandSwitches {
    bool bAutoExecute = false;
    bool bAutoExecuteQuit = false;
    bool bSortLinkQuit = false;
};
// Each argument (the program path excluded) is searched for the switches as
// a case-sensitive substring.
CommandSwitches ParseSwitches(const std::vector<std::string>& arguments);

constexpr int64_t kRunLogLimit = 83000;

struct RunLogChoice {
    std::string pattern; // folder + YYYYMMDD + "_%03d.txt"
    int index = 0;
    std::string file;
    // Whether the last AppendRunLog put its rows into `file` whole (false
    // when the file could not be opened or the rows not written).
    bool rowsWritten = false;
};
// The highest existing index of the day (0 when none, the first gap ends the
// search), or the next one when that file has reached kRunLogLimit bytes.
// logFolder is used as given: names are appended without a separator.
RunLogChoice ChooseRunLogFile(const std::string& logFolder, int year, int month, int day);
// Appends a run's rows to the chosen file as a kill may have left it: the
// header goes into a file that is empty (or new), a last row cut by a kill is
// ended with CR LF first; once the file holds kRunLogLimit bytes the rows go
// to the next number whose file holds fewer (another copy of the program on
// the tool folder may have begun it; an existing file is never truncated),
// a new or empty one getting the header. The rows are synced to the device
// before it returns. Returns "" or the error box's text: a file that cannot
// be opened or created gives the fixed texts "[0]Fail to open/create log
// file!" and "[1]..." (the roll-over's), with *notOpened set to the file
// and the cause; rows that cannot be written or made durable give
// kRunLogRowsNotWritten, the file and the cause.
std::string AppendRunLog(RunLogChoice& log, const std::string& header, const std::string& rows,
                         std::string* notOpened = nullptr);
constexpr const char* kRunLogRowsNotWritten = "Run log rows not written: ";
// The leads of the boxes of the yield file and the UID log not saved.
constexpr const char* kYieldNotSaved = "Yield counters not saved: ";
constexpr const char* kUidLogNotSaved = "UID log not saved: ";
// The leads of the boxes of Save MesLog's folder and a bin colour not saved.
constexpr const char* kMesLogFolderNotSaved = "MES log folder not saved: ";
constexpr const char* kBinColourNotSaved = "Bin colour not saved: ";

// An error of a file as the operator reads it: the error text, led by the
// file's path when the text does not name it.
std::string FileError(const std::string& path, const std::string& error);

// The yield counters of "ROZOV.log" ([TestRecord] TotalTestCount,
// NumberOfPass). A missing file reads as 0; a count that is not a decimal
// number or does not fit the counter is traced and read as 0.
struct YieldCounts {
    uint32_t total = 0;
    uint32_t pass = 0;
};
YieldCounts LoadYieldFile(const std::string& path);
// Saves both counters as one whole file (a kill leaves the old or the new).
bool SaveYieldFile(const std::string& path, const YieldCounts& counts, std::string* error = nullptr);

// month << 22 | day << 17 | hour << 12 | minute << 6 | second as "%07X".
std::string SnTimeString(int month, int day, int hour, int minute, int second);


// "%d / %d": passed first, then tested.
std::string YieldText(uint32_t numberOfPass, uint32_t totalTestCount);
// "1 Hour 2 Min 5 Sec"; empty for 0.
std::string ElapsedText(int64_t seconds);

// Elapsed seconds of a run from its start on the platform clock (the design
// counted from the day of the month, which goes negative across a month's end).
class RunTimer {
  public:
    void Start();
    int64_t ElapsedSeconds() const;

  private:
    uint64_t startMs_ = 0;
};

} // namespace qd::lineforge
