// The full path of the running executable, from /proc/self/exe.
#pragma once

#include <string>

namespace platform {

// False (last error kErrorFileNotFound) when the link cannot be read.
bool executable_path(std::string* path);

}  // namespace platform
