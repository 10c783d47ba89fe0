// The main window's top row at the window's 900 pixels: every control inside
// the row, none over another, every caption whole; the setting panels (full
// firmware name, order number, tool type) show their texts whole in every
// tool type, at the row's end or on the row below.
#include "lineforge/main_window/main_form.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/widgets.h"
#include "tests/lineforge/form_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLayoutItem>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;

class TopRowTest : public MainFormTest {
  protected:
    void SetSetting(const char* section, const char* key, const char* value) {
        ASSERT_TRUE(settings::WriteProfileString(Tool("ZEDERE.ini"), section, key, value));
    }
    std::string Shot(const std::string& name) const {
        const char* shots = std::getenv("QD_SHOT_DIR");
        return shots ? std::string(shots) + "/" + name : (dir_ / name).string();
    }
};

// The caption's width in the control's font, with the margins the style
// keeps around a button's text.
int CaptionWidth(const QWidget* w, const QString& text) {
    return QFontMetrics(w->font()).horizontalAdvance(text);
}

void ExpectRowFits(TMainForm& form) {
    QWidget* top = form.findChild<QWidget*>(QStringLiteral("TopPanel"));
    ASSERT_NE(top, nullptr);
    EXPECT_LE(top->geometry().right(), form.width() - 1) << "the row ends inside the window";
    std::vector<QWidget*> shown;
    for (QWidget* w : top->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->isVisible()) shown.push_back(w);
    ASSERT_GE(shown.size(), 10u);
    for (size_t i = 0; i < shown.size(); ++i) {
        QWidget* w = shown[i];
        const std::string name = w->objectName().toStdString();
        EXPECT_TRUE(top->rect().contains(w->geometry())) << name << " leaves the row";
        for (size_t j = i + 1; j < shown.size(); ++j)
            EXPECT_FALSE(w->geometry().intersects(shown[j]->geometry()))
                << name << " lies over " << shown[j]->objectName().toStdString();
        if (auto* push = qobject_cast<QPushButton*>(w)) {
            // The caption inside the button's frame (not the style's least
            // push-button width: the row gives that room to its panels).
            QStyleOptionButton opt;
            opt.initFrom(push);
            opt.text = push->text();
            EXPECT_LE(CaptionWidth(push, push->text()),
                      push->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, push).width())
                << name << " cuts \"" << push->text().toStdString() << "\"";
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            // The style's size for the caption with the button's frame and margins.
            EXPECT_GE(b->width(), b->sizeHint().width()) << name << " cuts \"" << b->text().toStdString() << "\"";
            EXPECT_LT(CaptionWidth(b, b->text()), b->width()) << name;
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            EXPECT_LE(CaptionWidth(c, c->currentText()), c->width() - c->sizeHint().height())
                << name << " cuts \"" << c->currentText().toStdString() << "\"";
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            if (CaptionWidth(l, l->text()) > l->width()) {
                EXPECT_NE(dynamic_cast<ui::ElidedLabel*>(l), nullptr) << name << " is cut without \"...\"";
                EXPECT_EQ(l->toolTip(), l->text()) << name << ": a cut text shows whole as tooltip";
            }
        }
    }
}

TEST_F(TopRowTest, FitsTheWindowsWidthWithEveryCaptionWhole) {
    // Long operator texts in the panels at the row's end.
    SetSetting("DeviceSetting", "OrderNum", "ORDER-0123456789-ABCDEFGHIJ");
    SetSetting("DeviceSetting", "FullFWName", "FULL-FIRMWARE-NAME-0123456789");
    AddDrives(0);
    TMainForm form;
    form.show();
    const struct {
        const char* layout;
        const char* size;
    } cases[] = {{"ListLayout", "Full"}, {"BlockLayout", "Full"}, {"BlockDeviceLayout4", "Partial"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        form.findChild<QAction*>(QString::fromLatin1(c.size))->trigger();
        form.findChild<QAction*>(QString::fromLatin1(c.layout))->trigger();
        QCoreApplication::processEvents();
        ASSERT_EQ(form.width(), 900);
        ExpectRowFits(form);
        QString error;
        EXPECT_TRUE(ui::SaveWidgetPng(&form, QString::fromStdString(Shot(std::string("top_row_") + c.layout + ".png")),
                                      &error))
            << error.toStdString();
    }
    auto* order = form.findChild<QLabel*>(QStringLiteral("OrderNumberPanel"));
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->text(), "ON:ORDER-0123456789-ABCDEFGHIJ");
    // The tool type's short panel always shows whole.
    auto* mode = form.findChild<QLabel*>(QStringLiteral("ToolModePanel"));
    ASSERT_NE(mode, nullptr);
    EXPECT_FALSE(mode->text().isEmpty());
    EXPECT_GE(mode->width(), CaptionWidth(mode, mode->text()));
    EXPECT_EQ(form.findChild<QAbstractButton*>(QStringLiteral("ScanSORTResultButton"))->text(), "Scan SORT");
}

