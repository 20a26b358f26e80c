#pragma once
// Turning a configured command text ("py -3", "python3") into a program and its arguments: the one
// splitter of the tool finders, shared with them.

#include "remote/tools.hpp"

namespace velotrix::seller {

using remote::CommandLine;
using remote::split_command_line;

}  // namespace velotrix::seller
