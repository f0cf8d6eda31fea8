/*
 * Entry point that hands the whole command line to RunRegTool.
 */
#include "platform/registry/RegTool.h"

int main(int argc, char** argv) { return platform::registry::RunRegTool(argc, argv); }
