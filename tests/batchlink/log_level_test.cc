// The batch program's own records follow the level it gives the library.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/log.h"
#include "harness.h"

namespace {

using framework::log::Level;

// Puts the harness's level back whatever the test did.
struct LevelRestored {
    // Runs even when an expectation fails partway through the loop, so later tests again see info,
    // the level SetUp chose.
    ~LevelRestored() { harness::link().setLogLevel(Level::info); }
};

TEST(LogLevel, TheProgramsOwnRecordsFollowSetLogLevel) {
    LevelRestored restored;
    struct Case {
        Level set;
        Level record;
        bool written;
    };
    const std::vector<Case> cases = {
        {Level::debug, Level::debug, true}, {Level::debug, Level::trace, false},
        {Level::warn, Level::info, false},  {Level::warn, Level::warn, true},
        {Level::trace, Level::trace, true}, {Level::error, Level::warn, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string marker = "own record " + std::to_string(i);
        SCOPED_TRACE(marker);
        harness::link().setLogLevel(c.set);
        int evaluated = 0;
        // The comma expression increments evaluated only if the stream operands are evaluated, so
        // a filtered record must leave it at 0. For example, with the level set to warn, an info
        // record is skipped and evaluated stays 0.
        FW_LOG(c.record) << marker << (++evaluated, "");
        EXPECT_EQ(evaluated, c.written ? 1 : 0) << "a filtered record evaluates nothing";
        EXPECT_EQ(harness::log_text().find(marker) != std::string::npos, c.written);
        // setLogLevel must also set the framework's global level, not only the level of the link's
        // own records.
        EXPECT_EQ(framework::log::level(), c.set);
    }
}

}  // namespace
