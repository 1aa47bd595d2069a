// The environment as the backends read it. Only the backends include this.
#pragma once

#include <string>

// The variable's value; empty when it is unset. On Windows names do not depend on letter case.
std::string environmentVariable(const char* name);
