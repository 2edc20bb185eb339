#include "framework/view.h"

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace framework {

namespace {

struct Registry {
    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<const View>, std::less<>> views;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void register_view(std::string name, std::shared_ptr<const View> view) {
    Registry& views = registry();
    std::unique_lock lock(views.mutex);
    views.views[std::move(name)] = std::move(view);
}

std::shared_ptr<const View> find_view(std::string_view name) {
    Registry& views = registry();
    std::shared_lock lock(views.mutex);
    auto found = views.views.find(name);
    return found == views.views.end() ? nullptr : found->second;
}

}  // namespace framework
