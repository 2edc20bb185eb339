// Views: page classes registered by name, rendered from view data.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "framework/log.h"

namespace framework {

// A map from key to a value of any type.
class ViewData {
public:
    template <class T>
    void set(const std::string& key, T value) {
        items_[key] = std::move(value);
    }

    // The value under key, or the empty value of T when the key is missing or
    // holds another type; a wrong type writes the error line "Bad type".
    template <class T>
    T get(const std::string& key) const {
        auto found = items_.find(key);
        if (found == items_.end()) return T{};
        if (const T* value = std::any_cast<T>(&found->second)) return *value;
        FW_LOG_ERROR << "Bad type";
        return T{};
    }

    // The value under key in place, or nullptr as get() would give the empty
    // value (with the same error line for a wrong type).
    template <class T>
    const T* find(const std::string& key) const {
        auto found = items_.find(key);
        if (found == items_.end()) return nullptr;
        if (const T* value = std::any_cast<T>(&found->second)) return value;
        FW_LOG_ERROR << "Bad type";
        return nullptr;
    }

private:
    std::unordered_map<std::string, std::any> items_;
};

class View {
public:
    virtual ~View() = default;
    virtual std::string render(const ViewData& data) const = 0;
};

// Registers view under name; a later registration of the same name wins.
void register_view(std::string name, std::shared_ptr<const View> view);
// The view registered under name, or nullptr.
std::shared_ptr<const View> find_view(std::string_view name);

// Registers V under name during static initialisation:
//   static framework::ViewRegistration<Page> registration{"Page"};
template <class V>
struct ViewRegistration {
    explicit ViewRegistration(std::string name) { register_view(std::move(name), std::make_shared<const V>()); }
};

}  // namespace framework
