#include "qdlib/platform/trace.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace qd::platform;

TEST(DebugTrace, FormatsLikePrintf) {
    qd::test::TraceCapture cap;
    DebugTrace("######### - [%d]%s 0x%X\n", 3, "VP_ReadPage", 0xBEEFu);
    ASSERT_EQ(cap.Texts().size(), 1u);
    EXPECT_EQ(cap.Texts()[0], "######### - [3]VP_ReadPage 0xBEEF\n");
}

TEST(DebugTrace, CutsLongTextAt1023Characters) {
    qd::test::TraceCapture cap;
    std::string longText(2000, 'x');
    DebugTrace("%s", longText.c_str());
    DebugTrace("%s", std::string(1023, 'y').c_str());
    DebugTrace("%s", std::string(1024, 'z').c_str());
    auto texts = cap.Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], std::string(1023, 'x'));
    EXPECT_EQ(texts[1], std::string(1023, 'y'));
    EXPECT_EQ(texts[2], std::string(1023, 'z'));
}

// With no sink nothing is formatted (a %n conversion shows whether
// vsnprintf ran); with one, the text is formatted and delivered.
TEST(DebugTrace, FormatsNothingWithoutASink) {
    auto previous = SetTraceSink(nullptr);
    EXPECT_FALSE(TraceEnabled());
    int written = -1;
    DebugTrace("nobody hears this%n", &written);
    EXPECT_EQ(written, -1);
    {
        qd::test::TraceCapture cap;
        EXPECT_TRUE(TraceEnabled());
        DebugTrace("somebody%n hears\n", &written);
        EXPECT_EQ(written, 8);
        EXPECT_EQ(cap.All(), "somebody hears\n");
    }
    EXPECT_FALSE(TraceEnabled());
    SetTraceSink(previous);
}

// A call's arguments are evaluated whether or not a sink hears it, and a
// call through a pointer to the function traces as a direct one.
TEST(DebugTrace, ArgumentsAreEvaluatedAndPointerCallsTrace) {
    auto previous = SetTraceSink(nullptr);
    int evaluated = 0;
    auto next = [&] { return ++evaluated; };
    DebugTrace("unheard %d\n", next());
    EXPECT_EQ(evaluated, 1);
    {
        qd::test::TraceCapture cap;
        DebugTrace("heard %d\n", next());
        void (*const trace)(const char*, ...) = DebugTrace;
        trace("through a pointer %d\n", 7);
        trace("%s", "plain\n");
        EXPECT_EQ(cap.All(), "heard 2\nthrough a pointer 7\nplain\n");
    }
    EXPECT_EQ(evaluated, 2);
    SetTraceSink(previous);
}

// Many threads tracing long lines into the file sink: every line must arrive
// whole, never spliced with another thread's text.
TEST(DebugTrace, FileSinkKeepsEachLineWholeAcrossThreads) {
    auto dir = std::filesystem::temp_directory_path() / ("qd_trace_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "trace.log";
    std::filesystem::remove(file);
    ::setenv("QD_TRACE", file.c_str(), 1);
    InitTraceFromEnvironment();

    constexpr int kThreads = 8, kLines = 200, kWidth = 900;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string body(kWidth, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                DebugTrace("T%d:%s\n", t, body.c_str());
        });
    }
    for (auto& th : threads)
        th.join();
    ::unsetenv("QD_TRACE");
    InitTraceFromEnvironment();

    std::ifstream in(file);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), static_cast<size_t>(kWidth + 3)) << "spliced line " << count;
        int t = line[1] - '0';
        ASSERT_EQ(line.substr(3), std::string(kWidth, static_cast<char>('a' + t)));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    std::filesystem::remove_all(dir);
}
