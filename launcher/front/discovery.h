// Finding the Ultima Online Classic data folder and the ClassicUO folder.
#pragma once

// Keeps the remembered folders while their markers are there, else searches, else asks; saves
// the configuration and yields true once both are known, false when the player gave up.
bool ensurePaths();
