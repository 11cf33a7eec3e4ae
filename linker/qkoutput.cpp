// Opening the output file and checking the inputs against it.
//
// The output's target is the one named by OUTPUT_FORMAT or --oformat, else
// the one TARGET or -b chose, else that of the first loaded object, else the
// emulation's default. -EB and -EL may then ask for the other byte order: the
// target's twin of that order when it has one, else the most similar target
// name of that order and the same flavour. Once every input is loaded, each
// is checked for an architecture the output can take and its private data
// (for RISC-V: attributes and ELF header flags) is merged into the output's.
#include "linker/qkoutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkdriver.h"
#include "linker/qkemul.h"
#include "linker/qkfile.h"
#include "linker/qkmisc.h"
#include "linker/qkopts.h"
#include "objfile/core/opncls.h"
#include "objfile/core/targets.h"
#include "utility/chartab.h"
#include "utility/checked_alloc.h"
#include "utility/strutil.h"
#include "utility/thread-pool.h"

bool output_file_opened;
const zorv_target *closest_target_result;

namespace {

// The temporary file the output is being written to; null when none. The
// signal handler reads it, so it is published whole through an atomic.
std::atomic<char *> output_temp_name{nullptr};

// The signals that would end the link with the temporary left on disk.
constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};

// Who explains a SIGABRT (a plugin's abort, say); null when nobody.
std::atomic<output_abort_reporter> abort_reporter{nullptr};

// The thread that lets go of the old output's contents; null when none.
std::thread *old_output_closer;

// SIGINT, SIGTERM, SIGHUP, SIGABRT: the temporary goes, then the signal does
// what it would have done without us, unless the abort's reporter ends the
// process itself. Only async-signal-safe calls here.
extern "C" void remove_temp_and_reraise(int signal_number) {
  output_discard_now();
  if (signal_number == SIGABRT) {
    output_abort_reporter reporter = abort_reporter.load();
    if (reporter != nullptr) reporter();
  }
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

void install_signal_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : interrupting_signals) {
    struct sigaction previous = {};
    if (sigaction(signal_number, nullptr, &previous) != 0) continue;
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = remove_temp_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

// Where the output named `name` is to be written: a new, empty temporary file
// in the output's directory (made with the mode the umask gives a new file),
// or `name` itself for an output that is not a plain file or when no
// temporary can be made there (opening `name` then reports the problem).
std::string output_write_name(const char *name) {
  struct stat st;
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) return name;
  std::string path = name;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static unsigned counter;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long tag = (static_cast<unsigned long>(getpid()) << 16) ^
                        static_cast<unsigned long>(time(nullptr)) ^ (++counter * 7919UL);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".qk-%06lx", tag & 0xffffff);
    std::string temp = dir + "." + base + suffix;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return temp;
    }
    if (errno != EEXIST) break;
  }
  return name;
}

// A link that starts does away with the old output whatever its outcome: a
// finished output replaces it, a failed link removes it, and so does one
// that is interrupted, whose old output's name goes as the link starts.
// Freeing a large file's pages and blocks, which happens when its last name
// and descriptor go, takes about as long as writing a good part of it: with
// threads to spare a descriptor holds the contents while the name goes, and
// another thread closes it during the link. (A program still running from
// the old file keeps it, as it always did; a file with other names stays
// under those.)
constexpr off_t old_output_minimum = off_t(4) << 20;

void let_go_of_old_output(const char *name) {
  struct stat st;
  if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  if (util_thread_count() < 2 || st.st_size < old_output_minimum) {
    unlink(name);
    return;
  }
  int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat opened;
  // Only the file looked at, and only when its name can go.
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      unlink(name) != 0) {
    close(fd);
    return;
  }
  // The interrupting signals stay with the link's own thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  old_output_closer = new std::thread([fd] { close(fd); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Lower-cases `text` in place and cuts the first occurrence of `word` out.
void cut_word(char *text, const char *word) {
  char *at = strstr(text, word);
  if (at == nullptr) return;
  size_t length = strlen(word);
  memmove(at, at + length, strlen(at + length) + 1);
}

char *lowered_copy(const char *name) {
  char *copy = checked_strdup(name);
  for (char *p = copy; *p != '\0'; ++p)
    *p = static_cast<char>(char_tolower(*p));
  return copy;
}

bool is_generic_elf_target(const char *name) {
  return strcmp(name, "elf32-big") == 0 || strcmp(name, "elf64-big") == 0 ||
         strcmp(name, "elf32-little") == 0 || strcmp(name, "elf64-little") == 0;
}

