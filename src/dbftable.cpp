// Attribute tables: the .dbf file, its schema, its record cache and values.
#include "common.h"
#include "shpio.h"
