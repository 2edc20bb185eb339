#include "frame.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>

namespace vek::frame {

namespace {

using framework::db::Row;

// The list of a page's rows, made of nodes that each thread keeps between
// pages: otherwise a page of 20 rows takes 20 allocations and 20 frees past
// the thread's own small cache, each under the lock of an arena that the I/O
// threads share, which the profile showed waiting.
class PageRows {
public:
    explicit PageRows(const framework::db::Result& result) {
        auto& nodes = spare();
        for (auto&& row : result) {
            if (nodes.empty()) {
                rows_.push_back(std::move(row));
            } else {
                nodes.front() = std::move(row);
                rows_.splice(rows_.end(), nodes, nodes.begin());
            }
        }
    }
    ~PageRows() {
        auto& nodes = spare();
        const std::size_t kept = std::min(rows_.size(), max_spare - std::min(max_spare, nodes.size()));
        auto end = rows_.begin();
        for (std::size_t i = 0; i < kept; ++i, ++end) *end = Row(nullptr, 0);  // lets go of the result
        nodes.splice(nodes.end(), rows_, rows_.begin(), end);
    }
    PageRows(const PageRows&) = delete;
    PageRows& operator=(const PageRows&) = delete;

    const std::list<Row>& rows() const { return rows_; }

private:
    // Enough for the pages people read; a longer page frees what is past it.
    static constexpr std::size_t max_spare = 256;
    static std::list<Row>& spare() {
        thread_local std::list<Row> nodes;
        return nodes;
    }

    std::list<Row> rows_;
};

}  // namespace

framework::ResponsePtr render_page(const Page& page, const framework::db::Result& result) {
    // The view renders inside Response::view, so it reads the page and the
    // rows where they are.
    const PageRows rows(result);
    framework::ViewData data;
    data.lend("title", page.title);
    data.lend("path", page.path);
    data.lend("header", page.header);
    data.lend("rows", rows.rows());
    return framework::Response::view("View.csp", data);
}

}  // namespace vek::frame
