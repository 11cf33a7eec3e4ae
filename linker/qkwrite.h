// The output writer.
//
// After layout the statement tree says what goes where, but the library's
// final link works on link orders: per output section, a list of pieces
// (copy this input section, write these bytes, emit this relocation). The
// writer turns every statement into link orders, optionally splits output
// sections that got too many relocations or bytes (--split-by-reloc,
// --split-by-file), and runs the output target's final link, which
// relocates and writes everything.
#pragma once

#include "linker/qklang.h"

// Builds the link orders and runs the library's final link; fatal on failure.
void write_output_file();
// The statement walk's callback: the link orders of one statement.
void build_link_order(lang_statement_union_type *statement);
