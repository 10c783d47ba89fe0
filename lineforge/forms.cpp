/*
 * Creates the auxiliary windows in the order of kAuxiliaryForms and hands them to the caller as
 * one list. Four names get their real class and any wiring it needs; the others become plain
 * hidden widgets that carry the object name.
 */
#include "lineforge/forms.h"

#include "lineforge/barcode_dialog.h"
#include "lineforge/flash_detect_info_form.h"
#include "lineforge/main_form.h"
#include "lineforge/nand_sweep_form.h"
#include "lineforge/watermark_form.h"

#include <cstring>

namespace qd::lineforge {

const char* const kAuxiliaryForms[12] = {
    "TFlashDetectInfoForm", "TBarcodeInputBoxForm", "TLunSelectForm", "TDeviceInfoForm",
    "TSortMainForm",        "TAccessNandForm",      "TWatermarkForm", "TCheckFlashToolForm",
    "TErrorLogForm",        "TZediVOForm",          "TAboutForm",     "TNandSweepResultForm",
};

// The vector owns the windows, while the setters receive bare pointers, so the caller has to keep
// the vector as long as those pointers are in use.
std::vector<std::unique_ptr<QWidget>> CreateAuxiliaryForms(QWidget* mainWindow) {
    std::vector<std::unique_ptr<QWidget>> forms;
    for (const char* cls : kAuxiliaryForms) {
        if (std::strcmp(cls, "TFlashDetectInfoForm") == 0) {
            auto dialog = std::make_unique<TFlashDetectInfoForm>();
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
            mark->show();
            forms.push_back(std::move(mark));
            continue;
        }
        if (std::strcmp(cls, "TNandSweepResultForm") == 0) {
            auto sweep = std::make_unique<TNandSweepResultForm>();
            // The cast gives null for a null window or one of another class; the sweep window is
            // then created and returned but not registered.
            if (auto* main = qobject_cast<TMainForm*>(mainWindow)) main->SetSweepWindow(sweep.get());
            forms.push_back(std::move(sweep));
            continue;
        }
        auto w = std::make_unique<QWidget>();
        // For example, TAboutForm becomes AboutForm.
        w->setObjectName(QString::fromLatin1(cls + 1)); // the window variable: the class name without its "T"
        w->hide();
        forms.push_back(std::move(w));
    }
    return forms;
}

} // namespace qd::lineforge
