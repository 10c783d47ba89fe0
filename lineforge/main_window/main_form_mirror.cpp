// The main window's side of the settings pages: the mirror's hooks into the
// window (layout, window size, menus, runs) and the two mirror operations.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/mask_input_box.h"
#include "lineforge/settings_pages/serial_controls.h"
#include "lineforge/settings_pages/setting_mirror.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"

#include <QAction>
#include <QMenu>
#include <QScrollArea>

#include <string>

namespace qd::lineforge {

void TMainForm::BuildMirror() {
    BuildSettingPages(SettingPageControl);
    BuildSerialControls(this);
    MirrorHooks h;
    // The flash part's parameter file, the part's geometry and the timing
    // type, as the main window's selectors apply them.
    // Every copy of the controls ends here: the file is read again, and a
    // complaint about it shown again, only when its name or the die count
    // (its section) changed, not on every handler that copies the pages.
    h.loadParaIni = [this, loaded = std::string()]() mutable {
        const std::string key =
            std::string(qd::TextOf(AP_INIState.ExtParaFile)) + '/' + std::to_string(AP_INIState.bDieNumCount);
        if (key == loaded) return;
        loaded = key;
        // Refused while a run holds the ports: tried again at the next copy.
        if (!LoadParaIniFile() && PortLeaseCount() > 0) loaded.clear();
    };
    h.changeGlobalParameter = [this] { ChangeGlobalParameter(0); };
    h.vendorCount = [this] { return m_FlashVendorCount; };
    h.partCount = [this] { return m_FlashPartCount; };
    h.applyLayout = [this](int style) {
        ListLayout->setChecked(style == 0);
        BlockLayout->setChecked(style == 1);
        BlockDeviceLayout4->setChecked(style == 2);
        if (style == 0) ListLayoutClick();
        if (style == 1) BlockLayoutClick();
        if (style == 2) BlockDeviceLayout4Click();
    };
    h.workersRunning = [this] { return run_->IsRunning(); };
    h.enableMenus = [this](bool enabled) {
        for (QMenu* m : menus_)
            m->menuAction()->setEnabled(enabled);
    };
    h.setWindowSize = [this](int height, int top, int boxHeight) {
        // Partial (no box height): the slot area may shrink and scrolls, so
        // the window takes its 603 pixels instead of the layout's minimum.
        StyleScrollBox->setContentsMargins(0, top, 0, 0);
        SetDesignHeight(height, boxHeight);
    };
    h.detailMode = [this] { return m_EnDNUI == 1; };
    h.slotSnEditable = [this](bool editable) { serial_->SetSlotSnEditable(editable); };
    h.postMaskInputBox = [this](uint32_t wParam, uint32_t lParam) { PostMaskInputBox(this, wParam, lParam); };
    SetWindowHooks(h);
    settings_ = std::make_unique<SettingsMirror>(this, std::move(h));
    settings_->Connect();
    serial_ = new SerialControls(this, *settings_, slots_);
    // The port-map file handlers go through the same mirror.
    mirrorCalls_ = {[this] { UpdateUI2Struct(); }, [this] { UpdateStruct2UI(); }};
}

void TMainForm::UpdateUI2Struct() {
    settings_->UpdateUI2Struct();
    if (!run_->IsRunning()) serial_->ToStruct();
}

void TMainForm::UpdateStruct2UI() {
    settings_->UpdateStruct2UI();
    serial_->ToUI();
    // The page's copy of the name was set quietly: its width and hint follow.
    ShowParaFileName(std::string(qd::TextOf(AP_INIState.ExtParaFile)));
    ShowDpdFileHint();
}

} // namespace qd::lineforge
