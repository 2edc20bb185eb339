/*
 * Builds the JSON bodies that the tests send to the service. Each resource helper lists its
 * members in a fixed order and hands them to object(), which copies them into one JSON object.
 * Members the caller does not pass are filled with set values, such as id 0, empty joined names or
 * a set timestamp, so each body carries every member a request of that resource expects.
 */
#include "bodies.h"

namespace support {

// Members are assigned in order, so with a repeated key the later value wins. An empty list gives
// {}, not null, because the value starts as an object.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value value(Json::objectValue);
    for (const auto& [key, member] : members) value[key] = member;
    return value;
}

Json::Value account_item(unsigned id, unsigned year, unsigned code, const std::string& name, unsigned category,
                         const std::string& color) {
    return object({{"id", id}, {"year", year}, {"code", code}, {"name", name}, {"category", category},
                   {"color", color}});
}

Json::Value journal_description(unsigned id, unsigned prev_id, unsigned year, unsigned rank, const std::string& name,
                                const std::string& classify, const std::string& color) {
    return object({{"id", id}, {"prev_id", prev_id}, {"year", year}, {"rank", rank}, {"name", name},
                   {"classify", classify}, {"color", color}});
}

Json::Value journal_entry(const std::string& date, unsigned debit, int debit_money, unsigned credit, int credit_money,
                          unsigned description_id, const std::string& text, bool valid, bool always_on) {
    // id is always 0 here, and the joined names, categories and updated_at are empty or zero, so
    // only the arguments carry data.
    return object({
        {"id", 0},
        {"date", date},
        {"debit_account_code", debit},
        {"debit_account_name", ""},
        {"debit_account_category", 0},
        {"debit_money", debit_money},
        {"credit_account_code", credit},
        {"credit_account_name", ""},
        {"credit_account_category", 0},
        {"credit_money", credit_money},
        {"journal_description_id", description_id},
        {"journal_description_name", ""},
        {"journal_description_classify", ""},
        {"journal_description", text},
        {"valid", valid},
        {"always_on", always_on},
        {"updated_at", ""},
    });
}

Json::Value journal_closed(unsigned year, bool closed_off, const std::string& created_at) {
    return object({{"id", 0}, {"year", year}, {"closed_off", closed_off}, {"created_at", created_at}});
}

Json::Value general_ledger(unsigned journal_closed_id, const std::string& date, unsigned account_code,
                           const std::string& account_name, int debit_money, int credit_money) {
    // The key names are spelled as the service reads them; changing "corresponed_…" here would
    // make every ledger body lack those members.
    return object({{"id", 0},
                   {"journal_closed_id", journal_closed_id},
                   {"date", date},
                   {"account_code", account_code},
                   {"account_name", account_name},
                   {"account_category", 1},
                   {"corresponed_account_code", 400},
                   {"corresponed_account_name", "sales"},
                   {"corresponed_account_category", 4},
                   {"journal_description", "shop"},
                   {"debit_money", debit_money},
                   {"credit_money", credit_money},
                   {"created_at", "2024-12-31 23:59:59"}});
}

Json::Value financial_statement(unsigned journal_closed_id, unsigned financial_category, unsigned account_code,
                                const std::string& account_name, int money, unsigned year,
                                const std::string& created_at) {
    // year is sent as given, 1999 by default, so a test can check that it is ignored.
    return object({{"id", 0}, {"journal_closed_id", journal_closed_id}, {"year", year},
                   {"financial_category", financial_category}, {"account_code", account_code},
                   {"account_name", account_name}, {"money", money}, {"created_at", created_at}});
}

}  // namespace support