// Refuses to write over one of the link's own inputs.
void check_output_is_not_input(const char *output_name) {
  char *output_path = canonical_path(output_name);
  for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
       f = f->next_real_file) {
    if (!f->flags.real || f->local_sym_name == nullptr) continue;
    char *input_path = canonical_path(f->local_sym_name);
    bool same =
        output_path != nullptr && input_path != nullptr && strcmp(output_path, input_path) == 0;
    free(input_path);
    if (same) {
      free(output_path);
      info_stderr("%F%P: input file '%s' is the same as output file\n", f->filename);
    }
  }
  free(output_path);
}

} // namespace

void lang_apply_endian_request() {
  if (command_line.endian == ENDIAN_UNSET) return;
  const zorv_target *target =
      zorv_iterate_over_targets(target_name_matches, const_cast<char *>(output_target_name));
  if (target == nullptr) return;
  zorv_endian wanted = command_line.endian == ENDIAN_BIG ? ZORV_ENDIAN_BIG : ZORV_ENDIAN_LITTLE;
  if (target->byteorder == wanted) return;

  const zorv_target *twin = target->opposite_endian_target;
  if (twin != nullptr && twin->byteorder == wanted) {
    output_target_name = twin->name;
    return;
  }
  closest_target_result = nullptr;
  zorv_iterate_over_targets(closest_target_match, const_cast<zorv_target *>(target));
  if (closest_target_result != nullptr)
    output_target_name = closest_target_result->name;
  else
    info_stderr("%P: warning: could not find any targets that match endianness requirement\n");
}

namespace {

void set_output_file_flags(zorv *output) {
  auto set = [output](flagword flag, bool on) {
    if (on)
      output->flags |= flag;
    else
      output->flags &= ~flag;
  };
  set(FILE_D_PAGED, config.magic_demand_paged && !zorv_link_relocatable(&link_info));
  set(FILE_WP_TEXT, config.text_read_only);
  set(FILE_TRADITIONAL_FORMAT, link_info.traditional_format);
  set(FILE_NO_SECTION_HEADER, config.no_section_header);
}

void open_output_file(const char *name) {
  if (output_file_opened || link_info.output_zorv != nullptr) qk_internal_error("qklang", 3521);
  check_output_is_not_input(name);
  let_go_of_old_output(name);

  if (output_target_name == nullptr) output_target_name = lang_get_output_target();
  lang_apply_endian_request();

  // The temporary is made and published with the interrupting signals held
  // back, so that no signal finds it on disk before the handler knows it.
  install_signal_handlers();
  sigset_t interrupting, previous;
  sigemptyset(&interrupting);
  for (int signal_number : interrupting_signals)
    sigaddset(&interrupting, signal_number);
  sigprocmask(SIG_BLOCK, &interrupting, &previous);
  std::string write_name = output_write_name(name);
  if (write_name != name) output_temp_name.store(checked_strdup(write_name.c_str()));
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  zorv *output = zorv_openw(write_name.c_str(), output_target_name);
  if (output == nullptr) {
    output_discard();
    if (zorv_get_error() == zorv_error_invalid_target)
      info_stderr("%F%P: target %s not found\n", output_target_name);
    info_stderr("%F%P: cannot open output file %s: %E\n", name);
  }
  // Messages name the output by the name it will have. A descriptor renamed
  // while open is never closed and reopened by name, which keeps writes on
  // the temporary.
  if (write_name != name && zorv_set_filename(output, name) == nullptr)
    info_stderr("%F%P: cannot open output file %s: %E\n", name);
  // From here on a failed link removes the file.
  output_file_opened = true;
  link_info.output_zorv = output;

  if (!zorv_set_format(output, zorv_object))
    info_stderr("%F%P: %s: can not make object file: %E\n", name);
  if (!output->target->set_arch_mach(output, output_architecture, output_machine))
    info_stderr("%F%P: %s: can not set architecture: %E\n", name);
  link_info.hash = output->target->link_hash_table_create(output);
  if (link_info.hash == nullptr) info_stderr("%F%P: can not create hash table: %E\n");
  zorv_set_gp_size(output, static_cast<unsigned int>(gp_size));
  qkemul_set_output_arch();
  set_output_file_flags(output);
}

} // namespace

bool output_commit(const char *name) {
  char *temp = output_temp_name.load();
  if (temp == nullptr) return true;
  // A file already under the name is swapped with the temporary and then
  // removed: the name changes files at once, as with a rename over it, but
  // some file systems make such a rename first write the whole new file out
  // to the disk, which the link would wait for. A directory, no file, or a
  // file system that cannot swap takes the rename.
  struct stat st;
  bool swapped = lstat(name, &st) == 0 && !S_ISDIR(st.st_mode) &&
                 renameat2(AT_FDCWD, temp, AT_FDCWD, name, RENAME_EXCHANGE) == 0;
  bool moved = swapped || rename(temp, name) == 0;
  int saved_errno = errno;
  if (!moved || swapped) unlink(temp);
  output_temp_name.store(nullptr);
  free(temp);
  errno = saved_errno;
  return moved;
}

