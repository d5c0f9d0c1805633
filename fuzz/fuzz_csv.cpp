// The conversion of a CSV table with coordinates or WKT to a layer, on any
// bytes: the import target's checks, over the CSV reader.
#define SHPIO_FUZZ_CSV 1
#include "fuzz_import.cpp"
