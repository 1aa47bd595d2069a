// Finding the Ultima Online Classic data folder and the ClassicUO folder.
#pragma once

#include <string>
#include <string_view>

// True when the folder joined with the marker's name exists, whatever kind of entry it is.
bool hasMarker(const std::string& folder, std::string_view marker);

// The first usual place that holds "hues.mul", as listed; empty when none does.
std::string findUO();

// The first usual place that holds "ClassicUO.exe", as listed; empty when none does.
std::string findClassicUO();

// Keeps the remembered folders while their markers are there, else searches, else asks; saves
// the configuration and yields true once both are known, false when the player gave up.
bool ensurePaths();
