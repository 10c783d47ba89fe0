// Flashpush's icon, drawn in code: every size a desktop asks for, an orange
// tile with a drive and the white arrow that brings the firmware down.
#include "flashpush/program_icon.h"
#include "qdui/test_app.h"
#include "tests/support/icon_checks.h"

#include <gtest/gtest.h>

namespace {

using namespace qd;

TEST(FlashpushIcon, IsAnOrangeTileWithADriveAndAnArrowAtEverySize) {
    ui::EnsureTestApplication();
    const QIcon icon = flashpush::FlashpushIcon();
    test::ExpectDrawnIcon(icon, "Flashpush");
    for (int size : ui::kDrawnIconSizes) {
        SCOPED_TRACE(size);
        const test::IconLook look = test::LookAt(icon.pixmap(size, size).toImage());
        EXPECT_GT(look.red, look.blue + 60) << "orange";
        EXPECT_GT(look.white, 0.05) << "the arrow";
    }
    test::SaveIconShots(icon, QStringLiteral("flashpush-icon"));
}

} // namespace
