// Program start-up and main: the order of the whole run, from preparing the
// library to the final close of the output. See qkmain.h.
#include "linker/qkmain.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "demangle/demangle.h"
#include "linker/plugin.h"
#include "linker/qk.h"
#include "linker/qkcallbacks.h"
#include "linker/qkcref.h"
#include "linker/qkdriver.h"
#include "linker/qkemul.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmap.h"
#include "linker/qkmisc.h"
#include "linker/qkobjonly.h"
#include "linker/qkopts.h"
#include "linker/qkoutput.h"
#include "linker/qkwrite.h"
#include "utility/argv.h"
#include "utility/checked_alloc.h"
#include "utility/thread-pool.h"
#include "utility/strutil.h"

const char *output_filename = "a.out";
bool lang_has_input_file;
bool force_make_executable;
const char *qk_sysroot;
const char *qk_canon_sysroot;
int qk_canon_sysroot_len = -1;
int32_t overflow_report_limit = 10;
dependency_file_entry *dependency_list;

namespace {

// Holds the address of the link to fill next: the list head while the list is empty, then the last
// entry's next field. Appending therefore needs no walk and keeps the opening order.
dependency_file_entry **dependency_list_tail = &dependency_list;

// The library's handlers before ours were installed; ours pass every
// message on to them.
zorv_error_handler_type previous_error_handler;
zorv_assert_handler_type previous_assert_handler;

// CPU time at start, for --stats.
int64_t start_time;

// The size of the section record this program was built against; the
// library reports its own, and the two must agree.
constexpr unsigned int expected_section_record_size = 272;

constexpr const char configured_sysroot[] = "/";
constexpr const char default_target_triplet[] = "riscv64-none-elf";
constexpr const char default_emulation[] = "elf64lriscv";

// Arguments that begin with "-m" but do not name an emulation.
constexpr const char *not_emulations[] = {
    "-mips1",    "-mips2",    "-mips3",    "-mips4",    "-mips5",  "-mips32",
    "-mips32r2", "-mips32r3", "-mips32r5", "-mips32r6", "-mips64", "-mips64r2",
    "-mips64r3", "-mips64r5", "-mips64r6", "-m486",
};

// Takes an int so that a result of getc can be passed directly; EOF counts as not blank. The fixed
// list does not depend on the locale that qk_main sets, as isspace would.
bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A string hash table of plain entries, made on first use.
zorv_hash_table *new_name_table(unsigned int buckets) {
  auto *table = static_cast<zorv_hash_table *>(checked_malloc(sizeof(zorv_hash_table)));
  // Zero buckets leaves the table's size to the library.
  bool ok = buckets != 0 ? zorv_hash_table_init_with_size(table, zorv_hash_newfunc,
                                                          sizeof(zorv_hash_entry), buckets)
                         : zorv_hash_table_init(table, zorv_hash_newfunc, sizeof(zorv_hash_entry));
  // %F ends the run, so a caller never receives a table that failed to initialise.
  if (!ok) info_stderr("%F%P: zorv_hash_table_init failed: %E\n");
  return table;
}

// Takes the address of the table pointer, because the first name creates the table. While an
// option is not used its table stays null, which the readers of these fields must expect.
void add_name(zorv_hash_table **table, const char *name) {
  if (*table == nullptr) *table = new_name_table(61);
  if (zorv_hash_lookup(*table, name, true, true) == nullptr)
    info_stderr("%F%P: zorv_hash_lookup failed: %E\n");
}

// The compression mode's output flags, indexed by mode - 2: legacy zlib (2),
// zlib with the gABI header (4) and zstd (8); other values give none.
constexpr flagword compress_flags_by_mode[7] = {
    FILE_COMPRESS,
    0,
    FILE_COMPRESS | FILE_COMPRESS_GABI,
    0,
    0,
    0,
    FILE_COMPRESS | FILE_COMPRESS_GABI | FILE_COMPRESS_ZSTD,
};

// Modes 2 to 8 map to indexes 0 to 6, and the check keeps everything else out of the table. Mode 4
// reads index 2, zlib with the gABI header; mode 3 reads index 1 and gives no flags.
flagword compress_flags(int32_t mode) {
  if (mode < 2 || mode > 8) return 0;
  return compress_flags_by_mode[mode - 2];
}

// The length must be that of the whole name, because the comparison runs to its NUL. For "a.EXE"
// and ".exe" it starts at 5 - 4 = 1 and matches. A name shorter than the suffix is refused first,
// as the start would lie before the name.
bool ends_with_ignoring_case(const char *name, size_t length, const char *suffix) {
  size_t n = strlen(suffix);
  return length >= n && strcasecmp(name + length - n, suffix) == 0;
}

// Step 19 of start-up: the -dT script, else the emulation's script.
const char *read_default_script() {
  // A script file that is already open takes precedence over the -dT script, which in turn takes
  // precedence over the emulation's.
  if (current_script_file == nullptr && command_line.default_script != nullptr) {
    qkfile_open_script_file(command_line.default_script);
    parser_input = input_script;
    yyparse();
  }
  const char *built_in = nullptr;
  // Tested again because opening the -dT script sets current_script_file, and then the emulation's
  // script must not be read as well.
  if (current_script_file == nullptr) {
    int is_file = 0;
    const char *script = qkemul_get_script(&is_file);
    if (is_file) {
      qkfile_open_emulation_script(script);
    } else {
      // Remembered only when the script is text in memory. The null returned otherwise tells
      // qk_main that --verbose has a file to dump.
      built_in = script;
      qklex_redirect_to_string(script, "built in linker script", 1);
    }
    parser_input = input_script;
    yyparse();
  }
  return built_in;
}

void print_script_separator() {
  info_stdout("\n==================================================\n");
}

// Step 21: the section-ordering file.
void read_section_ordering_file() {
  // Opening the ordering file makes it the current script file, so the linker script's handle is
  // kept here and put back below.
  FILE *saved = current_script_file;
  qkfile_open_command_file(command_line.section_ordering_file);
  // The dump reads current_script_file, so it has to come before the old value is restored. It
  // leaves the file rewound, and the parse then starts at the first character.
  if (command_line.verbose) dump_script_file();
  current_script_file = saved;
  command_line.section_ordering_parsing = true;
  parser_input = input_section_ordering_script;
  yyparse();
  command_line.section_ordering_parsing = false;
}

void open_map_file() {
  if (strcmp(config.map_filename, "-") == 0) {
    config.map_file = stdout;
  } else {
    config.map_file = fopen(config.map_filename, "w");
    if (config.map_file == nullptr) {
      // Marks the failure as the system's, so that %E gives the reason for the failed open and not
      // an earlier library error.
      zorv_set_error(zorv_error_system_call);
      info_stderr("%F%P: cannot open map file %s: %E\n", config.map_filename);
    }
  }
  link_info.map_file_wanted = 1;
}

} // namespace

