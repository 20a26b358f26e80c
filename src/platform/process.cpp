#include "platform/process.hpp"

#include <atomic>

namespace velotrix::platform {
namespace {

thread_local std::uint64_t thread_child_group = 0;

}  // namespace

std::uint64_t new_child_group() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

std::uint64_t current_child_group() { return thread_child_group; }

ChildGroupScope::ChildGroupScope(std::uint64_t group) : previous_(thread_child_group) { thread_child_group = group; }
ChildGroupScope::~ChildGroupScope() { thread_child_group = previous_; }

}  // namespace velotrix::platform
