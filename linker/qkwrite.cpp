// The output writer. Not part of this build yet: nothing is written.
#include "linker/qkwrite.h"

void write_output_file() {}
