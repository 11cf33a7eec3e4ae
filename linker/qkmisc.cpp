// Messages of the linker front end: the formatter and the reporters around
// it, the queue of options nobody recognised, the map file's as-needed notes
// and the internal-failure reporters. See qkmisc.h for the directives.
#include "linker/qkmisc.h"

#include <cstdlib>
#include <cstring>

#include "linker/qk.h"
#include "linker/qkexp.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "utility/checked_alloc.h"
#include "utility/strutil.h"

// Formats messages onto a stream and keeps the little state that outlives one message. vfinfo
// takes a va_list and vfinfo_values takes typed values; both have the format analysed, load the
// arguments into numbered slots and pass them to print_message, which walks the format and acts on
// each directive. Location directives read and replace last_function_memory, so their output can
// depend on the message before. As-needed notes and unsupported options are appended to linked
// lists through tail pointers, to be read in queue order. The internal-failure reporters print
// through this same formatter before ending the run.
const char *program_name = "qk";
last_function_memory_type last_function_memory;
as_needed_map_note *as_needed_map_notes;

namespace {

// Points at the link the next note goes into: the list head while the list is empty, afterwards
// the next field of the last note. Appending therefore needs no walk and keeps the order.
as_needed_map_note **as_needed_map_notes_tail = &as_needed_map_notes;

// The unsupported-option queue; each node owns its text.
struct unsupported_option {
  unsupported_option *next;
  char *text;
};
unsupported_option *unsupported_options;
unsupported_option **unsupported_options_tail = &unsupported_options;

// One fetched argument slot.
struct slot_value {
  union {
    uint32_t i32;
    uint64_t i64;
    const void *ptr;
    zorv_vma vma;
    struct {
      zorv *zfile;
      asection *section;
      zorv_vma offset;
    } loc;
  };
};

// Passing a null pointer to fputs or to a printf %s is undefined, so names that may be missing go
// through here first.
const char *text_or_null(const char *s) {
  return s != nullptr ? s : "(null)";
}

void put_text(FILE *stream, const char *s) {
  fputs(text_or_null(s), stream);
}

// %pB
void print_file_name(FILE *stream, const zorv *zfile) {
  if (zfile == nullptr) {
    fprintf(stream, "%s generated", text_or_null(program_name));
  } else if (zfile->my_archive != nullptr && !zorv_is_thin_archive(zfile->my_archive)) {
    fprintf(stream, "%s(%s)", text_or_null(zfile->my_archive->filename),
            text_or_null(zfile->filename));
  } else {
    put_text(stream, zfile->filename);
  }
}

// %pA
void print_section_name(FILE *stream, const asection *section) {
  if (section == nullptr) {
    put_text(stream, nullptr);
    return;
  }
  put_text(stream, section->name);
  zorv *owner = section->owner;
  // Both the target and its group_name hook are optional. When the hook yields a name it follows
  // the section in brackets, as in ".text.f[f]".
  if (owner != nullptr && owner->target != nullptr && owner->target->group_name != nullptr) {
    if (const char *group = owner->target->group_name(owner, section))
      fprintf(stream, "[%s]", group);
  }
}

// %pT
void print_symbol_name(FILE *stream, const char *name) {
  if (name == nullptr || name[0] == '\0') {
    fputs("no symbol", stream);
    return;
  }
  if (command_line.demangling) {
    constexpr int show_params_and_flag_2 = 0x1 | 0x2;
    // A null result means there is no demangled form, and the raw name is printed below. A
    // non-null result belongs to this function, which must free it.
    if (char *demangled = zorv_demangle(link_info.output_zorv, name, show_params_and_flag_2)) {
      fputs(demangled, stream);
      free(demangled);
      return;
    }
  }
  fputs(name, stream);
}

// %pI
void print_input_statement(FILE *stream, const lang_input_statement_type *input) {
  if (input == nullptr) {
    put_text(stream, nullptr);
    return;
  }
  const zorv *zfile = input->the_zorv;
  // The archive comes first here, "(libx.a)foo.o", unlike the "libx.a(foo.o)" of print_file_name.
  // A statement with no object file attached falls through to its plain file name.
  if (zfile != nullptr && zfile->my_archive != nullptr &&
      !zorv_is_thin_archive(zfile->my_archive)) {
    fprintf(stream, "(%s)%s", text_or_null(zfile->my_archive->filename),
            text_or_null(input->local_sym_name));
  } else {
    put_text(stream, input->filename);
  }
}

// %pR
void print_reloc(FILE *stream, const arelent *reloc) {
  if (reloc == nullptr) {
    put_text(stream, nullptr);
    return;
  }
  const char *symbol = nullptr;
  // Both levels of the symbol pointer are tested before the name is read; a relocation without a
  // symbol prints "(null)" in its place.
  if (reloc->sym_ptr_ptr != nullptr && *reloc->sym_ptr_ptr != nullptr)
    symbol = (*reloc->sym_ptr_ptr)->name;
  fprintf(stream, "%s+0x%lx (type %s)", text_or_null(symbol),
          static_cast<unsigned long>(reloc->addend),
          text_or_null(reloc->howto != nullptr ? reloc->howto->name : nullptr));
}

// %pS and %pU
void print_script_position(FILE *stream, const exp_node_type *node, bool with_line) {
  const char *filename;
  unsigned int line;
  // With no expression node the position is the one the script lexer has reached at this moment.
  // If neither source has a file name, nothing is printed, not even "(null)".
  if (node != nullptr) {
    filename = node->filename;
    line = node->lineno;
  } else {
    filename = qklex_current_file_name();
    line = lineno;
  }
  if (filename == nullptr) return;
  if (with_line)
    fprintf(stream, "%s:%u", filename, line);
  else
    fputs(filename, stream);
}

// "(section+0xoffset)"
void print_section_offset(FILE *stream, const asection *section, zorv_vma offset) {
  fputc('(', stream);
  print_section_name(stream, section);
  fprintf(stream, "+0x%lx)", static_cast<unsigned long>(offset));
}

char *copy_or_null(const char *s) {
  return s != nullptr ? checked_strdup(s) : nullptr;
}

// Files are compared by pointer and function names by content. The caller must pass a non-null
// function, because strcmp receives it unchecked.
bool same_function_as_last(const zorv *zfile, const char *filename, const char *function) {
  const last_function_memory_type &last = last_function_memory;
  if (last.zfile != zfile || last.function == nullptr) return false;
  // Either both file names are missing or both are present; past this test filename_compare can
  // only see two real strings.
  if ((last.filename == nullptr) != (filename == nullptr)) return false;
  if (filename != nullptr && filename_compare(last.filename, filename) != 0) return false;
  return strcmp(last.function, function) == 0;
}

// %C %D %G %H
void print_location(FILE *stream, char directive, zorv *zfile, asection *section, zorv_vma offset) {
  // Printing a location must not change what a later %E prints.
  zorv_error_type saved_error = zorv_get_error();
  bool keep_memory = false;

  if (zfile == nullptr) {
    print_file_name(stream, nullptr);
    fputc(':', stream);
    print_section_offset(stream, section, offset);
  } else {
    // The line lookup below is handed zfile->outsymbols, so the symbols must be read first. The %F
    // in this nested message ends the run when reading fails.
    if (!zorv_generic_link_read_symbols(zfile))
      info_stderr("%F%P: %pB: could not read symbols: %E\n", zfile);
    const char *filename = nullptr;
    const char *function = nullptr;
    unsigned int line = 0;
    bool found = zfile->target->find_nearest_line != nullptr &&
                 zfile->target->find_nearest_line(zfile, zfile->outsymbols, section, offset,
                                                  &filename, &function, &line, nullptr);
    if (!found) {
      print_file_name(stream, zfile);
      fputc(':', stream);
      print_section_offset(stream, section, offset);
    } else {
      if ((directive == 'C' || directive == 'H') && function != nullptr) {
        // A run of messages about one function names it once.
        if (!same_function_as_last(zfile, filename, function)) {
          print_file_name(stream, zfile);
          fputs(": in function `", stream);
          print_symbol_name(stream, function);
          fputs("':\n", stream);
        }
        // Copy before freeing: the names may be the remembered copies.
        char *new_filename = copy_or_null(filename);
        char *new_function = copy_or_null(function);
        forget_last_function();
        last_function_memory.zfile = zfile;
        last_function_memory.filename = new_filename;
        last_function_memory.function = new_function;
        // Printing continues from the copies, since forget_last_function may just have freed the
        // strings these pointers referred to.
        filename = new_filename;
        function = new_function;
        keep_memory = true;
      } else {
        print_file_name(stream, zfile);
        fputc(':', stream);
      }
      if (filename != nullptr) fprintf(stream, "%s:", filename);
      if (directive == 'G' && function != nullptr) {
        print_symbol_name(stream, function);
      } else if (filename != nullptr && line != 0) {
        fprintf(stream, "%u", line);
        if (directive == 'H') {
          fputc(':', stream);
          print_section_offset(stream, section, offset);
        }
      } else {
        print_section_offset(stream, section, offset);
      }
    }
  }

  // Any location printed without the function header clears the memory, so the next %C or %H names
  // its function again even if it is the same one.
  if (!keep_memory) forget_last_function();
  zorv_set_error(saved_error);
}

// Prints a message whose argument slots have been fetched.
void print_message(FILE *stream, const char *format, const slot_value *slots, bool is_warning) {
  // -w silences a message, not what it reports: a %X in it still fails the
  // link and a %F still ends the run.
  const bool quiet = is_warning && config.no_warnings;
  bool fatal = false;
  int next = 0;
  const char *p = format;

  while (*p != '\0') {
    const char *percent = strchr(p, '%');
    size_t run = percent != nullptr ? size_t(percent - p) : strlen(p);
    if (run != 0 && !quiet) fwrite(p, 1, run, stream);
    p += run;
    if (*p == '\0') break;
    ++p; // the '%'

    int position = 0;
    // Only a single digit from 1 to 9 followed by '$' is a position: "%3$s" gives 3. In "%0$s" the
    // '0' is an unknown directive, so the whole text prints as it stands.
    if (p[0] >= '1' && p[0] <= '9' && p[1] == '$') {
      position = p[0] - '0';
      p += 2;
    }
    char c = *p;
    if (c == '\0') {
      if (!quiet) fputc('%', stream);
      break;
    }
    ++p;
    // The sequential count advances for positional directives too. In "%1$s %s" the first takes
    // slot 1 and moves next to 1, so the second takes slot 2. Silenced directives call this as
    // well, which keeps the numbering the same.
    auto arg = [&]() -> const slot_value & {
      int slot = position > 0 ? position : next + 1;
      ++next;
      return slots[slot - 1];
    };

    switch (c) {
    case '%':
      if (!quiet) fputc('%', stream);
      break;
    case 'C':
    case 'D':
    case 'G':
    case 'H': {
      const slot_value &v = arg();
      if (!quiet) print_location(stream, c, v.loc.zfile, v.loc.section, v.loc.offset);
      break;
    }
    case 'E':
      // The error is read when the directive is reached, not when the message began, which is why
      // print_location restores it.
      if (!quiet) fputs(zorv_error_message(zorv_get_error()), stream);
      break;
    case 'F':
      // Only noted here: %F usually stands at the front of a format, and exiting at once would
      // lose the text after it.
      fatal = true;
      break;
    case 'P':
      if (!quiet) put_text(stream, program_name);
      break;
    case 'V': {
      const slot_value &v = arg();
      if (quiet) break;
      char text[32];
      if (link_info.output_zorv != nullptr)
        zorv_format_vma(link_info.output_zorv, text, v.vma);
      else
        snprintf(text, sizeof text, "%016lx", static_cast<unsigned long>(v.vma));
      fputs(text, stream);
      break;
    }
    case 'W': {
      const slot_value &v = arg();
      if (quiet) break;
      char text[32];
      // The number is formatted first so that the padding covers the "0x" too: 0x1f becomes six
      // spaces and "0x1f". A longer value is printed whole.
      snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(v.vma));
      fprintf(stream, "%10s", text);
      break;
    }
    case 'v': {
      const slot_value &v = arg();
      if (!quiet) fprintf(stream, "%lx", static_cast<unsigned long>(v.vma));
      break;
    }
    case 'X':
      config.make_executable = false;
      break;
    case 'd':
    case 'u':
    case 'x': {
      const slot_value &v = arg();
      if (quiet) break;
      if (c == 'd')
        fprintf(stream, "%d", static_cast<int>(v.i32));
      else
        fprintf(stream, c == 'u' ? "%u" : "%x", static_cast<unsigned>(v.i32));
      break;
    }
    case 'l':
      if (*p == 'd' || *p == 'u' || *p == 'x') {
        char k = *p++;
        const slot_value &v = arg();
        if (quiet) break;
        if (k == 'd')
          fprintf(stream, "%ld", static_cast<long>(v.i64));
        else
          fprintf(stream, k == 'u' ? "%lu" : "%lx", static_cast<unsigned long>(v.i64));
      } else {
        // "%l" prints itself; the character after it is plain text.
        if (!quiet) fputs("%l", stream);
        // The character is consumed even when it is a percent sign, so "%l%d" prints as "%l%d" and
        // takes no argument.
        if (*p != '\0') {
          if (!quiet) fputc(*p, stream);
          ++p;
        }
      }
      break;
    case 's': {
      const slot_value &v = arg();
      if (!quiet) put_text(stream, static_cast<const char *>(v.ptr));
      break;
    }
    case 'p': {
      char k = *p;
      // A format ending in "%p" has no letter to skip; stepping over the terminator would send the
      // loop past the end of the string.
      if (k != '\0') ++p;
      const slot_value &v = arg();
      if (quiet) break;
      switch (k) {
      case 'A':
        print_section_name(stream, static_cast<const asection *>(v.ptr));
        break;
      case 'B':
        print_file_name(stream, static_cast<const zorv *>(v.ptr));
        break;
      case 'I':
        print_input_statement(stream, static_cast<const lang_input_statement_type *>(v.ptr));
        break;
      case 'R':
        print_reloc(stream, static_cast<const arelent *>(v.ptr));
        break;
      case 'S':
      case 'U':
        print_script_position(stream, static_cast<const exp_node_type *>(v.ptr), k == 'S');
        break;
      case 'T':
        print_symbol_name(stream, static_cast<const char *>(v.ptr));
        break;
      default:
        // The pointer itself; the character after "%p" is plain text.
        fprintf(stream, "%p", v.ptr);
        if (k != '\0') fputc(k, stream);
        break;
      }
      break;
    }
    default:
      // Not a directive: it prints itself.
      if (!quiet) {
        fputc('%', stream);
        fputc(c, stream);
      }
      break;
    }
  }

