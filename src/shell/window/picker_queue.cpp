/*
 * Hands out scripted picker answers by rereading the file from the top and skipping the lines
 * already used, one caller at a time under the lock.
 */
#include "shell/window/picker_queue.hpp"

#include <fstream>
#include <string>

namespace velotrix::window {

json::Json PickerQueue::next(bool multiple) {
    std::lock_guard lock(mutex_);
    std::ifstream in(file_);
    std::string line;
    std::size_t index = 0;
    bool found = false;
    while (std::getline(in, line)) {
        if (index++ == used_) {
            found = true;
            break;
        }
    }
    if (!found) return nullptr;
    // Counted only once a line was found, so a call past the end does not skip a line appended
    // later.
    ++used_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return nullptr;
    if (!multiple) return line;
    json::Json paths = json::Json::array();
    std::size_t start = 0;
    while (true) {
        auto tab = line.find('\t', start);
        auto part = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        // Empty parts are dropped, so a line of tabs alone gives an empty array, not null.
        if (!part.empty()) paths.push_back(part);
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return paths;
}

}  // namespace velotrix::window
