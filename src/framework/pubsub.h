// Publish-subscribe by topic name; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace framework {

// Keeps, for each topic name, subscriber ids mapped to handlers under one mutex. subscribe stores
// a handler under a fresh id, and unsubscribe needs both that id and the topic. publish copies the
// topic's handlers while locked, then calls them unlocked in ascending id order. So a handler may
// subscribe or unsubscribe without deadlock, and one removed during a publish may still run once.
template <class Message>
class PubSub {
public:
    using Handler = std::function<void(const std::string& topic, const Message& message)>;
    using SubscriberId = std::uint64_t;

    SubscriberId subscribe(const std::string& topic, Handler handler) {
        std::lock_guard lock(mutex_);
        // Ids start at 1 and only grow, so a later subscriber always sorts after earlier ones.
        SubscriberId id = ++last_id_;
        topics_[topic].emplace(id, std::move(handler));
        return id;
    }

    void unsubscribe(const std::string& topic, SubscriberId id) {
        Handler removed;  // destroyed outside the lock
        {
            std::lock_guard lock(mutex_);
            auto found = topics_.find(topic);
            if (found == topics_.end()) return;
            auto subscriber = found->second.find(id);
            if (subscriber == found->second.end()) return;
            removed = std::move(subscriber->second);
            found->second.erase(subscriber);
            // Erasing an emptied topic stops the outer map from growing with names nobody listens
            // to.
            if (found->second.empty()) topics_.erase(found);
        }
    }

    // Calls every handler subscribed to topic now, before returning.
    void publish(const std::string& topic, const Message& message) const {
        std::vector<Handler> handlers;
        {
            std::lock_guard lock(mutex_);
            auto found = topics_.find(topic);
            if (found == topics_.end()) return;
            handlers.reserve(found->second.size());
            for (const auto& [id, handler] : found->second) handlers.push_back(handler);
        }
        // A handler that throws skips the handlers after it in this publish.
        for (const auto& handler : handlers) handler(topic, message);
    }

private:
    mutable std::mutex mutex_;
    SubscriberId last_id_ = 0;
    std::map<std::string, std::map<SubscriberId, Handler>> topics_;
};

}  // namespace framework
