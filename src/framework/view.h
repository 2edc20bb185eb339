// Views: page classes registered by name, rendered from view data.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/log.h"

namespace framework {

// A map from key to a value of any type. A view reads a handful of keys, so
// they are kept in setting order and found by comparing names.
class ViewData {
public:
    template <class T>
    void set(std::string_view key, T value) {
        slot(key) = std::move(value);
    }

    // Lets key read value where it is, without a copy: value must outlive
    // every read of this data, as it does when the view renders inside the
    // call that filled the data.
    template <class T>
    void lend(std::string_view key, const T& value) {
        slot(key) = Lent<T>{&value};
    }

    // The value under key, or the empty value of T when the key is missing or
    // holds another type; a wrong type writes the error line "Bad type".
    template <class T>
    T get(std::string_view key) const {
        const T* value = find<T>(key);
        return value ? *value : T{};
    }

    // The value under key in place, or nullptr as get() would give the empty
    // value (with the same error line for a wrong type).
    template <class T>
    const T* find(std::string_view key) const {
        const std::any* item = lookup(key);
        if (item == nullptr) return nullptr;
        if (const T* value = std::any_cast<T>(item)) return value;
        if (const auto* lent = std::any_cast<Lent<T>>(item)) return lent->value;
        FW_LOG_ERROR << "Bad type";
        return nullptr;
    }

private:
    template <class T>
    struct Lent {
        const T* value;
    };
    struct Item {
        std::string key;
        std::any value;
    };

    std::any& slot(std::string_view key);
    const std::any* lookup(std::string_view key) const;

    // The first items live here, so that a page's data takes no allocation
    // of its own; any more go to more_.
    std::array<Item, 4> first_;
    std::size_t first_size_ = 0;
    std::vector<Item> more_;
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
