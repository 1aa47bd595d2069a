// What the POSIX backends share. Only they include this.
#pragma once

#include <string>

#include "environment.h"

// "operation path: the system's text for the code".
std::string systemError(const char* operation, const std::string& path, int code);
