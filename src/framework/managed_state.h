#pragma once
// Records the application keeps for its whole life, one per type. A record is
// created in place (so records holding locks need not move) and is never
// removed, so a reference to it stays valid until the process ends.

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace tavrel {

class ManagedState {
public:
    // Creates the record of type T; false (and nothing changes) when one exists.
    template <class T, class... Args>
    bool manage(Args&&... args) {
        std::lock_guard guard(lock_);
        for (const auto& entry : records_) {
            if (entry.first == std::type_index(typeid(T))) return false;
        }
        records_.emplace_back(std::type_index(typeid(T)),
                              std::make_shared<T>(std::forward<Args>(args)...));
        return true;
    }

    template <class T>
    T* try_get() const {
        std::lock_guard guard(lock_);
        for (const auto& entry : records_) {
            if (entry.first == std::type_index(typeid(T))) return static_cast<T*>(entry.second.get());
        }
        return nullptr;
    }

    // The types of the records in the order they were registered.
    std::vector<std::type_index> types() const {
        std::lock_guard guard(lock_);
        std::vector<std::type_index> out;
        for (const auto& entry : records_) out.push_back(entry.first);
        return out;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> records_;
};

}  // namespace tavrel