// The setting panels' box takes the top row at the window's width where it
// just fits beside the row's controls, and the Para file's row below at the
// width where it just fits there: at that width nothing of the row is
// squeezed below what it asks for and no pixel is left over (the row's
// stretch is empty); one pixel less and the box has left the row.
TEST_F(TopRowTest, TheSettingPanelsTakeEachRowAtTheWidthWhereTheyJustFit) {
    SetSetting("DeviceSetting", "OrderNum", "MO26-000417-WMQRT10A01WMQRT10A0");
    SetSetting("DeviceSetting", "FullFWName", "QRT10A01WMQRT10A01WMQ");
    AddDrives(0);
    TMainForm form;
    form.show();
    form.FormShow();
    QCoreApplication::processEvents();
    QWidget* values = form.findChild<QWidget*>(QStringLiteral("ToolBarValuesPanel"));
    QWidget* top = form.findChild<QWidget*>(QStringLiteral("TopPanel"));
    QWidget* below = form.findChild<QWidget*>(QStringLiteral("FlashPartPanel"));
    ASSERT_NE(values, nullptr);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(below, nullptr);
    const auto at = [&](int width) {
        form.resize(width, form.height());
        QCoreApplication::processEvents();
        return values->parentWidget();
    };
    // What the row asks for beyond what it has: each control's and the box's
    // width past the larger of its size hint and its least width, and the
    // stretch's width. Negative terms are squeezed controls.
    struct Slack {
        int spare = 0;
        QStringList squeezed;
    };
    const auto slackOf = [&](QWidget* row) {
        Slack s;
        QLayout* layout = row->layout();
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (item->spacerItem()) {
                s.spare += item->geometry().width();
                continue;
            }
            QWidget* w = item->widget();
            if (!w || w->isHidden()) continue;
            // What the row lays it out at when it has room: its size hint
            // within its least and most widths.
            const int extra = w->width() - item->sizeHint().width();
            if (extra < 0)
                s.squeezed << QStringLiteral("%1 by %2").arg(w->objectName()).arg(-extra);
            else
                s.spare += extra;
        }
        return s;
    };
    for (QWidget* row : {top, below}) {
        SCOPED_TRACE(row->objectName().toStdString());
        // In this row or one above it: true from some width on.
        const auto inOrAbove = [&](int width) {
            QWidget* host = at(width);
            return host == row || (row == below && host == top);
        };
        int lo = 300, hi = 4000;
        ASSERT_FALSE(inOrAbove(lo));
        ASSERT_TRUE(inOrAbove(hi));
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            (inOrAbove(mid) ? hi : lo) = mid;
        }
        ASSERT_EQ(at(hi), row) << "at " << hi;
        const Slack s = slackOf(row);
        EXPECT_TRUE(s.squeezed.isEmpty()) << "at " << hi << ": " << s.squeezed.join(", ").toStdString();
        EXPECT_EQ(s.spare, 0) << "at " << hi << " the box would fit a pixel narrower";
        EXPECT_NE(at(hi - 1), row) << "at " << hi - 1;
        if (row == below) {
            EXPECT_NE(at(hi - 1), top);
        }
    }
}

// The full firmware name and the order number ("ON:" and the number) show
// whole at the window's default width in each tool type, as a line gives
// them (and as long as their settings hold: 21 and 31 characters), inside
// the window and over no other control.
TEST_F(TopRowTest, TextFitOfTheSettingPanelsAtTheDefaultWidthInEveryToolType) {
    AddDrives(0);
    const struct {
        const char* name;
        const char* order;
    } values[] = {{"QRT10A01", "MO26-000417"},
                  {"QRT10A01WMQRT10A01WMQ", "MO26-000417-WMQRT10A01WMQRT10A0"}};
    for (int mode = 0; mode < 4; ++mode)
        for (const auto& v : values) {
            SCOPED_TRACE(std::string("tool type ") + std::to_string(mode) + ", " + v.name);
            SetSetting("Setting", "ToolMode", std::to_string(mode).c_str());
            SetSetting("DeviceSetting", "FullFWName", v.name);
            SetSetting("DeviceSetting", "OrderNum", v.order);
            TMainForm form;
            form.show();
            form.FormShow();
            QCoreApplication::processEvents();
            ASSERT_EQ(form.width(), 900);
            ASSERT_EQ(AP_INIState.ToolMode, mode);
            for (auto [panel, text] : {std::pair{"FullFWNamePanel", QString::fromLatin1(v.name)},
                                       std::pair{"OrderNumberPanel", QStringLiteral("ON:") + QString::fromLatin1(v.order)}}) {
                auto* l = form.findChild<QLabel*>(QString::fromLatin1(panel));
                ASSERT_NE(l, nullptr) << panel;
                EXPECT_EQ(l->text(), text) << panel;
                ASSERT_TRUE(l->isVisibleTo(&form)) << panel;
                EXPECT_LE(CaptionWidth(l, text), l->contentsRect().width()) << panel << " cuts \"" << text.toStdString() << "\"";
                const QRect at(l->mapTo(&form, QPoint(0, 0)), l->size());
                EXPECT_TRUE(form.rect().contains(at)) << panel << " leaves the window";
                // Over no control of the rows around it.
                for (QWidget* other : form.centralWidget()->findChildren<QWidget*>()) {
                    if (!other->isVisibleTo(&form) || other->isAncestorOf(l) || l->isAncestorOf(other) || other == l ||
                        other->parentWidget() == l->parentWidget() || other->isWindow())
                        continue;
                    if (other->parentWidget() != form.centralWidget() &&
                        other->parentWidget()->parentWidget() != form.centralWidget())
                        continue; // only the rows' own controls
                    const QRect o(other->mapTo(&form, QPoint(0, 0)), other->size());
                    EXPECT_FALSE(at.intersects(o)) << panel << " lies over " << other->objectName().toStdString();
                }
            }
            if (const char* shots = std::getenv("QD_SHOT_DIR"))
                ui::SaveWidgetPng(&form, QStringLiteral("%1/lf_top_row_mode%2_%3.png")
                                             .arg(QString::fromLocal8Bit(shots))
                                             .arg(mode)
                                             .arg(std::strlen(v.name)));
        }
}

} // namespace
} // namespace qd::lineforge
