// Lineforge's icon, drawn in code: every size a desktop asks for, a blue
// tile with drives standing on a production line.
#include "lineforge/main_window/program_icon.h"
#include "qdui/test_app.h"
#include "tests/support/icon_checks.h"

#include <gtest/gtest.h>

namespace {

using namespace qd;

TEST(LineforgeIcon, IsABlueTileWithDrivesAtEverySize) {
    ui::EnsureTestApplication();
    const QIcon icon = lineforge::LineforgeIcon();
    test::ExpectDrawnIcon(icon, "Lineforge");
    for (int size : ui::kDrawnIconSizes) {
        SCOPED_TRACE(size);
        const test::IconLook look = test::LookAt(icon.pixmap(size, size).toImage());
        EXPECT_GT(look.blue, look.red + 30) << "blue";
    }
    test::SaveIconShots(icon, QStringLiteral("lineforge-icon"));
}

} // namespace
