/*
 * Stores view data in a small inline array that spills to a vector, and keeps a process-wide
 * registry of views by name. register_view takes the registry's shared_mutex exclusively, while
 * find_view takes it shared, so lookups can run together.
 */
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

// An existing key is reused, so each key has only one item. The item is part of this non-const
// object, which is why the const_cast is permitted.
std::any& ViewData::slot(std::string_view key) {
    if (std::any* item = const_cast<std::any*>(lookup(key))) return *item;
    // The first four new keys fill first_ in order; the fifth and later go to more_.
    if (first_size_ < first_.size()) {
        Item& item = first_[first_size_++];
        item.key = key;
        return item.value;
    }
    return more_.emplace_back(Item{std::string(key), {}}).value;
}

const std::any* ViewData::lookup(std::string_view key) const {
    for (std::size_t i = 0; i < first_size_; ++i) {
        if (first_[i].key == key) return &first_[i].value;
    }
    for (const Item& item : more_) {
        if (item.key == key) return &item.value;
    }
    return nullptr;
}

void register_view(std::string name, std::shared_ptr<const View> view) {
    Registry& views = registry();
    std::unique_lock lock(views.mutex);
    // operator[] replaces an earlier view, but a shared_ptr already returned by find_view keeps
    // that view alive.
    views.views[std::move(name)] = std::move(view);
}

std::shared_ptr<const View> find_view(std::string_view name) {
    Registry& views = registry();
    std::shared_lock lock(views.mutex);
    // The transparent std::less<> lets find take a string_view without building a string.
    auto found = views.views.find(name);
    return found == views.views.end() ? nullptr : found->second;
}

}  // namespace framework
