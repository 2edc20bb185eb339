// Large books written straight into the service's database, for the tests
// that need a renewal to take a while.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// Year: rows account items, rows journal descriptions, one closing and rows
// statement rows under it, their categories going round 0 to 5 (so a third of
// them are booked by the renewal of the next year).
void seed_year(const std::filesystem::path& database, unsigned year, int rows);

// What renewals write, ids and links included, without the times the
// database stamps: every account item, journal description and entry.
std::vector<std::vector<std::string>> renewal_tables(const std::filesystem::path& database);

}  // namespace support
