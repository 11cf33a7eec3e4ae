// Opening the output file and checking the inputs against it.
#pragma once

// The name of the target the output has or will have.
const char *lang_get_output_target();

// Set once the output file has been opened; the exit cleanup deletes an
// unfinished output only then.
extern bool output_file_opened;
