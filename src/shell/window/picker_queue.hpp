#pragma once
// Scripted answers for the native pickers, used only when the program runs under automation:
// the file named by VELOTRIX_TEST_PICKS holds one answer per line (an empty line cancels, a
// tab separates the paths of a multiple pick). The file is read at each pick, so a test may
// append answers while the program runs.

#include <cstddef>
#include <filesystem>
#include <mutex>

#include "common/json.hpp"

namespace velotrix::window {

class PickerQueue {
public:
    explicit PickerQueue(std::filesystem::path file) : file_(std::move(file)) {}
    // The next answer: null (cancel), a path, or an array of paths when `multiple`.
    json::Json next(bool multiple);

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::size_t used_ = 0;
};

}  // namespace velotrix::window