  // A warning silenced by no_warnings does not count towards fatal_warnings; only an explicit %X
  // still fails the link in that case.
  if (is_warning && config.fatal_warnings && !quiet) config.make_executable = false;
  // The exit comes after the whole message has been written and after the link has been marked as
  // failed.
  if (fatal) program_exit(1);
}

// The slots of a format, or an internal failure when it cannot be printed.
qkmsg::format_shape shape_of(const char *format) {
  qkmsg::format_shape shape = qkmsg::analyse_format(format);
  if (shape.error != nullptr) QK_INTERNAL_ABORT();
  return shape;
}

} // namespace

void qkmsg::format_does_not_match_arguments(const char *) {
  QK_INTERNAL_ABORT();
}

void qkmsg::stderr_begin() {
  // stdout and stderr are buffered separately; flushing stdout first keeps earlier output ahead of
  // the message when both go to the same place.
  fflush(stdout);
}
void qkmsg::stderr_end() {
  fflush(stderr);
}
FILE *qkmsg::map_stream() {
  return config.map_file;
}

void vfinfo(FILE *stream, const char *format, va_list arguments, bool is_warning) {
  qkmsg::format_shape shape = shape_of(format);
  slot_value slots[qkmsg::max_slots] = {};
  va_list ap;
  // Fetching works on a copy, so the caller's own list is not advanced.
  va_copy(ap, arguments);
  // A va_list can only be read forwards and each type must be known, so slots are loaded in slot
  // order rather than format order. For "%2$s %1$d" the int is fetched first and the pointer
  // second.
  for (int s = 0; s < shape.count; ++s) {
    slot_value &v = slots[s];
    switch (qkmsg::fetch_of(shape.slots[s])) {
    case qkmsg::fetch::int32:
      v.i32 = static_cast<uint32_t>(va_arg(ap, int));
      break;
    case qkmsg::fetch::int64:
      v.i64 = static_cast<uint64_t>(va_arg(ap, long));
      break;
    case qkmsg::fetch::pointer:
      v.ptr = va_arg(ap, void *);
      break;
    case qkmsg::fetch::address:
      v.vma = va_arg(ap, zorv_vma);
      break;
    case qkmsg::fetch::location:
      v.loc.zfile = va_arg(ap, zorv *);
      v.loc.section = va_arg(ap, asection *);
      v.loc.offset = va_arg(ap, zorv_vma);
      break;
    }
  }
  va_end(ap);
  print_message(stream, format, slots, is_warning);
}

