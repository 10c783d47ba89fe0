// A refused run folder is told to the operator: in a box, or on standard
// error when the program runs unattended.
#include "qdui/run_folder.h"

#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "tests/support/shared_run_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace qd;

// The order of the members matters: the path is taken from the shared folder, and the scope
// installs the prompt declared before it. They are destroyed in reverse, so the scope ends while
// its prompt still exists.
class RunFolderTest : public ::testing::Test {
  protected:
    void SetUp() override { ui::EnsureTestApplication(); }
    test::SharedRunFolder shared_{"qd_runfolder"};
    const fs::path mine_ = shared_.Mine();
    ui::ScriptedPrompt prompt_;
    ui::ScopedPrompt scoped_{prompt_};
};

TEST_F(RunFolderTest, ARefusedFolderIsToldWithItsNameAndWhy) {
    // As set up, the folder is accepted and nothing is told.
    ASSERT_TRUE(ui::CheckRunFolder("Lineforge", false));
    EXPECT_TRUE(prompt_.Calls().empty());

    // Opens the folder to group and others, which gets it refused; it stays so for the unattended
    // check too.
    ASSERT_EQ(::chmod(mine_.c_str(), 0777), 0);
    EXPECT_FALSE(ui::CheckRunFolder("Lineforge", false));
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].caption, "Error");
    const std::string text = prompt_.Calls()[0].text.toStdString();
    // A search limited to position 0 can only match at the start, so this means "begins with".
    EXPECT_EQ(text.rfind("The run folder " + mine_.string() + " is open to its group or others", 0), 0u) << text;
    EXPECT_NE(text.find("Without it no drive is found."), std::string::npos) << text;

    // Unattended: standard error, no box.
    prompt_.Clear();
    ::testing::internal::CaptureStderr();
    // The same refusal, now with the program's name in front.
    EXPECT_FALSE(ui::CheckRunFolder("Diskscope", true));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(prompt_.Calls().empty());
    EXPECT_EQ(err.rfind("Diskscope: The run folder " + mine_.string() + " is open to its group or others", 0), 0u)
        << err;
    EXPECT_EQ(err.back(), '\n');
}

} // namespace
