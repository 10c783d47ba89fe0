// The main window's WM_MASK_INPUTBOX (1125): the tool lock posts it to the
// main window just before the password box opens, so the box's own event
// loop runs the handler once the box is up. The handler dresses the window
// at the head of the form list (the modal window in front, else the active
// one) unless that is the main window: wParam 1 makes its first line edit
// show '*' for each character, lParam 1 puts the application icon on it at
// left 11, top 60.
#pragma once

#include <QPoint>

#include <cstdint>

class QWidget;

namespace qd::lineforge {

// Where the application icon goes on the box, and its size.
inline constexpr QPoint kInputBoxImageAt{11, 60};
inline constexpr int kInputBoxImageSize = 32;
// The image control's object name.
inline constexpr char kInputBoxImageName[] = "InputBoxImage";

// Handles one message now; the window it dressed, or null (no window in
// front, or the main window itself).
QWidget* MaskInputBox(QWidget* mainWindow, uint32_t wParam, uint32_t lParam);
// Posts it to the main window's thread: it runs in the next event loop turn,
// the input box's when the box opens right after.
void PostMaskInputBox(QWidget* mainWindow, uint32_t wParam, uint32_t lParam);

} // namespace qd::lineforge
