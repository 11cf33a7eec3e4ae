// Object-only sections: the ordinary object code that a compiler may place
// beside intermediate code in ".gnu_object_only", linked in a second pass.
//
// A relocatable link that mixes such files with plain objects keeps the
// plain machine code apart: the plain objects and the extracted object-only
// parts are remembered while the inputs load, and after the normal output is
// closed they are linked again into a temporary relocatable object, which is
// then stored as the ".gnu_object_only" section of the output.
#pragma once

#include "linker/qkdriver.h"

struct zorv;

// Removes the temporary files the passes extracted (an exit function);
// -plugin-save-temps keeps them.
void cmdline_remove_object_only_files();
// The second pass: links the remembered objects and writes them into the
// output as its ".gnu_object_only" section.
void cmdline_emit_object_only_section();
// Empties the two object-only lists and the temporary-file list; lang_init
// calls it on the first pass only (the object-only pass reads the lists).
void cmdline_object_only_lists_init();
// Looks at an opened input: in a relocatable link remembers plain objects
// and the object-only parts of mixed ones; with a plugin (`plugin_case`) a
// mixed file's object-only part is extracted and loaded at once.
void cmdline_check_object_only_section(zorv *zfile, bool plugin_case);
// The name of a new temporary file holding the file's object-only section;
// fatal when it cannot be extracted.
const char *cmdline_extract_object_only_section(zorv *zfile);
// Adds an entry (kind 0 a file name, kind 1 an opened descriptor). Archive
// members go to the second list, grouped by archive in increasing position.
void cmdline_object_only_list_append(int kind, const void *data);
// Whether an archive member is on the list of members the first pass set
// aside for the second (same archive file, same place in it).
bool cmdline_on_object_only_archive_list_p(zorv *member);
// The temporary files made so far, oldest first.
cmdline_list_entry *cmdline_object_only_temp_files();
