/*
 * Loads every .sql file of one folder under vek::sql_root into a map keyed by file name, then
 * serves statement texts by that name. The constructor reads each file line by line, drops a
 * trailing carriage return, and joins the lines with a leading space, so each statement ends up on
 * one line. After construction the map is shared as const and never changes. operator() returns a
 * copy of the stored text, or hands a failed check to vek::assert::dynamic when the name is
 * absent.
 */
#include "utils/sql.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>

#include "utils/assert.h"
#include "utils/constants.h"

namespace vek::utils {

Sql::Sql(std::string folder) {
    namespace fs = std::filesystem;
    std::cout << "SQL FILE LOADING..." << std::endl;
    // The folder is appended to sql_root as written, with no separator added, so a separator
    // between the two must already be in one of them.
    const std::string full_path = vek::sql_root + folder;
    std::cout << full_path << std::endl;

    const std::string folder_message =
        vek::assert::compose(__FILE__, __LINE__, "[SQL LOAD ERROR] FOLDER NOT EXIST -> " + folder);
    vek::assert::dynamic<1, vek::assert::Error>(fs::exists(full_path), folder_message);

    std::map<std::string, std::string> loaded;
    for (const auto& entry : fs::directory_iterator(full_path)) {
        const fs::path name = entry.path().filename();
        std::cout << name << " loading..." << std::endl;
        // Only the extension decides whether a file is loaded, and the key keeps it: "a.sql" is
        // stored as "a.sql", so lookups must include ".sql".
        if (name.extension().string() != ".sql") {
            std::cout << "NOT SQL FILE: " << name << std::endl;
            continue;
        }

        std::ifstream file(entry.path());
        const std::string open_message =
            vek::assert::compose(__FILE__, __LINE__, "[SQL LOAD ERROR] FILE SYSTEM OPEN FAILED: " + name.string());
        // A folder opens as a stream on this platform; only a file holds statements.
        vek::assert::dynamic<1, vek::assert::Error>(file.is_open() && entry.is_regular_file(), open_message);

        std::string text;
        std::string line;
        while (std::getline(file, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::cout << "LOADED: " << line << std::endl;
            // A space goes before every line: "SELECT *" and "FROM t" become " SELECT * FROM t",
            // leading space included.
            text += ' ';
            text += line;
        }
        std::cout << std::endl;
        file.close();
        loaded.emplace(name.string(), std::move(text));
    }
    queries = std::make_shared<const std::map<std::string, std::string>>(std::move(loaded));
    std::cout << "SUCCESS: SQL LOADED" << std::endl;
}

// The lookup is by exact key, extension included.
std::string Sql::operator()(std::string name) const {
    const auto found = queries->find(name);
    if (found != queries->end()) return found->second;
    // Every statement of every request looks its text up here: the message
    // is made only when it is needed.
    std::cout << "SQL FILE NOT FOUND: " << name << std::endl;
    vek::assert::dynamic<1, vek::assert::Error>(false,
                                                vek::assert::compose(__FILE__, __LINE__, "SQL FILE NOT EXIST: " + name));
    // Reached only if the failed check returns instead of throwing, in which case the caller gets
    // an empty string.
    return {};
}

}  // namespace vek::utils
