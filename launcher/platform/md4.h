// MD4 over the platform's own cryptography library. Only for naming blocks of a file in the
// control files that block-delta updates share with other tools: never trusted for content.
#pragma once

#include <array>
#include <string_view>

std::array<unsigned char, 16> md4Of(std::string_view bytes);
