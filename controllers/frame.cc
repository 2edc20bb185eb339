#include "frame.h"

#include <list>

namespace vek::frame {

framework::ResponsePtr render_page(const Page& page, const framework::db::Result& result) {
    // The view renders inside Response::view, so it reads the page and the
    // rows where they are.
    const std::list<framework::db::Row> rows(result.begin(), result.end());
    framework::ViewData data;
    data.lend("title", page.title);
    data.lend("path", page.path);
    data.lend("header", page.header);
    data.lend("rows", rows);
    return framework::Response::view("View.csp", data);
}

}  // namespace vek::frame
