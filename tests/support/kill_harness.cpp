#include "tests/support/kill_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace qd::test {
namespace {

platform::WriteStep g_killStep = platform::WriteStep::Created;
int g_left = 0;

bool g_thisThreadOnly = false;
std::thread::id g_killThread;

void KillHere(platform::WriteStep step) {
    if (g_thisThreadOnly && std::this_thread::get_id() != g_killThread) return;
    if (step == g_killStep && --g_left == 0) ::raise(SIGKILL);
}

} // namespace

void KillAtStep(platform::WriteStep step, int occurrence, bool thisThreadOnly) {
    g_killStep = step;
    g_left = occurrence;
    g_thisThreadOnly = thisThreadOnly;
    g_killThread = std::this_thread::get_id();
    platform::detail::gStepHook = KillHere;
}

KillOutcome RunKilledAt(platform::WriteStep step, const std::function<void()>& write, int occurrence) {
    const pid_t child = ::fork();
    if (child < 0) return KillOutcome::Failed;
    if (child == 0) {
        // A writer that never comes to an end must not hang the test.
        ::alarm(60);
        KillAtStep(step, occurrence);
        write();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    // This process now stands for the program started after the killed one:
    // its first save into a folder sweeps what the child left there.
    platform::detail::ForgetSweptFolders();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return KillOutcome::Killed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return KillOutcome::Finished;
    return KillOutcome::Failed;
}

const char* WriteStepName(platform::WriteStep step) {
    switch (step) {
    case platform::WriteStep::Created:
        return "created";
    case platform::WriteStep::HalfWritten:
        return "half written";
    case platform::WriteStep::Flushed:
        return "flushed";
    case platform::WriteStep::Named:
        return "named";
    case platform::WriteStep::Published:
        return "published";
    }
    return "?";
}

FileTree ReadFileTree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    FileTree files;
    std::error_code ec;
    if (!fs::exists(root, ec)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            files[fs::relative(e.path(), root).generic_string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
    return files;
}

bool IsWriterTemporary(std::string_view name) {
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // "." + file + ".tmp" + six letters or digits
    if (name.size() < 12 || name[0] != '.' || name.substr(name.size() - 10, 4) != ".tmp") return false;
    return std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

void ExpectEveryKillLeavesOldOrNew(const std::filesystem::path& root, const std::function<void()>& write,
                                   const KillEveryStepOptions& options) {
    namespace fs = std::filesystem;
    // Thousands of saves: without their flushes, which only a power cut
    // needs (a killed process loses nothing the page cache holds).
    struct NoFlushes {
        NoFlushes() { platform::detail::gFlushes = false; }
        ~NoFlushes() { platform::detail::gFlushes = true; }
    } noFlushes;
    auto key = [&](const std::string& rel) { return options.key ? options.key(rel) : rel; };
    auto content = [&](const std::string& bytes) { return options.content ? options.content(bytes) : bytes; };
    // The folder as the test left it (folders the writer needs, files it
    // does not touch), put back before every kill.
    fs::create_directories(root);
    std::vector<std::string> folders;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory()) folders.push_back(fs::relative(e.path(), root).generic_string());
    const FileTree before = ReadFileTree(root);
    write();
    FileTree written = ReadFileTree(root);
    for (const auto& [rel, bytes] : before)
        if (written.count(rel) && written.at(rel) == bytes) written.erase(rel);
    ASSERT_FALSE(written.empty()) << "the writer wrote nothing below " << root;
    FileTree fresh, older;
    for (const auto& [rel, bytes] : written) {
        ASSERT_FALSE(IsWriterTemporary(rel)) << rel;
        fresh[key(rel)] = content(bytes);
        older[key(rel)] = "older " + rel + "\r\n";
    }
    auto setBack = [&] {
        fs::remove_all(root);
        fs::create_directories(root);
        for (const std::string& f : folders)
            fs::create_directories(root / f);
        for (const auto& [rel, bytes] : before)
            std::ofstream(root / rel, std::ios::binary) << bytes;
        if (!options.olderFiles) return;
        for (const auto& [rel, bytes] : written) {
            fs::create_directories((root / rel).parent_path());
            std::ofstream(root / rel, std::ios::binary) << older.at(key(rel));
        }
    };
    auto untouched = [&](const std::string& rel, const std::string& bytes) {
        return !written.count(rel) && before.count(rel) && before.at(rel) == bytes;
    };
    // The older text setBack put under a name of the reference write.
    auto IsOlderFile = [&](const std::string& rel, const std::string& bytes) {
        return options.olderFiles && written.count(rel) && bytes == older.at(key(rel));
    };
    // Kills `step` at save `occurrence` and checks what it left; false when
    // the writer ended before.
    auto killAt = [&](platform::WriteStep step, int occurrence) {
        SCOPED_TRACE(std::string(WriteStepName(step)) + ", save " + std::to_string(occurrence));
        setBack();
        const KillOutcome outcome = RunKilledAt(step, write, occurrence);
        if (outcome == KillOutcome::Finished) return false;
        EXPECT_EQ(outcome, KillOutcome::Killed);
        if (outcome != KillOutcome::Killed) return false;
        const FileTree left = ReadFileTree(root);
        int shown = 0;
        std::map<std::string, int> seen;
        // Keys whose whole new file stands under a name the reference write
        // did not give, and keys whose older file stands untouched.
        std::set<std::string> newUnderAnotherName, olderKept;
        for (const auto& [rel, bytes] : left) {
            if (IsWriterTemporary(rel) || untouched(rel, bytes)) continue;
            const std::string k = key(rel);
            ++seen[k];
            if (!fresh.count(k)) {
                ADD_FAILURE() << "a file the writer does not make: " << rel;
                continue;
            }
            if (content(bytes) == fresh.at(k)) {
                ++shown;
                if (!written.count(rel)) newUnderAnotherName.insert(k);
            } else if (IsOlderFile(rel, bytes)) {
                olderKept.insert(k);
            } else {
                ADD_FAILURE() << rel << " is neither its older text nor its whole new one (" << bytes.size()
                              << " bytes of " << fresh.at(k).size() << ")";
            }
        }
        // A name that carries the time (a dump's minute) may differ from the
        // reference write's when the clock passed a minute in between: the
        // whole new file then stands beside the older one of the old name,
        // which the writer never touched. Any other pair is a file too many.
        for (const auto& [k, n] : seen) {
            const bool besideTheOlder = n == 2 && newUnderAnotherName.count(k) && olderKept.count(k);
            if (!besideTheOlder) {
                EXPECT_EQ(n, 1) << k;
            }
        }
        if (options.olderFiles) {
            for (const auto& [k, bytes] : older) {
                EXPECT_TRUE(seen.count(k)) << "lost: " << k;
            }
        }
        for (const auto& [rel, bytes] : before) {
            if (!written.count(rel)) {
                EXPECT_TRUE(left.count(rel) && left.at(rel) == bytes) << "changed: " << rel;
            }
        }
        EXPECT_EQ(shown, step == platform::WriteStep::Published ? occurrence : occurrence - 1);
        return true;
    };
    // Every save, killed as it starts: exactly the saves before it show, so
    // every file went through the writer, each save its own file. (Each
    // kill forks this process: the other steps, which every save passes
    // alike, are killed at the first and the last save.)
    int saves = 0;
    while (killAt(platform::WriteStep::Created, saves + 1))
        ++saves;
    EXPECT_EQ(saves, static_cast<int>(fresh.size()));
    for (const platform::WriteStep step : kAllWriteSteps) {
        if (step == platform::WriteStep::Created) continue;
        if (killAt(step, 1) && saves > 1) {
            EXPECT_TRUE(killAt(step, saves)) << WriteStepName(step);
        }
    }
    // What the last kills left goes with the next whole write.
    setBack();
    ASSERT_EQ(RunKilledAt(platform::WriteStep::Named, write), KillOutcome::Killed);
    write();
    const FileTree after = ReadFileTree(root);
    std::map<std::string, int> namesOfKey;
    for (const auto& [rel, bytes] : after)
        if (!IsWriterTemporary(rel) && !untouched(rel, bytes)) ++namesOfKey[key(rel)];
    FileTree afterByKey;
    for (const auto& [rel, bytes] : after) {
        if (options.olderFiles) {
            EXPECT_FALSE(IsWriterTemporary(rel)) << "left: " << rel;
        }
        if (IsWriterTemporary(rel) || untouched(rel, bytes)) continue;
        // The older file of a name the write no longer gives (the minute
        // passed) stands beside the new one: the new one is the key's result.
        if (IsOlderFile(rel, bytes) && namesOfKey.at(key(rel)) > 1) continue;
        EXPECT_EQ(afterByKey.count(key(rel)), 0u) << "a second file of " << key(rel) << ": " << rel;
        afterByKey[key(rel)] = content(bytes);
    }
    EXPECT_EQ(afterByKey, fresh);
}

} // namespace qd::test
