// "emberholt-shard publish DIR": the manifest (and with --gzip the precompressed copies) that let
// any static web server or CDN carry a patch folder.
#pragma once

// argv[0] is "publish". Exit status 0 when the manifest was written, 1 when it could not be,
// 2 for a bad command line.
int runPublish(int argc, char** argv);
