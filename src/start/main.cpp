/*
 * Process entry: passes the arguments to `launch` and returns its result.
 */
#include "core/launcher.h"

int main(int argc, char** argv) { return penvik::launch(argc, argv); }