// ---------------------------------------------------------------------------
// Start-up steps that can be checked one by one.

void check_zorv_abi(unsigned int section_record_size) {
  if (section_record_size != expected_section_record_size)
    info_stderr("%F%P: fatal error: libzorv ABI mismatch\n");
}

void set_sysroot_from_arguments(int argc, char **argv) {
  const char *sysroot = nullptr;
  // The last matching argument wins. The result points into argv, just past the ten characters of
  // the option, so argv has to stay in place for as long as qk_sysroot is used.
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--sysroot=", 10) == 0) sysroot = argv[i] + 10;
  if (sysroot == nullptr) sysroot = configured_sysroot;
  if (strcmp(sysroot, "/") == 0) sysroot = "";
  qk_sysroot = sysroot;
  // An earlier call may have left a path here. All three values are reset before the early returns
  // below, so a call that finds no canonical path leaves null and -1, not the old path.
  free(const_cast<char *>(qk_canon_sysroot));
  qk_canon_sysroot = nullptr;
  qk_canon_sysroot_len = -1;
  if (*sysroot == '\0') return;
  char *canon = canonical_path(sysroot);
  if (canon == nullptr) return;
  size_t length = strlen(canon);
  // Cuts a trailing '/' so that the length covers the bare directory. If the canonical path is "/"
  // itself, the result is an empty string of length 0, which is still distinct from null and -1.
  if (length > 0 && canon[length - 1] == '/') canon[--length] = '\0';
  qk_canon_sysroot = canon;
  qk_canon_sysroot_len = static_cast<int>(length);
}

// To be called once: a second call would record our own wrappers as the previous handlers, and
// they would then call themselves without end.
void install_library_handlers() {
  previous_error_handler = zorv_set_error_handler(library_error_handler);
  previous_assert_handler = zorv_set_assert_handler(library_assert_handler);
}

