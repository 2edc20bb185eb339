// The SQL statement catalogue: every ".sql" file of one folder below
// vek::sql_root, by file name.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace vek::utils {

class Sql {
public:
    // Loads vek::sql_root + folder, writing its progress to standard output.
    // Throws vek::assert::Error when the folder does not exist or a file
    // cannot be opened.
    explicit Sql(std::string folder);

    // A copy of the text stored under name; throws vek::assert::Error (after
    // two lines on standard output) when there is none.
    std::string operator()(std::string name) const;

private:
    // Never changes after construction, so every work coroutine's copy shares
    // one map.
    std::shared_ptr<const std::map<std::string, std::string>> queries;
};

}  // namespace vek::utils
