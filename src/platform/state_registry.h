#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace nimbel::platform {

// Shared objects of the running application, one per type. GUI thread only;
// other threads keep their own shared references.
class StateRegistry {
public:
    // Registers `value` for its type. A second registration of the same type
    // is ignored and returns false.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return entries_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The registered object of type T, or null.
    template <class T>
    std::shared_ptr<T> try_get() const {
        const auto it = entries_.find(std::type_index(typeid(T)));
        if (it == entries_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace nimbel::platform