// The default gives way to the environment variable, and that to the last suitable -m argument.
// The result is not a copy: it points to a constant, the environment or argv.
const char *emulation_from_arguments(int argc, char **argv) {
  const char *emulation = getenv("QKEMULATION");
  if (emulation == nullptr) emulation = default_emulation;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-m", 2) != 0) continue;
    if (argv[i][2] == '\0') {
      if (i + 1 >= argc) info_stderr("%F%P: missing argument to -m\n");
      // Steps over the operand too, so that a name beginning with "-m" is not examined as an
      // option of its own.
      emulation = argv[++i];
      continue;
    }
    bool skipped = false;
    for (const char *other : not_emulations)
      if (strcmp(argv[i], other) == 0) skipped = true;
    // The name may be joined to the option: "-melf64lriscv" gives "elf64lriscv". The listed
    // exceptions are compared whole, so a longer argument that merely begins like one still names
    // an emulation.
    if (!skipped) emulation = argv[i] + 2;
  }
  return emulation;
}

// Needs output_filename for the rule's target, so it must run before qk_main clears that name. The
// first loop writes one make rule with a continued line for each file.
void write_dependency_file() {
  FILE *out = fopen(config.dependency_file, "w");
  if (out == nullptr) {
    zorv_set_error(zorv_error_system_call);
    info_stderr("%F%P: cannot open dependency file %s: %E\n", config.dependency_file);
  }
  fprintf(out, "%s:", output_filename);
  for (dependency_file_entry *d = dependency_list; d != nullptr; d = d->next)
    fprintf(out, " \\\n  %s", d->name);
  fputc('\n', out);
  // Gives each file an empty rule of its own, so that make does not stop with an error when a
  // listed file has since been deleted or renamed.
  for (dependency_file_entry *d = dependency_list; d != nullptr; d = d->next)
    fprintf(out, "\n%s:\n", d->name);
  fclose(out);
}

flagword output_compress_flags(int32_t mode, flagword allowed) {
  return compress_flags(mode) & allowed;
}

namespace {

// The thread the link runs on.
pthread_t link_thread;

// Where every failed allocation ends, a checked one or a container's: the
// link fails as it does when the library runs out of memory, with the
// message and the status of a failed link and without its output. On the
// link's own thread the first failure takes the fatal path, which runs the
// exit list as usual; another thread (one of the pool's, whose link thread
// may be using whatever the exit list closes), the link thread while it
// takes its share of the pool's work (the workers may be using it) and any
// second failure (one met while the exit list runs) end the process at
// once, the unfinished output removed.
void out_of_memory(const char *message) {
  static std::atomic<bool> reporting{false};
  // The exchange comes first in the condition, so a failure on any thread uses up the one chance
  // of a full report. If a worker fails first, a later failure on the link thread also takes the
  // short way out below.
  if (!reporting.exchange(true) && pthread_equal(pthread_self(), link_thread) &&
      !util_thread_in_parallel_work())
    info_stderr("%F%s", message);
  // Writes straight to the descriptor, because stdio may need memory or a lock that another thread
  // holds.
  if (write(STDERR_FILENO, message, strlen(message)) < 0) {
    // Nothing more to be said.
  }
  output_discard_now();
  // Skips the exit handlers and static destructors, which could touch data that other threads are
  // still using.
  _exit(1);
}

// The new handler: rather than an exception that nobody expects.
void memory_exhausted() {
  const char *name = program_name != nullptr ? program_name : "qk";
  // The buffer is on the stack, as nothing more can be allocated. The name is cut at 4096
  // characters, and the remaining 32 bytes hold the 19 characters of the fixed text and the NUL.
  char message[4096 + 32];
  snprintf(message, sizeof message, "%.4096s: memory exhausted\n", name);
  // Must not return: operator new would try the same allocation again and call this handler in a
  // loop.
  out_of_memory(message);
}

} // namespace

void install_memory_exhausted_handlers() {
  // Recorded before the hooks are set, since out_of_memory compares the failing thread with it.
  // The call therefore has to be made on the thread that will run the link.
  link_thread = pthread_self();
  alloc_failure_hook = out_of_memory;
  std::set_new_handler(memory_exhausted);
}

