// The table page of every resource, registered as "View".
#include "views/table_page.h"

#include "framework/view.h"

class View final : public framework::View {
public:
    std::string render(const framework::ViewData& data) const override { return vek::table_page::quick(data); }
};

static framework::ViewRegistration<View> registration{"View"};
