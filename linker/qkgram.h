// The grammar of the linker command language.
//
// yyparse reads one text from the scanner (qklex.h) -- the kind is chosen by
// `parser_input` before the call -- and turns it into statements of the
// statement tree, settings and version nodes.
#pragma once

// Parses the scanner's current input to its end; 0 on success.
int yyparse();
