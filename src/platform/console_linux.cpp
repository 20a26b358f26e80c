/*
 * Leaves the streams alone and copies the arguments byte for byte.
 */
#include "platform/console.hpp"

namespace velotrix::platform {

void attach_console() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace velotrix::platform
