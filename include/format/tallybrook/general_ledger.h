// One general-ledger row of a closing: an account booked against its
// corresponding account on one date.
#pragma once

#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"
#include "utils/translation.h"

namespace vek::format {

struct GeneralLedger {
    // The row image, in the listing's column order.
    using Tuple = std::tuple<unsigned, unsigned, std::string, unsigned, std::string, unsigned, unsigned, std::string,
                             unsigned, std::string, int, int, std::string>;

    Tuple tuple{};
    unsigned id = 0;
    unsigned journal_closed_id = 0;
    std::string date;  // "YYYY-MM-DD hh:mm:ss"
    unsigned account_code = 0;
    std::string account_name;
    unsigned account_category = 0;
    unsigned corresponed_account_code = 0;
    std::string corresponed_account_name;
    unsigned corresponed_account_category = 0;
    std::string journal_description;
    int debit_money = 0;
    int credit_money = 0;
    std::string created_at;  // "YYYY-MM-DD hh:mm:ss"
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("id", &GeneralLedger::id),
        field("journal_closed_id", &GeneralLedger::journal_closed_id),
        field("date", &GeneralLedger::date),
        field("account_code", &GeneralLedger::account_code),
        field("account_name", &GeneralLedger::account_name),
        field("account_category", &GeneralLedger::account_category),
        field("corresponed_account_code", &GeneralLedger::corresponed_account_code),
        field("corresponed_account_name", &GeneralLedger::corresponed_account_name),
        field("corresponed_account_category", &GeneralLedger::corresponed_account_category),
        field("journal_description", &GeneralLedger::journal_description),
        field("debit_money", &GeneralLedger::debit_money),
        field("credit_money", &GeneralLedger::credit_money),
        field("created_at", &GeneralLedger::created_at),
    };

    explicit GeneralLedger(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }

    // Throws vek::assert::Error when the value fails validation.
    explicit GeneralLedger(Json::Value value) { payload::build_from_json(*this, std::move(value), __FILE__, 72); }

    bool validate(const Json::Value& value) { return payload::validate_json(*this, value); }

    // Only the two date-time texts have a rule; codes, names and amounts take
    // any value of their type.
    bool validate(unsigned id, unsigned journal_closed_id, std::string date, unsigned account_code,
                  std::string account_name, unsigned account_category, unsigned corresponed_account_code,
                  std::string corresponed_account_name, unsigned corresponed_account_category,
                  std::string journal_description, int debit_money, int credit_money, std::string created_at) {
        return vek::utils::translation::is_datetime(date) && vek::utils::translation::is_datetime(created_at);
    }
};

}  // namespace vek::format
