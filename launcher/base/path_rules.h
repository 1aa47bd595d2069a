// Lexical path rules shared by both platforms: joining and cleaning without touching the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

enum class PathStyle { windows, posix };

// Collapses repeated separators, drops "." elements and "name/.." pairs and a trailing separator
// (except at a root), keeps a drive letter or "\\host\share" prefix; the empty path becomes ".".
// In the Windows style "/" is read as "\".
std::string cleanPath(std::string_view path, PathStyle style);

// Joins the non-empty elements with the style's separator and cleans the result.
std::string joinPathWith(PathStyle style, std::initializer_list<std::string_view> elements);

// The path without its last element, cleaned; "." when nothing is left.
std::string parentFolder(std::string_view path, PathStyle style);
