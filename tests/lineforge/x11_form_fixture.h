#pragma once
// The main window's fixture on an X11 display.
#include "tests/lineforge/form_fixture.h"
#include "tests/support/x11_client.h"

namespace qd::lineforge::fixture {

// The main window on an X11 display (ctest x11.lineforge runs these tests on
// a private Xvfb); skipped elsewhere.
class X11MainFormTest : public MainFormTest {
  protected:
    void SetUp() override {
        ui::EnsureTestApplication();
        if (!test::OnX11Display()) GTEST_SKIP() << "needs an X11 display: ctest runs it as x11.lineforge on a private Xvfb";
        MainFormTest::SetUp();
    }
    void TearDown() override {
        if (test::OnX11Display()) MainFormTest::TearDown();
    }
};

} // namespace qd::lineforge::fixture
