/* A compiler plugin of our own for the tests: it does what a real
   link-time optimiser's plugin never does, so that the host's other paths
   are exercised too.

   It claims "intermediate" files: text files that begin with "QKIR\n" (or
   objects holding that text in a section), followed by lines
     def NAME | weakdef NAME | undef NAME | weakundef NAME | common NAME SIZE
     var NAME data|bss        (a variable, typed with the second add-symbols hook)
     hidden NAME              (a hidden definition)
     comdat NAME KEY          (a definition in a COMDAT group)
     version NAME VER         (a definition with a version)
     obj PATH | lib NAME | libpath DIR   (what to add when all symbols are read)
   It writes what it sees through the host's message hook, one line each,
   beginning with "tp:".

   Options (-plugin-opt=...), in any number:
     claim=v1|v2|both   which claim hooks to register (default v1)
     symbols=v1|v2      which get-symbols hook to use (default v2)
     typed              use the second add-symbols hook when the host has it
     fail=onload|claim|read|cleanup   return an error status from that hook
     abort=claim|read   call abort() on claiming an intermediate file, or
                        when all symbols are read (a compiler's fatal error)
     messages           send one message of each level at onload
     fatal              send a fatal message at onload
     scribble           overwrite and free the records after handing them over
     view               read the file through get_view twice (else read the fd)
     badkind            describe a symbol of an unknown kind
     negcount           hand over a negative symbol count
     nosyms             claim without describing any symbol
   Every option is echoed as "tp: option TEXT". A host that passes no
   options (the object-file library loading plugins itself) can set them in
   the environment variable QK_TP_OPTIONS, separated by commas. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* The interface, written from its description: tags, records, statuses. */
enum { ST_OK = 0, ST_ERR = 3 };
enum {
  T_NULL = 0, T_API_VERSION = 1, T_LINKER_OUTPUT = 3, T_OPTION = 4, T_REG_CLAIM = 5,
  T_REG_READ = 6, T_REG_CLEANUP = 7, T_ADD_SYMBOLS = 8, T_GET_SYMBOLS = 9, T_ADD_INPUT_FILE = 10,
  T_MESSAGE = 11, T_GET_INPUT_FILE = 12, T_RELEASE_INPUT_FILE = 13, T_ADD_INPUT_LIBRARY = 14,
  T_OUTPUT_NAME = 15, T_SET_EXTRA_LIBRARY_PATH = 16, T_LINKER_VERSION = 17, T_GET_VIEW = 18,
  T_GET_SYMBOLS_V2 = 25, T_ADD_SYMBOLS_V2 = 33, T_REG_CLAIM_V2 = 35
};

struct input_file {
  const char *name;
  int fd;
  off_t offset;
  off_t filesize;
  void *handle;
};

struct symbol {
  char *name;
  char *version;
  unsigned char def, symbol_type, section_kind, unused;
  int visibility;
  uint64_t size;
  char *comdat_key;
  int resolution;
};

typedef int (*claim_fn)(const struct input_file *, int *);
typedef int (*claim_v2_fn)(const struct input_file *, int *, int);
typedef int (*void_fn)(void);
typedef int (*message_fn)(int, const char *, ...);

struct tv {
  int tag;
  union {
    int val;
    const char *string;
    void *ptr;
  } u;
};

static message_fn message;
static int (*register_claim)(claim_fn);
static int (*register_claim_v2)(claim_v2_fn);
static int (*register_read)(void_fn);
static int (*register_cleanup)(void_fn);
static int (*add_symbols)(void *, int, const struct symbol *);
static int (*add_symbols_v2)(void *, int, const struct symbol *);
static int (*get_symbols)(const void *, int, struct symbol *);
static int (*get_symbols_v2)(const void *, int, struct symbol *);
static int (*get_input_file)(const void *, struct input_file *);
static int (*release_input_file)(const void *);
static int (*get_view)(const void *, const void **);
static int (*add_input_file)(const char *);
static int (*add_input_library)(const char *);
static int (*set_extra_library_path)(const char *);

static const char *opt_claim = "v1", *opt_symbols = "v2", *opt_fail = "", *opt_abort = "";
static int opt_typed, opt_messages, opt_fatal, opt_scribble, opt_view, opt_badkind, opt_negcount,
    opt_nosyms;

/* What was claimed. */
struct claimed_file {
  void *handle;
  int nsyms;
  struct symbol *syms;
  char **adds; /* "obj PATH", "lib NAME", "libpath DIR" */
  int nadds;
  struct claimed_file *next;
};
static struct claimed_file *claimed_files;

