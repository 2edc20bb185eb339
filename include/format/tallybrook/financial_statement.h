// One financial-statement row of a closing: an account's amount under its
// financial category, kept for the fiscal year of that closing.
#pragma once

#include <regex>
#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"
#include "utils/translation.h"

namespace vek::format {

struct FinancialStatement {
    // The row image, in the listing's column order.
    using Tuple = std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, std::string, int, std::string>;

    Tuple tuple{};
    unsigned id = 0;
    unsigned journal_closed_id = 0;
    unsigned year = 0;
    unsigned financial_category = 0;
    unsigned account_code = 0;
    std::string account_name;
    int money = 0;
    std::string created_at;  // "YYYY-MM-DD hh:mm:ss"
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("id", &FinancialStatement::id),
        field("journal_closed_id", &FinancialStatement::journal_closed_id),
        field("year", &FinancialStatement::year),
        field("financial_category", &FinancialStatement::financial_category),
        field("account_code", &FinancialStatement::account_code),
        field("account_name", &FinancialStatement::account_name),
        field("money", &FinancialStatement::money),
        field("created_at", &FinancialStatement::created_at),
    };

    explicit FinancialStatement(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }

    // Throws vek::assert::Error when the value fails validation.
    explicit FinancialStatement(Json::Value value) {
        payload::build_from_json(*this, std::move(value), __FILE__, 55);
    }

    bool validate(const Json::Value& value) { return payload::validate_json(*this, value); }

    // A year has four digits, created_at the date-time form, and a category
    // is one of 0 to 5.
    bool validate(unsigned id, unsigned journal_closed_id, unsigned year, unsigned financial_category,
                  unsigned account_code, std::string account_name, int money, std::string created_at) {
        static const std::regex four_digits(R"(\d{4})");  // built once: building costs more than matching
        if (!std::regex_match(std::to_string(year), four_digits)) return false;
        if (!vek::utils::translation::is_datetime(created_at)) return false;
        return financial_category < 6;
    }
};

}  // namespace vek::format