void vfinfo_values(FILE *stream, const char *format, const qkmsg::value *values, int count,
                   bool is_warning) {
  qkmsg::format_shape shape = shape_of(format);
  // A location slot takes three values, so nine slots need at most 27 entries. The count is tested
  // before the loop below writes to these arrays.
  qkmsg::value_kind kinds[qkmsg::max_slots * 3];
  uint8_t sizes[qkmsg::max_slots * 3];
  if (count > qkmsg::max_slots * 3) QK_INTERNAL_ABORT();
  for (int i = 0; i < count; ++i) {
    kinds[i] = values[i].kind;
    sizes[i] = values[i].size;
  }
  // Success means the slots use exactly count values, which is what lets the loop below advance
  // through values without a bounds test.
  if (qkmsg::check_arguments(shape, kinds, sizes, count) != nullptr) QK_INTERNAL_ABORT();

  slot_value slots[qkmsg::max_slots] = {};
  int a = 0;
  for (int s = 0; s < shape.count; ++s) {
    slot_value &v = slots[s];
    switch (shape.slots[s]) {
    case qkmsg::expect::int32:
      // make_value widened the integer to 64 bits and the low half restores it: -1 arrives as
      // sixteen f digits, is cut to 0xffffffff and prints as -1 with %d.
      v.i32 = static_cast<uint32_t>(values[a++].bits);
      break;
    case qkmsg::expect::int64:
      v.i64 = values[a++].bits;
      break;
    case qkmsg::expect::address:
      v.vma = values[a++].bits;
      break;
    case qkmsg::expect::location:
      v.loc.zfile = static_cast<zorv *>(const_cast<void *>(values[a].ptr));
      v.loc.section = static_cast<asection *>(const_cast<void *>(values[a + 1].ptr));
      v.loc.offset = values[a + 2].bits;
      a += 3;
      break;
    // Covers the pointer kinds. An undescribed slot cannot get here, since shape_of has already
    // rejected a format that has one.
    default:
      v.ptr = values[a++].ptr;
      break;
    }
  }
  print_message(stream, format, slots, is_warning);
}

