// The windows the program creates at start besides the main window, in the
// design's order. Each is an empty, hidden form until its own unit fills it.
#pragma once

#include <QWidget>

#include <memory>
#include <vector>

namespace qd::lineforge {

// Class names of the 12 windows after TMainForm, in creation order.
extern const char* const kAuxiliaryForms[12];

// Creates them (object name = the design's window variable, e.g.
// "FlashDetectInfoForm"), hidden but for the watermark, which shows at once
// beside mainWindow.
std::vector<std::unique_ptr<QWidget>> CreateAuxiliaryForms(QWidget* mainWindow = nullptr);

} // namespace qd::lineforge
