/*
 * Turns a launch into the JSON text sent over the channel and back, giving nothing for text that
 * is not an object.
 */
#include "platform/single_instance.hpp"

#include "common/json.hpp"

namespace velotrix::platform {

std::string encode_launch(const Launch& launch) {
    json::Json message = {{"args", launch.args}, {"cwd", launch.cwd}};
    return message.dump();
}

std::optional<Launch> decode_launch(const std::string& text) {
    auto message = json::parse(text);
    if (!message || !message->is_object()) return std::nullopt;
    auto args = json::decode<std::vector<std::string>>(message->value("args", json::Json::array()));
    if (!args) return std::nullopt;
    Launch launch;
    launch.args = std::move(*args);
    // A missing or non-text folder leaves cwd empty, but args that fail to decode reject the whole
    // message.
    if (auto cwd = message->find("cwd"); cwd != message->end() && cwd->is_string())
        launch.cwd = cwd->get<std::string>();
    return launch;
}

}  // namespace velotrix::platform