void info_stderr_vprintf(const char *format, va_list ap) {
  qkmsg::stderr_begin();
  // Passing true makes the message subject to no_warnings and fatal_warnings, even when its text
  // calls it an error.
  vfinfo(stderr, format, ap, true);
  qkmsg::stderr_end();
}

void info_stderr_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  info_stderr_vprintf(format, ap);
  va_end(ap);
}

void info_stdout_vprintf(const char *format, va_list ap) {
  vfinfo(stdout, format, ap, false);
}

void info_stdout_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  info_stdout_vprintf(format, ap);
  va_end(ap);
}

void info_to_file_printf(FILE *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vfinfo(stream, format, ap, false);
  va_end(ap);
}

void info_map_vprintf(const char *format, va_list ap) {
  if (config.map_file == nullptr) return;
  // The note is recognised only when "%!" is the entire format. Its three arguments are fetched
  // here because the formatter knows no such directive and would print "%!" as text.
  if (strcmp(format, "%!") == 0) {
    const char *soname = va_arg(ap, const char *);
    zorv *needed_by = va_arg(ap, zorv *);
    const char *name = va_arg(ap, const char *);
    info_map_as_needed_note(soname, needed_by, name);
  } else {
    vfinfo(config.map_file, format, ap, false);
  }
}

