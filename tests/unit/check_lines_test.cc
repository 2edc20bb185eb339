// Every payload's failed check names its own header and its line.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <json/value.h>

#include "format/batch/batchlog.h"
#include "format/batch/batchtrack.h"
#include "format/tallybrook/account_item.h"
#include "format/tallybrook/financial_statement.h"
#include "format/tallybrook/general_ledger.h"
#include "format/tallybrook/journal.h"
#include "format/tallybrook/journal_closed.h"
#include "format/tallybrook/journal_description.h"
#include "format/tallybrook/renewal.h"

namespace {

// An empty JSON object is expected to fail the payload's first check and throw; the thrown text is
// returned, or "no check failed" so that a missing throw shows up in the expectation's output.
template <class Payload>
std::string failed_check() {
    try {
        Payload payload{Json::Value(Json::objectValue)};
    } catch (const vek::assert::Error& error) {
        return error.what();
    }
    return "no check failed";
}

// The size test comes first so that compare never starts before the beginning of text.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST(CheckLines, EachPayloadNamesItsHeaderAndLine) {
    const struct {
        std::function<std::string()> fail;
        std::string end;
    } cases[] = {
        {failed_check<vek::format::AccountItem>, "format/tallybrook/account_item.h,49):[CHECK BOOLEAN] FALSE"},
        {failed_check<vek::format::JournalDescription>,
         "format/tallybrook/journal_description.h,53):[CHECK BOOLEAN] FALSE"},
        {failed_check<vek::format::Journal>, "format/tallybrook/journal.h,84):[CHECK BOOLEAN] FALSE"},
        {failed_check<vek::format::JournalClosed>, "format/tallybrook/journal_closed.h,40):[CHECK BOOLEAN] FALSE"},
        {failed_check<vek::format::GeneralLedger>, "format/tallybrook/general_ledger.h,72):[CHECK BOOLEAN] FALSE"},
        {failed_check<vek::format::FinancialStatement>,
         "format/tallybrook/financial_statement.h,55):[CHECK BOOLEAN] FALSE"},
        {failed_check<vek::format::Renewal>, "format/tallybrook/renewal.h,31):[CHECK BOOLEAN] FALSE"},
        {failed_check<vek::format::Batchtrack>, "format/batch/batchtrack.h,44):[CHECK BOOLEAN] FALSE"},
        {failed_check<vek::format::Batchlog>, "format/batch/batchlog.h,49):[CHECK BOOLEAN] FALSE"},
    };
    // Only the end of each text is compared, because its front holds the header path as the build
    // spelled it; the expected end pins the header's file and the line of the check that fired.
    for (const auto& c : cases) {
        const std::string text = c.fail();
        EXPECT_TRUE(ends_with(text, c.end)) << text;
        // The text must open with the "(" that compose puts before the file name.
        EXPECT_EQ(text.front(), '(') << text;
    }
}