static char *dup_text(const char *s) {
  char *d = malloc(strlen(s) + 1);
  strcpy(d, s);
  return d;
}

/* The file's bytes: through the view, or read from the descriptor. */
static char *read_object(const struct input_file *file, int *failed) {
  char *text = malloc((size_t)file->filesize + 1);
  *failed = 0;
  if (opt_view && get_view != NULL) {
    const void *view = NULL, *again = NULL;
    if (get_view(file->handle, &view) != ST_OK) {
      message(0, "tp: get_view failed for %s", file->name);
      *failed = 1;
      free(text);
      return NULL;
    }
    get_view(file->handle, &again);
    message(0, "tp: view %s", view == again ? "same" : "different");
    memcpy(text, view, (size_t)file->filesize);
  } else {
    ssize_t got = pread(file->fd, text, (size_t)file->filesize, file->offset);
    if (got != file->filesize) {
      free(text);
      return NULL;
    }
  }
  text[file->filesize] = '\0';
  return text;
}

static int parse(struct claimed_file *cf, char *text) {
  char *save = NULL;
  int cap = 16;
  cf->syms = calloc((size_t)cap, sizeof *cf->syms);
  cf->adds = calloc(64, sizeof *cf->adds);
  for (char *line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    char word[64], a[256], b[256];
    int n = sscanf(line, "%63s %255s %255s", word, a, b);
    if (n < 2) continue;
    if (!strcmp(word, "obj") || !strcmp(word, "lib") || !strcmp(word, "libpath")) {
      if (cf->nadds < 64) cf->adds[cf->nadds++] = dup_text(line);
      continue;
    }
    if (cf->nsyms == cap) {
      cap *= 2;
      cf->syms = realloc(cf->syms, (size_t)cap * sizeof *cf->syms);
    }
    struct symbol *s = &cf->syms[cf->nsyms];
    memset(s, 0, sizeof *s);
    s->name = dup_text(a);
    if (!strcmp(word, "def")) s->def = 0;
    else if (!strcmp(word, "weakdef")) s->def = 1;
    else if (!strcmp(word, "undef")) s->def = 2;
    else if (!strcmp(word, "weakundef")) s->def = 3;
    else if (!strcmp(word, "common")) {
      s->def = 4;
      s->size = n > 2 ? strtoull(b, NULL, 0) : 4;
    } else if (!strcmp(word, "var")) {
      s->def = 0;
      s->symbol_type = 2;
      s->section_kind = n > 2 && !strcmp(b, "bss") ? 1 : 0;
    } else if (!strcmp(word, "hidden")) {
      s->visibility = 3;
    } else if (!strcmp(word, "comdat")) {
      s->comdat_key = dup_text(n > 2 ? b : a);
    } else if (!strcmp(word, "version")) {
      s->version = dup_text(n > 2 ? b : "V1");
    } else {
      free(s->name);
      continue;
    }
    cf->nsyms++;
  }
  if (opt_badkind && cf->nsyms > 0) cf->syms[0].def = 9;
  return 0;
}

static void free_claimed(struct claimed_file *cf) {
  for (int i = 0; i < cf->nsyms; ++i) {
    free(cf->syms[i].name);
    free(cf->syms[i].version);
    free(cf->syms[i].comdat_key);
  }
  for (int i = 0; i < cf->nadds; ++i) free(cf->adds[i]);
  free(cf->syms);
  free(cf->adds);
  free(cf);
}

