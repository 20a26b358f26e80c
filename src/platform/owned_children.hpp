#pragma once
// The children that Process handles still own (a pid on Linux, a process handle on Windows), so
// that the program's end can stop them while commands still wait on theirs (platform files only).

#include <cstdint>
#include <map>
#include <mutex>

namespace velotrix::platform {

template <class Id>
class OwnedChildren {
public:
    // Outlives every thread at exit.
    static OwnedChildren& instance() {
        static auto* children = new OwnedChildren;
        return *children;
    }
    // `group`: the child group of the thread that started it (0: none).
    void own(Id id, std::uint64_t group) {
        std::lock_guard lock(mutex_);
        ids_[id] = group;
    }
    void disown(Id id) {
        std::lock_guard lock(mutex_);
        ids_.erase(id);
    }
    template <class F>
    void for_each(F&& f) {
        std::lock_guard lock(mutex_);
        for (const auto& [id, group] : ids_) f(id);
    }
    template <class F>
    void for_each_in(std::uint64_t group, F&& f) {
        if (group == 0) return;
        std::lock_guard lock(mutex_);
        for (const auto& [id, of] : ids_)
            if (of == group) f(id);
    }

private:
    std::mutex mutex_;
    std::map<Id, std::uint64_t> ids_;
};

}  // namespace velotrix::platform
