#pragma once
// Long-lived state objects registered once and looked up by their type, so a command handler
// can ask for "the BridgeState" without the app layer threading every object through by hand.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace corvane {

class ManagedState {
public:
    // The first registration of a type wins, so a state built early is never replaced under a
    // handler that already holds it.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    template <class T>
    std::shared_ptr<T> find() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // A handler asking for a state that was never registered is an assembly mistake, not a
    // condition to recover from.
    template <class T>
    T& get() const {
        auto state = find<T>();
        if (!state) {
            std::fprintf(stderr, "managed state not registered: %s\n", typeid(T).name());
            std::abort();
        }
        return *state;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace corvane