static int claim_common(const struct input_file *file, int *claimed, int known_used) {
  *claimed = 0;
  if (strstr(opt_fail, "claim")) return ST_ERR;
  if (file->filesize < 5) return ST_OK;
  /* The marker may also stand inside an object (in a section of its own). */
  char *whole = malloc((size_t)file->filesize + 1);
  ssize_t got = pread(file->fd, whole, (size_t)file->filesize, file->offset);
  whole[got > 0 ? got : 0] = '\0';
  int is_elf = got > 4 && memcmp(whole, "\177ELF", 4) == 0;
  char *marker = got >= 5 && memcmp(whole, "QKIR\n", 5) == 0 ? whole
                 : is_elf ? memmem(whole, (size_t)got, "QKIR\n", 5)
                          : NULL;
  int at_start = marker == whole;
  free(whole);
  if (marker == NULL) return ST_OK;
  if (strstr(opt_abort, "claim")) abort();
  int failed;
  char *text = read_object(file, &failed);
  if (text == NULL) return failed ? ST_ERR : ST_OK;
  struct claimed_file *cf = calloc(1, sizeof *cf);
  char *from = at_start ? text : memmem(text, (size_t)file->filesize, "QKIR\n", 5);
  parse(cf, from != NULL ? from : text);
  free(text);
  cf->handle = file->handle;
  cf->next = claimed_files;
  claimed_files = cf;

  struct input_file again;
  if (get_input_file != NULL && get_input_file(file->handle, &again) == ST_OK)
    message(0, "tp: claim %s offset %ld size %ld fd %s known_used %d", again.name,
            (long)again.offset, (long)again.filesize, again.fd == file->fd ? "same" : "other",
            known_used);

  int (*add)(void *, int, const struct symbol *) =
      opt_typed && add_symbols_v2 != NULL ? add_symbols_v2 : add_symbols;
  int status = ST_OK;
  if (!opt_nosyms) {
    status = add(file->handle, opt_negcount ? -1 : cf->nsyms, cf->syms);
    message(0, "tp: add_symbols status %d", status);
  }
  if (opt_scribble) {
    /* The host must have copied what it keeps. */
    for (int i = 0; i < cf->nsyms; ++i) {
      memset(cf->syms[i].name, 'X', strlen(cf->syms[i].name));
      free(cf->syms[i].name);
      cf->syms[i].name = NULL;
      if (cf->syms[i].version) {
        memset(cf->syms[i].version, 'X', strlen(cf->syms[i].version));
        free(cf->syms[i].version);
        cf->syms[i].version = NULL;
      }
      if (cf->syms[i].comdat_key) {
        free(cf->syms[i].comdat_key);
        cf->syms[i].comdat_key = NULL;
      }
    }
  }
  /* A host without an all-symbols-read hook (the object-file library) never
     comes back for the file. */
  if (register_read == NULL) {
    claimed_files = cf->next;
    free_claimed(cf);
  }
  *claimed = 1;
  return status == ST_OK ? ST_OK : ST_ERR;
}

static int claim_v1(const struct input_file *file, int *claimed) {
  return claim_common(file, claimed, -1);
}

static int claim_v2(const struct input_file *file, int *claimed, int known_used) {
  return claim_common(file, claimed, known_used);
}

static int all_symbols_read(void) {
  message(0, "tp: all symbols read");
  if (strstr(opt_fail, "read")) return ST_ERR;
  for (struct claimed_file *cf = claimed_files; cf != NULL; cf = cf->next) {
    if (!opt_scribble) {
      int (*get)(const void *, int, struct symbol *) =
          !strcmp(opt_symbols, "v1") ? get_symbols : get_symbols_v2;
      get(cf->handle, cf->nsyms, cf->syms);
      for (int i = 0; i < cf->nsyms; ++i)
        message(0, "tp: resolution %s %d", cf->syms[i].name, cf->syms[i].resolution);
    }
    if (release_input_file != NULL) release_input_file(cf->handle);
    for (int i = 0; i < cf->nadds; ++i) {
      char word[16], arg[256];
      if (sscanf(cf->adds[i], "%15s %255s", word, arg) != 2) continue;
      int status = !strcmp(word, "obj")   ? add_input_file(arg)
                   : !strcmp(word, "lib") ? add_input_library(arg)
                                          : set_extra_library_path(arg);
      message(0, "tp: %s %s status %d", word, arg, status);
    }
  }
  /* As a compiler's code generation would, after reading every input. */
  if (strstr(opt_abort, "read")) abort();
  return ST_OK;
}

static int cleanup(void) {
  message(0, "tp: cleanup");
  /* The handles must still be good: the host runs this before it closes
     the inputs. */
  for (struct claimed_file *cf = claimed_files; cf != NULL; cf = cf->next) {
    struct input_file f;
    if (get_input_file != NULL && get_input_file(cf->handle, &f) == ST_OK)
      message(0, "tp: cleanup sees %s fd %d", f.name, f.fd);
  }
  while (claimed_files != NULL) {
    struct claimed_file *cf = claimed_files;
    claimed_files = cf->next;
    free_claimed(cf);
  }
  return strstr(opt_fail, "cleanup") ? ST_ERR : ST_OK;
}

