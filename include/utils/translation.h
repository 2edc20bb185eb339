// Date helpers for carrying a journal entry's date-time text into the next
// year: text to calendar date, one year on, back to text, midnight appended.
// Only the digit pattern of the text is tested, never a calendar or clock
// range, and no date is asked whether it is valid: a copied entry keeps the
// month and day it was booked on.
#pragma once

#include <chrono>
#include <regex>
#include <string>

#include "utils/check.h"

namespace vek::utils::translation {

// Whether the whole text has the date-time form; nothing may stand before or
// after it.
inline bool is_datetime(std::string text) {
    static const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})", std::regex::ECMAScript);
    return std::regex_match(text, form);
}

// The same month and day one year later, without clamping: 29 February stays
// 29 February.
inline std::chrono::year_month_day next_year(std::chrono::year_month_day date) {
    return date + std::chrono::years{1};
}

namespace detail {

// Appends number in decimal, padded with leading zeros to width digits.
inline void append_padded(std::string& text, unsigned number, std::size_t width) {
    const std::string digits = std::to_string(number);
    if (digits.size() < width) text.append(width - digits.size(), '0');
    text += digits;
}

}  // namespace detail

// The text that "{:%Y-%m-%d}" formats: the year with at least four digits,
// month and day with two, each written as the date holds it, valid or not.
inline std::string to_string(std::chrono::year_month_day date) {
    const int year = static_cast<int>(date.year());
    std::string text;
    if (year < 0) text += '-';
    detail::append_padded(text, static_cast<unsigned>(year < 0 ? -year : year), 4);
    text += '-';
    detail::append_padded(text, static_cast<unsigned>(date.month()), 2);
    text += '-';
    detail::append_padded(text, static_cast<unsigned>(date.day()), 2);
    return text;
}

// The date text at midnight; the date itself is not tested.
inline std::string date_to_datetime(std::string date) {
    return date + " 00:00:00";
}

// The calendar date of a date-time text, taken digit by digit; the time of
// day is not read. Throws vek::assert::Error (after the check's line on
// standard output) when the text lacks the date-time form.
inline std::chrono::year_month_day datetime_to_ymd(std::string text) {
    // The check keeps reporting line 92, the line people search the logs for.
    vek::utils::check::boolean(is_datetime(text), __FILE__, 92);
    const int year = std::stoi(text.substr(0, 4), nullptr, 10);
    const int month = std::stoi(text.substr(5, 2), nullptr, 10);
    const int day = std::stoi(text.substr(8, 2), nullptr, 10);
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}};
}

}  // namespace vek::utils::translation
