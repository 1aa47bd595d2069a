// What files.cpp gives the two file backends to build on. Only files*.cpp include this.
#pragma once

#include <string>

#include "files.h"

// replaceKeepingOld's way where the system's one call is refused before it changed anything: the
// target aside and the replacement into its name, two steps between which the target's name holds
// nothing; the target put back when the second fails.
Status replaceInTwoSteps(const std::string& replacement, const std::string& target,
                         const std::string& backup);