static void take_option(const char *o) {
  if (!strncmp(o, "claim=", 6)) opt_claim = o + 6;
  else if (!strncmp(o, "symbols=", 8)) opt_symbols = o + 8;
  else if (!strncmp(o, "fail=", 5)) opt_fail = o + 5;
  else if (!strncmp(o, "abort=", 6)) opt_abort = o + 6;
  else if (!strcmp(o, "typed")) opt_typed = 1;
  else if (!strcmp(o, "messages")) opt_messages = 1;
  else if (!strcmp(o, "fatal")) opt_fatal = 1;
  else if (!strcmp(o, "scribble")) opt_scribble = 1;
  else if (!strcmp(o, "view")) opt_view = 1;
  else if (!strcmp(o, "badkind")) opt_badkind = 1;
  else if (!strcmp(o, "negcount")) opt_negcount = 1;
  else if (!strcmp(o, "nosyms")) opt_nosyms = 1;
}

int onload(struct tv *tv) {
  int api = 0, output = -1, version = 0;
  static char env_options[512];
  const char *env = getenv("QK_TP_OPTIONS");
  if (env != NULL) {
    snprintf(env_options, sizeof env_options, "%s", env);
    char *save = NULL;
    for (char *o = strtok_r(env_options, ",", &save); o != NULL; o = strtok_r(NULL, ",", &save))
      take_option(o);
  }
  const char *output_name = NULL;
  for (struct tv *p = tv; p->tag != T_NULL; ++p) {
    switch (p->tag) {
    case T_MESSAGE: message = (message_fn)p->u.ptr; break;
    case T_API_VERSION: api = p->u.val; break;
    case T_LINKER_VERSION: version = p->u.val; break;
    case T_LINKER_OUTPUT: output = p->u.val; break;
    case T_OUTPUT_NAME: output_name = p->u.string; break;
    case T_REG_CLAIM: register_claim = (int (*)(claim_fn))p->u.ptr; break;
    case T_REG_CLAIM_V2: register_claim_v2 = (int (*)(claim_v2_fn))p->u.ptr; break;
    case T_REG_READ: register_read = (int (*)(void_fn))p->u.ptr; break;
    case T_REG_CLEANUP: register_cleanup = (int (*)(void_fn))p->u.ptr; break;
    case T_ADD_SYMBOLS: add_symbols = (int (*)(void *, int, const struct symbol *))p->u.ptr; break;
    case T_ADD_SYMBOLS_V2:
      add_symbols_v2 = (int (*)(void *, int, const struct symbol *))p->u.ptr;
      break;
    case T_GET_SYMBOLS: get_symbols = (int (*)(const void *, int, struct symbol *))p->u.ptr; break;
    case T_GET_SYMBOLS_V2:
      get_symbols_v2 = (int (*)(const void *, int, struct symbol *))p->u.ptr;
      break;
    case T_GET_INPUT_FILE:
      get_input_file = (int (*)(const void *, struct input_file *))p->u.ptr;
      break;
    case T_RELEASE_INPUT_FILE: release_input_file = (int (*)(const void *))p->u.ptr; break;
    case T_GET_VIEW: get_view = (int (*)(const void *, const void **))p->u.ptr; break;
    case T_ADD_INPUT_FILE: add_input_file = (int (*)(const char *))p->u.ptr; break;
    case T_ADD_INPUT_LIBRARY: add_input_library = (int (*)(const char *))p->u.ptr; break;
    case T_SET_EXTRA_LIBRARY_PATH:
      set_extra_library_path = (int (*)(const char *))p->u.ptr;
      break;
    case T_OPTION:
      take_option(p->u.string);
      break;
    default: break;
    }
  }
  if (message == NULL) return ST_ERR;
  for (struct tv *p = tv; p->tag != T_NULL; ++p)
    if (p->tag == T_OPTION) message(0, "tp: option %s", p->u.string);
  if (register_read != NULL) /* only the host has these */
    message(0, "tp: onload api %d version %d output %d name %s", api, version, output,
            output_name ? output_name : "(none)");
  if (strstr(opt_fail, "onload")) return ST_ERR;
  if (opt_messages) {
    /* printf-style text: the host must format it as printf would. */
    message(0, "tp: info %c %zu %s %%F", 'x', (size_t)42, "text");
    message(1, "tp: warning %d", 1);
    message(2, "tp: error %d", 2);
  }
  if (opt_fatal) message(3, "tp: fatal %s", "stop");
  if (strcmp(opt_claim, "v2") != 0 && register_claim != NULL) register_claim(claim_v1);
  if (strcmp(opt_claim, "v1") != 0 && register_claim_v2 != NULL) register_claim_v2(claim_v2);
  if (register_read != NULL) register_read(all_symbols_read);
  if (register_cleanup != NULL) register_cleanup(cleanup);
  return ST_OK;
}
