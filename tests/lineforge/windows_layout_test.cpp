// Every window of the program at its own size, with the fonts it sets:
// every caption shown whole and no control over another (qdui's layout
// check). The pictures of every window and page go to QD_SHOT_DIR when it
// is set, to be looked at.
#include "lineforge/aux_windows/auto_map_form.h"
#include "lineforge/aux_windows/barcode_dialog.h"
#include "lineforge/aux_windows/slot_windows.h"
#include "lineforge/main_window/slot_map.h"
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/power_board/zedivo_form.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdui/layout_check.h"
#include "qdui/widgets.h"
#include "tests/lineforge/form_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QTreeWidget>
#include <QLabel>
#include <QGroupBox>
#include <QRegularExpression>
#include <QCoreApplication>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

namespace qd::lineforge {
namespace {

// What the windows lay over each other on purpose: a die's labels over its
// outline, the About window's invisible square over its panel and the
// bottom band wider than the panel.
ui::LayeredPairs Layered() {
    return {{"SR_Die_Shape_*", "SR_Die_*"}, {"GodModeShape", "InfoPanel"}, {"BottomImage", "InfoPanel"}};
}


class TextFitTest : public fixture::MainFormTest {
  protected:
    // The window's undeclared problems on every page; its pictures go to
    // QD_SHOT_DIR when it is set.
    QStringList Check(QWidget* window, const QString& name, const ui::LayeredPairs& layered = {}) {
        const char* shots = std::getenv("QD_SHOT_DIR");
        return ui::LayoutProblemsOfEveryPage(window, "lf_" + name, shots ? shots : "", layered);
    }
};

TEST_F(TextFitTest, EveryWindowShowsEveryCaptionWholeAndNoControlOverAnother) {
    AddDrives(4);
    TMainForm form;
    form.FormCreate({});
    new SortStatusPanel(form);
    const auto forms = CreateAuxiliaryForms(&form);
    AuxSlotWindows slotWindows(form);
    form.SetSlotButtonWindows(&slotWindows);
    form.show();
    form.FormShow();
    form.EnumUSBDevice();

    // The easy-result panes hold their widest verdict caption, as a scan
    // of drives on port 16 that answer no command leaves them.
    for (QGroupBox* pane : form.findChildren<QGroupBox*>(QRegularExpression(QStringLiteral("^EasyResult_GB_"))))
        pane->setTitle(QStringLiteral("Port:16 - CMD Fail!"));

    QStringList problems;
    const struct {
        const char* layout;
        const char* size;
    } layouts[] = {{"ListLayout", "Full"}, {"BlockLayout", "Full"}, {"BlockDeviceLayout4", "Partial"}};
    for (const auto& l : layouts) {
        form.findChild<QAction*>(QString::fromLatin1(l.size))->trigger();
        form.findChild<QAction*>(QString::fromLatin1(l.layout))->trigger();
        problems << Check(&form, QStringLiteral("main_%1").arg(QLatin1String(l.layout)));
    }
    // A wider window widens the slot panels with it.
    form.findChild<QAction*>(QStringLiteral("ListLayout"))->trigger();
    QCoreApplication::processEvents();
    const SlotControls& c = form.Slots();
    const int normal = c.DevicePanel[0]->width();
    EXPECT_GE(normal, 840) << "at least the design's width";
    form.resize(1600, 1000);
    QCoreApplication::processEvents();
    auto* scroll = form.findChild<QWidget*>(QStringLiteral("StyleScrollBox"));
    EXPECT_GT(c.DevicePanel[0]->width(), 1400);
    EXPECT_GT(c.BlockDevicePanel[3]->geometry().right(), 1400);
    EXPECT_LE(c.DevicePanel[0]->geometry().right(), scroll->width());
    problems << Check(&form, QStringLiteral("main_wide"));
    form.resize(900, 680);
    QCoreApplication::processEvents();
    EXPECT_EQ(c.DevicePanel[0]->width(), normal) << "back with the window";

    for (const auto& w : forms) {
        if (w->metaObject()->className() == QByteArray("QWidget")) continue; // not built yet
        const bool shown = w->isVisible();
        w->show();
        // The result window's error list with the widest row a six-plane
        // drive gives.
        if (auto* list = w->findChild<QTreeWidget*>(QStringLiteral("RDTBad_ListView")))
            list->addTopLevelItem(new QTreeWidgetItem(
                {"99", "7", "3", "1", "0xffff", "0xffff", "0xffff", "0xffff", "0xffff", "0xffff", "0xffff", "", "",
                 "65535", "255", "Undefine Type", "Page Read", "23:59:59", "65535(TLC)", "255", "65535"}));
        problems << Check(w.get(), w->objectName(), Layered());
        if (!shown) w->hide();
    }

    // The power board's window in every state a board port shows during a
    // run (RUNNING, LINK-ERR, MP-FAIL, FW-RUN, FW-FAIL, FW-OK, ON-LINE,
    // MP-OK, OFF-LINE), on every port, their power buttons switched on.
    TZediVOForm* board = nullptr;
    for (const auto& w : forms)
        if (auto* b = dynamic_cast<TZediVOForm*>(w.get())) board = b;
    ASSERT_NE(board, nullptr);
    board->show();
    QStringList states;
    for (int state = 0; state <= 12; ++state) {
        for (int port = 0; port < AUTO_MP_BOARD_PORTS; ++port) {
            board->TZediVOShowDevSts(state, port);
            board->TZediVOShowBTSts(port, 1);
        }
        const QString caption = board->findChild<QLabel*>(QStringLiteral("DevPanel1"))->text();
        if (states.contains(caption)) continue;
        states << caption;
        problems << Check(board, QStringLiteral("ZediVOForm_%1").arg(caption));
    }
    states.sort();
    EXPECT_EQ(states, QStringList({"FW-FAIL", "FW-OK", "FW-RUN", "LINK-ERR", "MP-FAIL", "MP-OK", "OFF-LINE", "ON-LINE",
                                   "RUNNING"}));
    for (int port = 0; port < AUTO_MP_BOARD_PORTS; ++port) {
        board->TZediVOShowDevSts(0, port);
        board->TZediVOShowBTSts(port, 0);
    }
    board->hide();

    // The Auto Port Mapping window as auto mapping shows it (the prompt and
    // Close, over the gauge and Start that share their places), with its
    // longest prompt ("…16th device!").
    ASSERT_NE(g_AutoMapForm, nullptr);
    g_AutoMapForm->Gauge()->hide();
    g_AutoMapForm->StartButton()->hide();
    g_AutoMapForm->PromptLabel()->setText(QString::fromStdString(AutoMapPrompt(14)));
    g_AutoMapForm->show();
    problems << Check(g_AutoMapForm, QStringLiteral("AutoMapForm"));
    g_AutoMapForm->hide();

    // Every layout of the barcode window: one field or two or three rows,
    // a drive's request (its device line and length labels) or a setting's.
    TBarcodeInputBoxForm* barcode = nullptr;
    for (const auto& w : forms)
        if (auto* b = dynamic_cast<TBarcodeInputBoxForm*>(w.get())) barcode = b;
    ASSERT_NE(barcode, nullptr);
    const AP_INI_STATE kept = AP_INIState;
    const struct {
        const char* name;
        int kind, device;
        uint8_t eui64Psid, psid, velko;
    } requests[] = {{"sn", BARCODE_ASK_SN, 16, 0, 0, 0},          {"sn_eui64_psid", BARCODE_ASK_SN, 16, 1, 1, 0},
                    {"sn_eui64", BARCODE_ASK_SN, 16, 1, 0, 0},      {"sn_psid", BARCODE_ASK_SN, 16, 0, 1, 1},
                    {"order", BARCODE_ASK_ORDER_NUMBER, 0, 0, 0, 0}, {"fw_name", BARCODE_ASK_FULL_FW_NAME, 0, 0, 0, 0}};
    for (const auto& r : requests) {
        AP_INIState.ToolMode = 0;
        AP_INIState.EnBarcodetoEUI64PSID = r.eui64Psid;
        AP_INIState.EnPSID = r.psid;
        AP_INIState.EnVelkoSNtoEUI64 = r.velko;
        AP_INIState.SNLength = 20;
        barcode->SetRequest(r.kind, 15, r.device);
        barcode->show();
        barcode->FormShow();
        // Each field full of the font's widest capital or digit: a PSID's 32,
        // an EUI64's 16 hex digits, a serial number's SNLength.
        for (auto [name, count, digitsOnly] : {std::tuple{"PSIDLabeledEdit", 32, false},
                                               std::tuple{"EUI64LabeledEdit", 16, true},
                                               std::tuple{"BarcodeInputBoxLabeledEdit1", 20, false}}) {
            auto* field = barcode->findChild<ui::LabeledEdit*>(QString::fromLatin1(name));
            ASSERT_NE(field, nullptr) << name;
            const QFontMetrics m(field->Edit()->font());
            QChar wide = QLatin1Char('0');
            for (const char* c = digitsOnly ? "0123456789ABCDEF" : ui::kCapitalsAndDigits; *c; ++c)
                if (m.horizontalAdvance(QLatin1Char(*c)) > m.horizontalAdvance(wide)) wide = QLatin1Char(*c);
            ui::SetTextQuietly(field->Edit(), QString(count, wide));
        }
        problems << Check(barcode, QStringLiteral("Barcode_%1").arg(QLatin1String(r.name)));
        barcode->hide();
    }
    AP_INIState = kept;
    EXPECT_EQ(problems, QStringList()) << problems.join(QLatin1Char('\n')).toStdString();
}

// The sample settings tick "Auto", 256 and 512 among the standard
// capacities: the Device Setting page's combo offers those, "Auto" chosen.
using WindowsLayoutTest = fixture::MainFormTest;
TEST_F(WindowsLayoutTest, TheSampleSettingsFillTheCapacityCombo) {
    AddDrives(0);
    TMainForm form;
    form.FormShow();
    auto* combo = form.findChild<QComboBox*>(QStringLiteral("CapacitySettingComboBox"));
    ASSERT_NE(combo, nullptr);
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    EXPECT_EQ(items, QStringList({"Auto", "256", "512"}));
    EXPECT_EQ(combo->currentText(), "Auto");
}

} // namespace
} // namespace qd::lineforge