void info_map_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  info_map_vprintf(format, ap);
  va_end(ap);
}

void info_map_as_needed_note(const char *soname, zorv *needed_by, const char *name) {
  if (config.map_file == nullptr) return;
  auto *note = static_cast<as_needed_map_note *>(checked_malloc(sizeof(as_needed_map_note)));
  note->next = nullptr;
  // The pointers are stored as given, without copying, so the strings and the file must stay valid
  // until the map has been written.
  note->soname = soname;
  note->needed_by = needed_by;
  note->name = name;
  // The list may have been emptied (a new link starts with none).
  if (as_needed_map_notes == nullptr) as_needed_map_notes_tail = &as_needed_map_notes;
  *as_needed_map_notes_tail = note;
  as_needed_map_notes_tail = &note->next;
}

void map_print_spaces(int count) {
  // printf takes a negative width as left justification and would still pad, so the count is
  // tested and a negative one prints nothing.
  if (config.map_file != nullptr && count > 0) fprintf(config.map_file, "%*s", count, "");
}

void map_print_newline() {
  if (config.map_file != nullptr) fputc('\n', config.map_file);
}

void queue_unsupported_option(const char *format, ...) {
  constexpr size_t buffer_size = 256;
  va_list ap;
  va_start(ap, format);
  va_list again;
  // vsnprintf uses up ap, and a text that turns out too long has to be formatted a second time
  // from the start of the arguments.
  va_copy(again, ap);
  char *text = static_cast<char *>(checked_malloc(buffer_size));
  int length = vsnprintf(text, buffer_size, format, ap);
  va_end(ap);
  // vsnprintf returns the full length without the terminator, even when it cut the text: 255 still
  // fits, 256 does not. A negative result signals a formatting failure and also takes the other
  // branch.
  if (length >= 0 && size_t(length) < buffer_size) {
    auto *node = static_cast<unsupported_option *>(checked_malloc(sizeof(unsupported_option)));
    node->next = nullptr;
    // The node takes over the buffer; report_unsupported_options frees both.
    node->text = text;
    *unsupported_options_tail = node;
    unsupported_options_tail = &node->next;
  } else {
    // Too long to queue: printed at once, as it stands.
    free(text);
    char *whole = checked_vformat(format, again);
    // The text goes in as an argument, not as the format, so a percent sign inside an option is
    // not read as a directive.
    info_stderr("%s", static_cast<const char *>(whole));
    free(whole);
  }
  va_end(again);
}