void output_finish_replacing() {
  if (old_output_closer == nullptr) return;
  old_output_closer->join();
  delete old_output_closer;
  old_output_closer = nullptr;
}

void output_set_abort_reporter(output_abort_reporter reporter) {
  abort_reporter.store(reporter);
  install_signal_handlers();
}

void output_discard_now() {
  char *temp = output_temp_name.load();
  if (temp != nullptr) unlink(temp);
}

void output_discard() {
  char *temp = output_temp_name.exchange(nullptr);
  if (temp == nullptr) return;
  // Callers may be about to report errno's reason for the failure.
  int saved_errno = errno;
  unlink(temp);
  free(temp);
  errno = saved_errno;
}

const char *lang_get_output_target() {
  if (output_target_name != nullptr) return output_target_name;
  const char *default_target = command_line.default_target;
  if (current_input_target != nullptr &&
      (default_target == nullptr || strcmp(current_input_target, default_target) != 0))
    return current_input_target;

  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    if (!f->flags.real) continue;
    if (f->the_zorv == nullptr) qkfile_open_file(f);
    if (f->the_zorv != nullptr && f->the_zorv->format == zorv_object)
      return f->the_zorv->target->name;
  }
  return default_target;
}

void open_output(lang_statement_union_type *statement) {
  switch (statement->header.kind) {
  case lang_target_statement_enum:
    current_input_target = statement->target_statement.target;
    break;
  case lang_output_statement_enum:
    open_output_file(statement->output_statement.name);
    break;
  default:
    break;
  }
}

int target_name_matches(const zorv_target *target, void *data) {
  const char *name = static_cast<const char *>(data);
  return name != nullptr && strcmp(target->name, name) == 0;
}

int closest_target_match(const zorv_target *target, void *data) {
  const auto *wanted = static_cast<const zorv_target *>(data);
  if (command_line.endian == ENDIAN_BIG && target->byteorder != ZORV_ENDIAN_BIG) return 0;
  if (command_line.endian == ENDIAN_LITTLE && target->byteorder != ZORV_ENDIAN_LITTLE) return 0;
  if (target->flavour != wanted->flavour) return 0;
  if (is_generic_elf_target(target->name)) return 0;
  // Every target is seen; the best one is remembered, an equal score keeps
  // the earlier one.
  if (closest_target_result == nullptr ||
      name_compare(target->name, wanted->name) >
          name_compare(closest_target_result->name, wanted->name))
    closest_target_result = target;
  return 0;
}

int name_compare(const char *first, const char *second) {
  char *a = lowered_copy(first);
  char *b = lowered_copy(second);
  cut_word(a, "big");
  cut_word(a, "little");
  cut_word(b, "big");
  cut_word(b, "little");
  int result = 0;
  while (a[result] == b[result]) {
    if (a[result] == '\0') {
      result *= 10;
      break;
    }
    ++result;
  }
  free(a);
  free(b);
  return result;
}

void ignore_library_error(const char *, va_list) {}

void lang_check() {
  zorv *output = link_info.output_zorv;
  bool copies_relocations = zorv_link_relocatable(&link_info) || link_info.emitrelocations;
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    if (f->flags.claimed) continue;
    zorv *input = f->the_zorv;
    if (input == nullptr) continue;
    const zorv_arch_info *compatible =
        zorv_arch_get_compatible(input, output, command_line.accept_unknown_input_arch);

    // Relocations are only translated by a final link, so a relocatable
    // link cannot change the format of an input that has them.
    if (!f->flags.just_syms && copies_relocations &&
        (compatible == nullptr || zorv_get_flavour(input) != zorv_get_flavour(output)) &&
        (input->flags & FILE_HAS_RELOCS) != 0)
      info_stderr("%F%P: relocatable linking with relocations from format %s (%pB) to format %s "
                  "(%pB) is not supported\n",
                  input->target->name, input, output->target->name, output);

    if (compatible == nullptr) {
      if (command_line.warn_mismatch)
        info_stderr("%X%P: %s architecture of input file `%pB' is incompatible with %s output\n",
                    zorv_printable_arch_name(input), input, zorv_printable_arch_name(output));
      continue;
    }
    // A file without contents must not decide the output's private data.
    if (f->flags.just_syms) continue;
    if ((input->flags & FILE_DYNAMIC) == 0 && zorv_count_sections(input) == 0) continue;

    zorv_error_handler_type previous = nullptr;
    if (!command_line.warn_mismatch) previous = zorv_set_error_handler(ignore_library_error);
    if (!output->target->merge_private_file_data(input, &link_info) && command_line.warn_mismatch)
      info_stderr("%X%P: failed to merge target specific data of file %pB\n", input);
    if (!command_line.warn_mismatch) zorv_set_error_handler(previous);
  }
}
