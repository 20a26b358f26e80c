#include "platform/console.hpp"

namespace velotrix::platform {

void attach_console() {}

}  // namespace velotrix::platform
