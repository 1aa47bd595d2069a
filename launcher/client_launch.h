// ClassicUO's settings and the start of the game.
#pragma once

// Updates the game files, writes ClassicUO's settings and starts it without waiting.
void play();