// --force-exe-suffix: the output also under its name followed by ".exe".
void force_exe_suffix_copy(const char *source_name) {
  size_t length = strlen(source_name);
  if (length >= 4 && (ends_with_ignoring_case(source_name, length, ".exe") ||
                      ends_with_ignoring_case(source_name, length, ".dll")))
    return;
  char *destination_name = concat_strings(source_name, ".exe", nullptr);
  FILE *source = fopen(source_name, "rb");
  if (source == nullptr) info_stderr("%F%P: unable to open for source of copy `%s'\n", source_name);
  FILE *destination = fopen(destination_name, "wb");
  if (destination == nullptr)
    info_stderr("%F%P: unable to open for destination of copy `%s'\n", destination_name);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, source)) > 0) {
    // A short write is reported without %F, so the run goes on; the loop stops and the files are
    // still closed below.
    if (fwrite(buffer, 1, n, destination) != n) {
      info_stderr("%P: error writing file `%s'\n", static_cast<const char *>(destination_name));
      break;
    }
  }
  fclose(source);
  // Buffered data may reach the disk only at the close, so a full disk can first show up here.
  if (fclose(destination) != 0)
    info_stderr("%P: error closing file `%s'\n", static_cast<const char *>(destination_name));
  free(destination_name);
}

// ---------------------------------------------------------------------------

