#pragma once
// The children that Process handles still own (a pid on Linux, a process handle on Windows), so
// that the program's end can stop them while commands still wait on theirs (platform files only).

#include <mutex>
#include <set>

namespace velotrix::platform {

template <class Id>
class OwnedChildren {
public:
    // Outlives every thread at exit.
    static OwnedChildren& instance() {
        static auto* children = new OwnedChildren;
        return *children;
    }
    void own(Id id) {
        std::lock_guard lock(mutex_);
        ids_.insert(id);
    }
    void disown(Id id) {
        std::lock_guard lock(mutex_);
        ids_.erase(id);
    }
    template <class F>
    void for_each(F&& f) {
        std::lock_guard lock(mutex_);
        for (Id id : ids_) f(id);
    }

private:
    std::mutex mutex_;
    std::set<Id> ids_;
};

}  // namespace velotrix::platform
