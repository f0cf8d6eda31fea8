/*
 * Copies argv, without its terminating null pointer, into strings for Entry::Main.
 */
#include "daemon/win/Entry.h"

int main(int argc, char** argv) { return tarvo::Entry::Main(tarvo::Entry::Arguments(argv, argv + argc)); }