int qk_main(int argc, char **argv) {
  start_time = process_cpu_time();
  setlocale(LC_CTYPE, "");
  setlocale(LC_MESSAGES, "");

  // Set before the memory handlers are installed, because their message begins with this name.
  program_name = argv[0];
  alloc_set_program_name(program_name);
  install_memory_exhausted_handlers();
  // Expanded before anything else looks at argv: the sysroot, the emulation and the target are all
  // picked from it ahead of parse_args and must see the expanded arguments too.
  expand_at_files(&argc, &argv);

  check_zorv_abi(zorv_init());
  zorv_set_error_program_name(program_name);
  install_library_handlers();
  zorv_set_demangler(demangle_symbol); // symbol names in messages and listings

  exit_list_register(exit_cleanup);
  // Functions registered later run earlier, so the temporary object-only files are removed before
  // exit_cleanup closes the files.
  exit_list_register(cmdline_remove_object_only_files);

  set_sysroot_from_arguments(argc, argv);

  if (!zorv_set_default_target(default_target_triplet)) {
    info_stderr("%X%P: can't set ZORV default target to `%s': %E\n", default_target_triplet);
    // %X marks the link as failed but does not end the run, unlike %F, so the exit is made
    // explicitly.
    program_exit(1);
  }

  qk_settings_init(&link_callbacks);
  qkfile_add_arch("");

  const char *emulation = emulation_from_arguments(argc, argv);
  qkemul_choose_mode(emulation);
  command_line.default_target = qkemul_choose_target(argc, argv);

  lang_init(false);
  qkexp_init(false);
  qkemul_before_parse();

  lang_has_input_file = false;
  parse_args(static_cast<unsigned>(argc), argv);

  if (config.hash_table_size != 0) zorv_hash_set_default_size(config.hash_table_size);

  plugin_load_plugins();
  qkemul_set_symbols();

  const char *built_in_script = read_default_script();

  if (command_line.verbose) {
    if (built_in_script != nullptr) {
      info_stdout("using internal linker script:");
      print_script_separator();
      info_stdout("%s", built_in_script);
    } else {
      info_stdout("using external linker script: %s", qkfile_last_script_name());
      print_script_separator();
      dump_script_file();
    }
    print_script_separator();
  }

  if (command_line.section_ordering_file != nullptr) read_section_ordering_file();

  // A final link resolves section groups; a relocatable one keeps them unless forced allocation
  // was asked for.
  link_info.resolve_section_groups =
      command_line.force_group_allocation || !zorv_link_relocatable(&link_info);

  if (command_line.print_output_format) info_stdout("%s\n", lang_get_output_target());

  lang_add_output_statement();

  // With the version option as the sole argument there is nothing to link, and the run ends well
  // before the check for input files.
  if (argc == 2 && command_line.version_printed) program_exit(0);

  if (link_info.inhibit_common_definition && link_info.output_type != zorv_link_output_shared)
    info_stderr("%F%P: --no-define-common may not be used without -shared\n");

  if (!lang_has_input_file) {
    if (command_line.version_printed || command_line.print_output_format) program_exit(0);
    // Reported here as well as further down, because the %F message that follows ends the run
    // before the later call is reached.
    report_unsupported_options();
    info_stderr("%F%P: no input files\n");
  }

  if (command_line.verbose) info_stdout("%P: mode %s\n", emulation);

  qkemul_after_parse();
  report_unsupported_options();

  // Opened before the link, so that a path that cannot be written stops the run early; the map
  // itself is written after the output.
  if (config.map_filename != nullptr) open_map_file();

  // The link and the reports.
  lang_process();

  // The flags belong between lang_process and write_output_file, so that they are in place when
  // the output is written. The target's own object_flags limit which compression flags can be set.
  if (zorv *output = link_info.output_zorv) {
    if (!zorv_link_relocatable(&link_info)) output->flags |= FILE_EXEC;
    output->flags |= output_compress_flags(config.compress_debug, output->target->object_flags);
  }

  write_output_file();

  if (config.map_file != nullptr) lang_map();
  // The cross references join the map when there is one and go to standard output otherwise.
  if (command_line.cref) output_cref(config.map_file != nullptr ? config.map_file : stdout);
  if (nocrossref_list != nullptr) check_nocrossrefs();
  if (command_line.print_memory_usage) lang_print_memory_usage();

  qkexp_finish(false);
  lang_finish();

  if (config.dependency_file != nullptr) write_dependency_file();

  int status;
  // Errors clear config.make_executable during the run; force_make_executable keeps the output all
  // the same, and the status is then 0.
  if (config.make_executable || force_make_executable) {
    zorv *output = link_info.output_zorv;
    // Cleared before the close, so that if a message below ends the run, exit_cleanup does not
    // close the same output again. output_filename is still set at that point, so the cleanup can
    // remove the file.
    link_info.output_zorv = nullptr;
    if (output != nullptr && !zorv_close(output))
      info_stderr("%F%P: %s: final close failed: %E\n", output_filename);
    // Follows the close, since only a finished file may take the final name. The .exe copy comes
    // later still, because it opens the output by that name.
    if (output != nullptr && !output_commit(output_filename))
      info_stderr("%F%P: cannot rename the finished output to %s: %s\n", output_filename,
                  strerror(errno));

    if (!zorv_link_relocatable(&link_info) && command_line.force_exe_suffix && output != nullptr)
      force_exe_suffix_copy(output_filename);

    if (config.emit_object_only) cmdline_emit_object_only_section();

    if (config.stats) {
      // Pushes out the reports on standard output first, so that the time line follows them when
      // both streams go to the same place.
      fflush(stdout);
      int64_t used = process_cpu_time() - start_time;
      // The time is in microseconds: 1234567 prints as 1.234567, and the zero padding turns
      // 1000005 into 1.000005.
      fprintf(stderr, "%s: total time in link: %ld.%06ld\n", program_name,
              static_cast<long>(used / 1000000), static_cast<long>(used % 1000000));
    }
    // Tells exit_cleanup that the output is finished and must not be deleted.
    output_filename = nullptr;
    status = 0;
  } else {
    if (command_line.verbose)
      info_stdout("%P: link errors found, deleting executable `%s'\n", output_filename);
    // Nothing is closed here: output_zorv and output_filename stay set, and exit_cleanup closes
    // and removes the output on the way out.
    status = 1;
  }
  program_exit(status);
}

// ---------------------------------------------------------------------------
// The library's handlers.

void library_error_handler(const char *format, va_list arguments) {
  // The library's warnings come this way too: only --fatal-warnings makes
  // them fail the link. Its errors are reported through the callbacks.
  if (config.fatal_warnings) config.make_executable = false;
  if (previous_error_handler != nullptr) previous_error_handler(format, arguments);
}

void library_assert_handler(const char *format, const char *version, const char *file, int line) {
  // Unlike a library message, a failed assertion counts against the link even without
  // --fatal-warnings. The run itself goes on, and qk_main looks at the flag at the end.
  config.make_executable = false;
  if (previous_assert_handler != nullptr) previous_assert_handler(format, version, file, line);
}

