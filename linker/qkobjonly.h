// Object-only sections: the ordinary object code that a compiler may place
// beside intermediate code in ".gnu_object_only", linked in a second pass.
#pragma once

struct zorv;

// Removes the temporary files the second pass extracted (an exit function).
void cmdline_remove_object_only_files();
// Writes the ".gnu_object_only" section into the output (-r with
// --emit-object-only style links).
void cmdline_emit_object_only_section();
// Empties the two object-only lists and the temporary-file list; lang_init
// calls it on the first pass only (the object-only pass reads the lists).
void cmdline_object_only_lists_init();
// Looks at an opened input for an object-only section to link in the
// second pass; `plugin_case` is true when a plugin claimed the file.
void cmdline_check_object_only_section(zorv *zfile, bool plugin_case);
// Whether an archive member is on the list of members the first pass set
// aside for the second (same archive file, same place in it).
bool cmdline_on_object_only_archive_list_p(zorv *member);
