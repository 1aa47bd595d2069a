// "emberholt-shard verify DIR [--public-key FILE]": a published folder checked as a launcher takes
// it, so that an operator learns of a broken folder before the players do.
#pragma once

// Exit status 0 when nothing is wrong, 1 when something is (each finding on standard output), 2
// for a bad command line.
int runVerify(int argc, char** argv);