void exit_cleanup() {
  // The plugins' cleanups come first: the plugins hold handles into the
  // memory of the inputs closed below.
  plugin_call_cleanup();
  if (link_info.output_zorv != nullptr) {
    zorv *output = link_info.output_zorv;
    link_info.output_zorv = nullptr;
    zorv_close_all_done(output);
  }
  zorv *input = link_info.input_zorvs;
  // The list is detached, and its tail pointed back at the head, before anything is closed, so
  // link_info never leads to a closed input.
  link_info.input_zorvs = nullptr;
  link_info.input_zorvs_tail = &link_info.input_zorvs;
  while (input != nullptr) {
    // Read before the close, after which the input must not be touched.
    zorv *next = input->link.next;
    zorv_close_all_done(input);
    input = next;
  }
  // Both conditions matter: after a successful link the name is null, and before the output was
  // opened a file of that name may be an older one that this run must leave alone.
  if (output_filename != nullptr && output_file_opened) {
    output_discard();
    unlink_if_plain_file(output_filename);
  }
  output_finish_replacing();
}

void dump_script_file() {
  FILE *script = current_script_file;
  if (script == nullptr) return;
  // The scanner may already have read the file to its end, so the dump moves back to the start.
  rewind(script);
  // One byte more than is read at a time, for the NUL that ends each block.
  char block[8192 + 1];
  size_t n;
  while ((n = fread(block, 1, 8192, script)) > 0) {
    block[n] = '\0';
    // Passed as an argument and not as the format, since a '%' in the script would otherwise be
    // taken as a directive.
    info_stdout("%s", static_cast<const char *>(block));
  }
  rewind(script);
}

void track_dependency_file(const char *name) {
  auto *entry = static_cast<dependency_file_entry *>(checked_malloc(sizeof(dependency_file_entry)));
  entry->next = nullptr;
  entry->name = checked_strdup(name);
  // If the list has been emptied through its head, the tail still points into an old entry; this
  // starts it afresh.
  if (dependency_list == nullptr) dependency_list_tail = &dependency_list;
  *dependency_list_tail = entry;
  dependency_list_tail = &entry->next;
}

void add_trace_symbol(const char *name) {
  add_name(&link_info.notice_hash, name);
}

void add_ignored_undefined_symbol(zorv_link_info *info, const char *name) {
  add_name(&info->ignore_hash, name);
}

void add_wrap_symbol(const char *name) {
  add_name(&link_info.wrap_hash, name);
}

void read_retain_symbols_file(const char *path) {
  // A strip mode of 2 means an earlier call has finished. %X fails the link but reading goes on,
  // and the new file's names replace the old ones.
  if (link_info.strip == 2) info_stderr("%X%P: error: duplicate retain-symbols-file\n");

  FILE *file = fopen(path, "r");
  if (file == nullptr) {
    zorv_set_error(zorv_error_system_call);
    info_stderr("%X%P: %s: %E\n", path);
    return;
  }

  if (link_info.keep_hash != nullptr) {
    // Two steps: the library releases what the table holds, and free releases the record that
    // new_name_table allocated.
    zorv_hash_table_free(link_info.keep_hash);
    free(link_info.keep_hash);
  }
  link_info.keep_hash = new_name_table(0);

  size_t capacity = 100;
  char *word = static_cast<char *>(checked_malloc(capacity));
  int c = getc(file);
  while (c != EOF) {
    while (c != EOF && is_blank(c))
      c = getc(file);
    if (c == EOF) break;
    size_t length = 0;
    while (c != EOF && !is_blank(c)) {
      // Keeps one byte for the NUL. With a capacity of 100, the hundredth character finds length
      // 99, and 99 + 1 >= 100 doubles the buffer to 200 before it is stored.
      if (length + 1 >= capacity) {
        capacity *= 2;
        word = static_cast<char *>(checked_realloc(word, capacity));
      }
      word[length++] = static_cast<char>(c);
      c = getc(file);
    }
    word[length] = '\0';
    // The word buffer is used again for the next name and freed after the loop, so the table's
    // entries must not go on pointing into it.
    if (zorv_hash_lookup(link_info.keep_hash, word, true, true) == nullptr)
      info_stderr("%F%P: zorv_hash_lookup for insertion failed: %E\n");
  }
  free(word);

  if (link_info.strip == 1 || link_info.strip == 3)
    info_stderr("%P: `-retain-symbols-file' overrides `-s' and `-S'\n");
  // Set only after the file has been read: one that cannot be opened returns earlier and leaves
  // the strip mode and the previous table as they were.
  link_info.strip = 2;
  fclose(file);
}
