// Valid bodies of the service's resources, to send as they are or to vary
// one member of.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include <json/json.h>

namespace support {

// A JSON object of the members given.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members);

Json::Value account_item(unsigned id, unsigned year, unsigned code, const std::string& name, unsigned category,
                         const std::string& color);

Json::Value journal_description(unsigned id, unsigned prev_id, unsigned year, unsigned rank, const std::string& name,
                                const std::string& classify, const std::string& color);

// A whole entry; the joined names, categories and updated_at are required in
// every body but never stored.
Json::Value journal_entry(const std::string& date, unsigned debit, int debit_money, unsigned credit, int credit_money,
                          unsigned description_id, const std::string& text, bool valid = true,
                          bool always_on = false);

// created_at is checked, never stored: the database stamps the row.
Json::Value journal_closed(unsigned year, bool closed_off, const std::string& created_at = "2024-12-31 23:59:59");

// A ledger row of account category 1 against sales (400, category 4).
Json::Value general_ledger(unsigned journal_closed_id, const std::string& date, unsigned account_code,
                           const std::string& account_name, int debit_money, int credit_money);

// year is checked, never stored: the stored year is the closing's.
Json::Value financial_statement(unsigned journal_closed_id, unsigned financial_category, unsigned account_code,
                                const std::string& account_name, int money, unsigned year = 1999,
                                const std::string& created_at = "2024-12-31 23:59:59");

}  // namespace support
