// The output writer: turns the laid-out statement tree into the link
// orders of the output sections and has the library write the file.
#pragma once

// Builds the link orders and runs the library's final link.
void write_output_file();
