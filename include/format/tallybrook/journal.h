// One journal entry: a double-entry booking with its joined account and
// description names.
#pragma once

#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"
#include "utils/translation.h"

namespace vek::format {

// Journal keeps the row image in tuple beside one member per column, and the fields table ties
// each JSON key to its member. Both constructors hand the object to the shared payload builders,
// and the per-column validate below gives the entry its single rule.
struct Journal {
    // The row image, in the listing's column order.
    using Tuple = std::tuple<unsigned, std::string, unsigned, std::string, unsigned, int, unsigned, std::string,
                             unsigned, int, unsigned, std::string, std::string, std::string, bool, bool, std::string>;

    // Value-initialised, so before a builder runs it holds zeros, empty texts and false flags.
    Tuple tuple{};
    unsigned id = 0;
    std::string date;  // "YYYY-MM-DD hh:mm:ss"
    unsigned debit_account_code = 0;
    std::string debit_account_name;
    unsigned debit_account_category = 0;
    int debit_money = 0;
    unsigned credit_account_code = 0;
    std::string credit_account_name;
    unsigned credit_account_category = 0;
    int credit_money = 0;
    unsigned journal_description_id = 0;
    std::string journal_description_name;
    std::string journal_description_classify;
    std::string journal_description;
    bool valid = false;
    bool always_on = false;
    // It has no format rule, unlike date: any text, an empty one included, passes validation.
    std::string updated_at;
    Json::Value json;

    // The entries run in Tuple's column order, key for key. A new column therefore needs a Tuple
    // element, a member, an entry here and a validate parameter, all at the same position.
    static constexpr auto fields = std::tuple{
        field("id", &Journal::id),
        field("date", &Journal::date),
        field("debit_account_code", &Journal::debit_account_code),
        field("debit_account_name", &Journal::debit_account_name),
        field("debit_account_category", &Journal::debit_account_category),
        field("debit_money", &Journal::debit_money),
        field("credit_account_code", &Journal::credit_account_code),
        field("credit_account_name", &Journal::credit_account_name),
        field("credit_account_category", &Journal::credit_account_category),
        field("credit_money", &Journal::credit_money),
        field("journal_description_id", &Journal::journal_description_id),
        field("journal_description_name", &Journal::journal_description_name),
        field("journal_description_classify", &Journal::journal_description_classify),
        field("journal_description", &Journal::journal_description),
        field("valid", &Journal::valid),
        field("always_on", &Journal::always_on),
        field("updated_at", &Journal::updated_at),
    };

    explicit Journal(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }

    // Throws vek::assert::Error when the value fails validation.
    explicit Journal(Json::Value value) { payload::build_from_json(*this, std::move(value), __FILE__, 84); }

    // Hands this object and the value to the shared payload check and returns its answer
    // unchanged.
    bool validate(const Json::Value& value) { return payload::validate_json(*this, value); }

    // Only the date has a rule: the date-time form as a whole, the one the
    // copy reads back, with no range test of its parts.
    bool validate(unsigned id, std::string date, unsigned debit_account_code, std::string debit_account_name,
                  unsigned debit_account_category, int debit_money, unsigned credit_account_code,
                  std::string credit_account_name, unsigned credit_account_category, int credit_money,
                  unsigned journal_description_id, std::string journal_description_name,
                  std::string journal_description_classify, std::string journal_description, bool valid,
                  bool always_on, std::string updated_at) {
        // is_datetime tests only the digit pattern, so a text whose month reads 99 still passes.
        // Amounts of any sign pass, and debit_money and credit_money are never compared with each
        // other.
        return vek::utils::translation::is_datetime(date);
    }
};

}  // namespace vek::format
