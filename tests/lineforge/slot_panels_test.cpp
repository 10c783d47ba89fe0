// The slot controls are copies of their templates.
#include "lineforge/main_window/slot_panels.h"
#include "qdui/test_app.h"

#include <QProgressBar>
#include <QWidget>

#include <gtest/gtest.h>

namespace qd::lineforge {
namespace {

// Gauges take the template's fore colour and kind, each layout its own.
TEST(SlotPanelsTest, GaugesCopyTheirTemplatesForeColourAndKind) {
    // Qt aborts when a QWidget is constructed before the application object exists, so this has to
    // precede box.
    ui::EnsureTestApplication();
    QWidget box;
    BuildSlotTemplates(&box);
    auto* list = box.findChild<QProgressBar*>(QStringLiteral("StyleDeviceCGauge"));
    auto* block = box.findChild<QProgressBar*>(QStringLiteral("StyleBlockDeviceCGauge"));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(block, nullptr);
    // Edits a copy of the palette, which changes nothing until setPalette hands it back. The two
    // templates get different colours, so a gauge copied from the wrong one fails below.
    QPalette p = list->palette();
    p.setColor(QPalette::Highlight, QColor(0x12, 0x34, 0x56));
    list->setPalette(p);
    list->setTextVisible(false);
    p = block->palette();
    p.setColor(QPalette::Highlight, QColor(0x65, 0x43, 0x21));
    block->setPalette(p);
    block->setOrientation(Qt::Vertical);
    block->setInvertedAppearance(true);
    SlotControls c{};
    // The gauges take their look from the templates here, so every template change has to come
    // before this call.
    BuildSlotControls(&box, c);
    for (int s : {0, 15}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(c.DeviceCGauge[s]->palette().color(QPalette::Highlight), QColor(0x12, 0x34, 0x56));
        EXPECT_FALSE(c.DeviceCGauge[s]->isTextVisible());
        // Only the block template was turned vertical; a list gauge that is vertical too took the
        // wrong template's kind.
        EXPECT_EQ(c.DeviceCGauge[s]->orientation(), Qt::Horizontal);
        EXPECT_EQ(c.BlockDeviceCGauge[s]->palette().color(QPalette::Highlight), QColor(0x65, 0x43, 0x21));
        EXPECT_EQ(c.BlockDeviceCGauge[s]->orientation(), Qt::Vertical);
        EXPECT_TRUE(c.BlockDeviceCGauge[s]->invertedAppearance());
        EXPECT_TRUE(c.BlockDeviceCGauge[s]->isTextVisible());
    }
    FreeSlotControls(c);
}

} // namespace
} // namespace qd::lineforge