void report_unsupported_options() {
  if (unsupported_options == nullptr) return;
  fflush(stdout);
  while (unsupported_option *node = unsupported_options) {
    const char *text = node->text;
    if (config.fatal_warnings)
      info_stderr("%P: error: unsupported option: %s\n", text);
    else
      info_stderr("%P: warning: %s ignored\n", text);
    // The head moves on before the node is freed, so the queue never starts with a freed node.
    unsupported_options = node->next;
    free(node->text);
    free(node);
  }
  // The tail still points into the last freed node; resetting it to the head lets options be
  // queued again.
  unsupported_options_tail = &unsupported_options;
  fflush(stderr);
}

void qk_internal_abort(const char *file, int line, const char *function) {
  if (function != nullptr)
    info_stderr("%P: internal error: aborting at %s:%d in %s\n", file, line, function);
  else
    info_stderr("%P: internal error: aborting at %s:%d\n", file, line);
#ifdef QK_FUZZ_BUILD
  // A fuzz run must see a crash, so that libFuzzer saves the input.
  abort();
#endif
  // The first message has no %F, so both get printed; the %F in this one makes print_message exit
  // with status 1.
  info_stderr("%F%P: please report this bug\n");
  program_exit(1);
}

void qk_internal_error(const char *file, int line) {
#ifdef QK_FUZZ_BUILD
  info_stderr("%P: internal error %s %d\n", file, line);
  abort();
#endif
  info_stderr("%F%P: internal error %s %d\n", file, line);
  program_exit(1);
}

void forget_last_function() {
  free(last_function_memory.filename);
  free(last_function_memory.function);
  // Clearing the pointers prevents a second call from freeing the same strings again, and a null
  // function makes same_function_as_last report no match.
  last_function_memory = {};
}

namespace {

struct named_escape {
  const char *name; // after "%[", with the closing bracket
  char value;
};
// Keeping the closing bracket in each name means only the full word matches: "%[commas]" is not
// taken for "%[comma]".
constexpr named_escape named_escapes[] = {
    {"comma]", ','}, {"lbrace]", '{'}, {"quot]", '"'}, {"rbrace]", '}'}, {"space]", ' '},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// Each step writes one byte and consumes at least one, so the output never gets ahead of the
// input. Decoding is a single pass: in "%%41" the first percent sign is copied and "%41" becomes
// 'A', giving "%A".
void decode_percent_escapes(const char *text, char *out) {
  const char *p = text;
  char *o = out;
  while (*p != '\0') {
    if (*p != '%') {
      *o++ = *p++;
      continue;
    }
    int high = hex_digit(p[1]);
    // The second digit is read only if the first was valid, so a percent sign at the end of the
    // text never causes a read past the terminator. For "%2c" the digits 2 and 12 combine to 0x2c,
    // a comma.
    int low = high >= 0 ? hex_digit(p[2]) : -1;
    if (low >= 0) {
      *o++ = static_cast<char>(high << 4 | low);
      p += 3;
      continue;
    }
    if (p[1] == '[') {
      bool matched = false;
      for (const named_escape &e : named_escapes) {
        size_t n = strlen(e.name);
        if (strncmp(p + 2, e.name, n) == 0) {
          *o++ = e.value;
          // Skips "%[" and the matched name: for "%[comma]" that is 2 + 6 = 8 characters.
          p += 2 + n;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    *o++ = *p++; // any other percent sign stays
  }
  *o = '\0';
}
