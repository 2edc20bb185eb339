#include "frame.h"

#include <list>

namespace vek::frame {

framework::ResponsePtr render_page(const Page& page, const framework::db::Result& result) {
    std::list<framework::db::Row> rows(result.begin(), result.end());
    framework::ViewData data;
    data.set("title", page.title);
    data.set("path", page.path);
    data.set("header", page.header);
    data.set("rows", std::move(rows));
    return framework::Response::view("View.csp", data);
}

}  // namespace vek::frame
