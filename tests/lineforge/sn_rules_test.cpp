/*
 * Checks how a serial number is built from a mask and tested against it: % takes characters of a
 * packed time text from the left, # takes the running counter, other characters are literal. One
 * table of cases covers the settings as a whole, the other a single typed number. Both start from
 * the good rules of Rules(), change a fresh copy per case and compare the complete message, so an
 * empty string means accepted.
 */
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/settings_pages/sn_rules.h"

#include <gtest/gtest.h>

namespace qd::lineforge {
namespace {

TEST(SnRules, TimeTextOfTheProgramStart) {
    // The arguments are packed as month (4 bits), day (5), hour (5), minute (6) and second (6),
    // then written as seven hex digits: 12<<22 | 25<<17 | 10<<12 | 30<<6 | 15 is 0x332A78F. A
    // small month keeps its leading zero.
    EXPECT_EQ(SnTimeString(12, 25, 10, 30, 15), "332A78F");
    EXPECT_EQ(SnTimeString(1, 1, 0, 0, 0), "0420000");
    EXPECT_EQ(SnTimeString(5, 4, 1, 2, 3), "1481083");
}

SnRules Rules() {
    // maxChecked is left at its default, so max plays no part until a case ticks it.
    SnRules r;
    r.mask = "AB%%%%####";
    r.start = "0001";
    r.max = "0999";
    r.length = 10;
    r.inputMode = 1;
    r.timeText = "332A78F";
    return r;
}

TEST(SnRules, TheTargetSnFromMaskStartAndTime) {
    const SnSettingsCheck c = CheckSnSettings(Rules());
    EXPECT_EQ(c.error, "");
    // The four % take 332A, the left part of 332A78F, and #### takes 0001.
    EXPECT_EQ(c.target, "AB332A0001");
    EXPECT_EQ(c.maskLength, 10);
    EXPECT_EQ(c.startLength, 4);
}

TEST(SnRules, SettingsErrors) {
    struct Case {
        const char* name;
        void (*change)(SnRules&);
        const char* error;
    } cases[] = {
        {"mask shorter", [](SnRules& r) { r.mask = "AB%%###"; }, "Mask length(7) != SNLength10"},
        {"eight %",
         [](SnRules& r) {
             // One literal, eight % and one # keep the mask at 10 characters, and start is cut to
             // one digit, so just the limit of 7 can fail.
             r.mask = "A%%%%%%%%#";
             r.start = "1";
         },
         "Mount Time Mask (8) > 7"},
        {"start length", [](SnRules& r) { r.start = "001"; }, "SN length(3) != Mask(#) length(4)"},
        {"end length",
         [](SnRules& r) {
             r.maxChecked = true;
             r.max = "99";
         },
         "End SN length(2) != Mask(#) length(4)"},
        {"up order",
         [](SnRules& r) {
             r.maxChecked = true;
             r.start = "0100";
             r.max = "0099";
         },
         "End SN(0099) < Start SN(0100)"},
        {"down order",
         [](SnRules& r) {
             r.maxChecked = true;
             // Modes 3 and 4 count down, so max is the lower end and 50 may not start below 99.
             r.inputMode = 3;
             r.start = "0050";
             r.max = "0099";
         },
         "Start SN(0050) <  End SN(0099)"},
        {"no max check",
         [](SnRules& r) {
             r.start = "0100";
             r.max = "0099";
         },
         ""},
        {"equal up",
         [](SnRules& r) {
             r.maxChecked = true;
             r.max = "0001";
         },
         ""},
        {"equal down",
         [](SnRules& r) {
             r.maxChecked = true;
             r.inputMode = 4;
             r.max = "0001";
         },
         ""},
        {"forbidden", [](SnRules& r) { r.mask = "AB/%%%####"; },
         "Check Serial Number Fail(AB/3320001)!\r\nSN Cannot Contain / \\ : * ? \" < > | "},
        {"length above 20",
         [](SnRules& r) {
             r.length = 30;
             // The four-digit start does not fit a mask without #, yet the length limit is what
             // gets reported, so it is tested earlier.
             r.mask = std::string(30, 'A');
         },
         "SNLength(30) > 20"},
    };
    for (const Case& c : cases) {
        SnRules r = Rules();
        c.change(r);
        EXPECT_EQ(CheckSnSettings(r).error, c.error) << c.name;
    }
}

// The good text has 1234 where the time text has 332A: % positions are not compared.
TEST(SnRules, OneSnAgainstTheRules) {
    struct Case {
        const char* name;
        void (*change)(SnRules&);
        const char* text;
        const char* message;
    } cases[] = {
        {"good", [](SnRules&) {}, "AB12340005", ""},
        {"length first", [](SnRules&) {}, "AB/", "Check Serial Number Fail!\r\nCurrent SN length(3) != 10"},
        {"forbidden", [](SnRules&) {}, "AB1234000|",
         "Check Serial Number Fail(AB1234000|)!\r\nSN Cannot Contain / \\ : * ? \" < > | "},
        {"literal", [](SnRules&) {}, "AC12340005",
         "Check Serial Number Fail!\r\nSerial Number mismatch!!!\r\nAC12340005 != AB%%%%####"},
        {"mask shorter", [](SnRules& r) { r.mask = "AB%%"; }, "AB12340005",
         "Check Serial Number Fail!\r\nSerial Number mismatch!!!\r\nAB12340005 != AB%%"},
        {"above max", [](SnRules& r) { r.maxChecked = true; }, "AB12341000",
         "Check Serial Number Fail!\r\nMax SN(0999) < Cur SN(1000)"},
        {"at max", [](SnRules& r) { r.maxChecked = true; }, "AB12340999", ""},
        {"max unticked", [](SnRules&) {}, "AB12341000", ""},
        {"at min",
         [](SnRules& r) {
             r.maxChecked = true;
             r.inputMode = 4;
             r.max = "0500";
         },
         "AB12340500", ""},
        {"below min",
         [](SnRules& r) {
             r.maxChecked = true;
             r.inputMode = 3;
             r.max = "0500";
         },
         "AB12340499", "Check Serial Number Fail!\r\nMin SN(0500) > Cur SN(0499)"},
        {"upper-case max",
         [](SnRules& r) {
             r.maxChecked = true;
             r.inputMode = 2;
             r.max = "00FA";
         },
         "AB123400F0", ""},
    };
    for (const Case& c : cases) {
        SnRules r = Rules();
        c.change(r);
        EXPECT_EQ(CheckSerialNumberText(r, c.text), c.message) << c.name;
    }
}

} // namespace
} // namespace qd::lineforge
