/*
 * Creates the auxiliary windows in the order of a table of class names and returns them as one
 * owning list. Each name is matched by string comparison to the form it stands for. Some forms are
 * also handed out as raw pointers, through a setter or to the main window, while ownership stays
 * with the list. The caller therefore has to keep the list alive for as long as those pointers are
 * used.
 */
#include "lineforge/main_window/forms.h"

#include "lineforge/aux_windows/about_form.h"
#include "lineforge/aux_windows/barcode_dialog.h"
#include "lineforge/aux_windows/check_flash_tool_form.h"
#include "lineforge/aux_windows/device_info_form.h"
#include "lineforge/aux_windows/error_log_form.h"
#include "lineforge/aux_windows/flash_detect_info_form.h"
#include "lineforge/aux_windows/lun_select_form.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/sorting_windows/nand_sweep_form.h"
#include "lineforge/sorting_windows/sort_main_form.h"
#include "lineforge/sorting_windows/watermark_form.h"
#include "lineforge/power_board/zedivo_form.h"
#include "qdlib/platform/paths.h"

#include <cstring>

namespace qd::lineforge {

// The order here is the order of creation and of the returned list. The strings must match the
// comparisons in CreateAuxiliaryForms exactly, since a name that matches none of them gets a plain
// empty widget.
const char* const kAuxiliaryForms[12] = {
    "TFlashDetectInfoForm", "TBarcodeInputBoxForm", "TLunSelectForm", "TDeviceInfoForm",
    "TSortMainForm",        "TAccessNandForm",      "TWatermarkForm", "TCheckFlashToolForm",
    "TErrorLogForm",        "TZediVOForm",          "TAboutForm",     "TNandSweepResultForm",
};

// Each pass adds exactly one window, so the list lines up with the table index by index.
// mainWindow may be null: the links to the main window are then left out, but the forms are still
// created.
std::vector<std::unique_ptr<QWidget>> CreateAuxiliaryForms(QWidget* mainWindow) {
    std::vector<std::unique_ptr<QWidget>> forms;
    for (const char* cls : kAuxiliaryForms) {
        if (std::strcmp(cls, "TFlashDetectInfoForm") == 0) {
            auto dialog = std::make_unique<TFlashDetectInfoForm>();
            // The pointer is taken before the move, which empties dialog. It stays valid
            // afterwards, because the move and any growth of the list pass on ownership without
            // relocating the form itself.
            SetFlashDetectInfoForm(dialog.get());
            forms.push_back(std::move(dialog));
            continue;
        }
        if (std::strcmp(cls, "TBarcodeInputBoxForm") == 0) {
            auto dialog = std::make_unique<TBarcodeInputBoxForm>();
            SetBarcodeRequests(dialog.get());
            forms.push_back(std::move(dialog));
            continue;
        }
        if (std::strcmp(cls, "TWatermarkForm") == 0) {
            auto mark = std::make_unique<TWatermarkForm>(mainWindow);
            // The one window shown here; it is also the only one that is given mainWindow when it
            // is constructed.
            mark->show();
            forms.push_back(std::move(mark));
            continue;
        }
        if (std::strcmp(cls, "TNandSweepResultForm") == 0) {
            auto sweep = std::make_unique<TNandSweepResultForm>();
            // The cast gives null for a null mainWindow or one of another class; the sweep window
            // then exists without the main window knowing of it.
            if (auto* main = qobject_cast<TMainForm*>(mainWindow)) main->SetSweepWindow(sweep.get());
            forms.push_back(std::move(sweep));
            continue;
        }
        if (std::strcmp(cls, "TSortMainForm") == 0) {
            auto sort = std::make_unique<TSortMainForm>();
            // Same condition as for the sweep window: only a real TMainForm receives the pointer.
            if (auto* main = qobject_cast<TMainForm*>(mainWindow)) main->SetSortResultWindow(sort.get());
            sort->hide();
            forms.push_back(std::move(sort));
            continue;
        }
        if (std::strcmp(cls, "TErrorLogForm") == 0) {
            auto dialog = std::make_unique<TErrorLogForm>();
            SetErrorLogForm(dialog.get());
            dialog->hide();
            forms.push_back(std::move(dialog));
            continue;
        }
        // Forms that need no registration share this path. The names differ, so at most one of the
        // tests below matches, and own stays empty when none does.
        std::unique_ptr<QWidget> own;
        if (std::strcmp(cls, "TLunSelectForm") == 0) own = std::make_unique<TLunSelectForm>();
        if (std::strcmp(cls, "TAboutForm") == 0) own = std::make_unique<TAboutForm>();
        if (std::strcmp(cls, "TAccessNandForm") == 0) own = std::make_unique<TAccessNandForm>();
        if (std::strcmp(cls, "TCheckFlashToolForm") == 0) own = std::make_unique<TCheckFlashToolForm>();
        if (std::strcmp(cls, "TDeviceInfoForm") == 0) own = std::make_unique<TDeviceInfoForm>();
        // Unlike its neighbours this form takes arguments: no parent, and the path of its settings
        // file.
        if (std::strcmp(cls, "TZediVOForm") == 0)
            own = std::make_unique<TZediVOForm>(nullptr, platform::ToolDir() + "ZEDERE.ini");
        // An empty own means that no class matched, and the name falls through to the placeholder
        // below.
        if (own) {
            own->hide();
            forms.push_back(std::move(own));
            continue;
        }
        // Stands in for a name in the table without a form of its own, so the list keeps its
        // length and order and the window can still be found by its object name.
        auto w = std::make_unique<QWidget>();
        w->setObjectName(QString::fromLatin1(cls + 1)); // the window variable: the class name without its "T"
        w->hide();
        forms.push_back(std::move(w));
    }
    return forms;
}

} // namespace qd::lineforge
