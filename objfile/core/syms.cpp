// Symbols: the generic operations on asymbol records, the class letters
// symbol listers print, the compact "minisymbol" form, and the demangling
// wrapper used by messages, maps and cross references.
//
// A class letter sums up where a symbol lives: 'U' undefined, 'T' code,
// 'D' data, 'B' zero-filled data, 'C' common and so on, upper case for a
// global symbol and lower case for a local one.
#include "objfile/core/syms.h"

#include <cstdlib>
#include <cstring>

namespace {

// Shared by the whole program and null until zorv_set_demangler is called; while it is null,
// zorv_demangle treats each name as one that does not demangle.
zorv_demangler_type installed_demangler = nullptr;

// Windows image sections named by prefix (".idata$5", ".idata.x", ".idata2"):
// the prefix must be followed by the end, '.', '$' or a digit.
struct section_letter {
  const char *prefix;
  char letter;
};
// No prefix here begins another one, so the order of the entries does not matter.
constexpr section_letter section_letters[] = {
    {".drectve", 'i'}, {".edata", 'e'}, {".idata", 'i'}, {".pdata", 'p'}};

// Gives '?' when no prefix fits, which sends letter_from_section on to the flags. ".idata$5" has
// '$' after the prefix and gives 'i'; ".idata_x" has '_' there and gives '?'.
int letter_from_section_name(const char *name) {
  for (const section_letter &sl : section_letters) {
    size_t len = strlen(sl.prefix);
    if (strncmp(name, sl.prefix, len) == 0) {
      // The prefix matched in full, so name has at least len characters and name[len] is at worst
      // its terminator.
      char c = name[len];
      if (c == '\0' || c == '.' || c == '$' || (c >= '0' && c <= '9')) return sl.letter;
    }
  }
  return '?';
}

// The letter comes back in its local form; zorv_symbol_class_letter raises it for globals. The
// name goes before the flags, so an ".idata$5" section flagged SEC_DATA gives 'i', not 'd'.
int letter_from_section(const asection *section) {
  if (zorv_is_abs_section(section)) return 'a';
  if (section->name) {
    int c = letter_from_section_name(section->name);
    if (c != '?') return c;
  }
  flagword f = section->flags;
  if (f & SEC_CODE) return 't';
  if (f & SEC_DATA) {
    if (f & SEC_READONLY) return 'r';
    if (f & SEC_SMALL_DATA) return 'g';
    return 'd';
  }
  // Reached only without SEC_CODE and SEC_DATA: a data section that has no contents has already
  // been given a data letter above.
  if (!(f & SEC_HAS_CONTENTS)) return (f & SEC_SMALL_DATA) ? 's' : 'b';
  if (f & SEC_DEBUGGING) return 'N';
  if (f & SEC_READONLY) return 'n';
  return '?';
}

} // namespace

// A marker known by its address: the users below compare pointers, so equal text stored elsewhere
// does not count as this name.
const char zorv_symbol_error_name[] = "";

// The section starts out null, so the class letter is '?' until the caller sets one. Returns null
// when the allocation fails.
asymbol *_zorv_generic_make_empty_symbol(zorv *zfile) {
  auto *sym = static_cast<asymbol *>(zorv_zalloc(zfile, sizeof(asymbol)));
  if (sym) sym->owner_file = zfile;
  return sym;
}

bool zorv_is_local_label(zorv *zfile, asymbol *sym) {
  // Section and file symbols are never labels, whatever their names.
  if (sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_SECTION | SYM_FILE)) return false;
  if (!sym->name || sym->name == zorv_symbol_error_name) return false;
  return zfile->target->is_local_label_name(zfile, sym->name);
}

// Keeps the caller's array itself, not a copy, so it must stay valid for as long as the file's
// outsymbols are used.
bool zorv_set_symtab(zorv *zfile, asymbol **location, unsigned int symcount) {
  if (zfile->format != zorv_object || zfile->direction == read_direction ||
      zfile->direction == both_direction) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  zfile->outsymbols = location;
  zfile->symcount = symcount;
  return true;
}

void zorv_print_symbol_value_and_flags(zorv *zfile, FILE *file, asymbol *symbol) {
  flagword type = symbol->flags;
  zorv_vma value = symbol->value;
  if (symbol->section) value += symbol->section->vma;
  zorv_print_vma(zfile, file, value);

  // '!' marks a symbol that is flagged both local and global.
  char scope = ' ';
  if (type & SYM_LOCAL)
    scope = (type & SYM_GLOBAL) ? '!' : 'l';
  else if (type & SYM_GLOBAL)
    scope = 'g';
  else if (type & SYM_UNIQUE)
    scope = 'u';
  // Seven fixed columns, blank where nothing applies, so a global function prints as "g     F".
  // Where flags share a column the first one tested wins: SYM_INDIRECT hides SYM_IFUNC.
  fprintf(file, " %c%c%c%c%c%c%c", scope, (type & SYM_WEAK) ? 'w' : ' ',
          (type & SYM_CONSTRUCTOR) ? 'C' : ' ', (type & SYM_WARNING) ? 'W' : ' ',
          (type & SYM_INDIRECT) ? 'I'
          : (type & SYM_IFUNC)  ? 'i'
                                : ' ',
          (type & SYM_DEBUGGING) ? 'd'
          : (type & SYM_DYNAMIC) ? 'D'
                                 : ' ',
          (type & SYM_FUNCTION) ? 'F'
          : (type & SYM_FILE)   ? 'f'
          : (type & SYM_OBJECT) ? 'O'
                                : ' ');
}

// The order of the tests decides: common, undefined and indirect sections outrank the symbol's
// flags, and weak outranks global. A weak object is thus 'v' when undefined and 'V' when defined.
int zorv_symbol_class_letter(asymbol *symbol) {
  if (!symbol || !symbol->section) return '?';
  const asection *section = symbol->section;
  flagword flags = symbol->flags;
  if (section->flags & SEC_IS_COMMON) return (section->flags & SEC_SMALL_DATA) ? 'c' : 'C';
  if (zorv_is_und_section(section)) {
    if (flags & SYM_WEAK) return (flags & SYM_OBJECT) ? 'v' : 'w';
    return 'U';
  }
  if (zorv_is_ind_section(section)) return 'I';
  if (flags & SYM_IFUNC) return 'i';
  if (flags & SYM_WEAK) return (flags & SYM_OBJECT) ? 'V' : 'W';
  if (flags & SYM_UNIQUE) return 'u';
  if (!(flags & (SYM_GLOBAL | SYM_LOCAL))) return '?';

  int c = letter_from_section(section);
  // Only lower-case letters are raised, 't' to 'T' for instance; 'N' and '?' pass through
  // unchanged.
  if ((flags & SYM_GLOBAL) && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  return c;
}

bool zorv_is_undefined_symclass(int symclass) {
  return symclass == 'U' || symclass == 'w' || symclass == 'v';
}

// The symbol must not be null here, although the class letter function accepts that. An undefined
// symbol reports 0 whatever its value field holds.
void zorv_symbol_info(asymbol *symbol, struct zorv_symbol_info *ret) {
  ret->type = char(zorv_symbol_class_letter(symbol));
  if (zorv_is_undefined_symclass(ret->type))
    ret->value = 0;
  else if (symbol->section)
    ret->value = symbol->section->vma + symbol->value;
  else
    ret->value = symbol->value;
  ret->name = symbol->name == zorv_symbol_error_name ? "<corrupt>" : symbol->name;
}

// In this generic form a minisymbol is just an asymbol pointer. With a positive count the caller
// receives a malloc'd array and the element size to step by; on 0 or -1 both outputs are left
// untouched and nothing is handed over.
long _zorv_generic_read_minisymbols(zorv *zfile, bool dynamic, void **minisymsp,
                                    unsigned int *sizep) {
  long storage = dynamic ? zfile->target->dynamic_symtab_upper_bound(zfile)
                         : zfile->target->symtab_upper_bound(zfile);
  if (storage < 0) {
    zorv_set_error(zorv_error_no_symbols);
    return -1;
  }
  if (storage == 0) return 0;
  auto **syms = static_cast<asymbol **>(zorv_malloc(zorv_size_type(storage)));
  if (!syms) {
    zorv_set_error(zorv_error_no_symbols);
    return -1;
  }
  long symcount = dynamic ? zfile->target->canonicalize_dynamic_symtab(zfile, syms)
                          : zfile->target->canonicalize_symtab(zfile, syms);
  if (symcount < 0) {
    free(syms);
    zorv_set_error(zorv_error_no_symbols);
    return -1;
  }
  if (symcount == 0) {
    free(syms);
    return 0;
  }
  *minisymsp = syms;
  *sizep = sizeof(asymbol *);
  return symcount;
}

// minisym is the address of one array element, not the symbol itself, hence the extra dereference.
asymbol *_zorv_generic_minisymbol_to_symbol(zorv *, bool, const void *minisym, asymbol *) {
  return *static_cast<asymbol *const *>(minisym);
}

zorv_demangler_type zorv_set_demangler(zorv_demangler_type demangler) {
  zorv_demangler_type old = installed_demangler;
  installed_demangler = demangler;
  return old;
}

// Takes the name apart, demangles the middle and puts the outer pieces back. With leading
// character '_', "_._Z1fv@plt" splits into ".", "_Z1fv" and "@plt"; if the middle gives "f()", the
// result is ".f()@plt". The caller frees the result.
char *zorv_demangle(zorv *zfile, const char *name, int options) {
  if (!name) return nullptr;
  bool skip_lead = false;
  if (zfile && zfile->target->symbol_leading_char != 0 &&
      name[0] == zfile->target->symbol_leading_char) {
    ++name;
    skip_lead = true;
  }
  const char *full = name; // the name without its leading character

  // Compiler-made prefixes such as ".L" or "$" are kept, not demangled.
  const char *pre = name;
  while (*name == '.' || *name == '$')
    ++name;
  size_t pre_len = size_t(name - pre);

  // A version or "@plt" suffix is kept as it is.
  char *alloc = nullptr;
  // The demangler takes terminated text, so the part before '@' is copied. suf still points into
  // the caller's string and outlives the copy.
  const char *suf = strchr(name, '@');
  if (suf) {
    size_t len = size_t(suf - name);
    alloc = static_cast<char *>(zorv_malloc(len + 1));
    if (!alloc) return nullptr;
    memcpy(alloc, name, len);
    alloc[len] = '\0';
    name = alloc;
  }

  char *res = installed_demangler ? installed_demangler(name, options) : nullptr;
  free(alloc);

  if (!res) {
    // Dropping the leading character is a result in itself: "_main" comes back as "main", with any
    // prefix and suffix kept. Otherwise null tells the caller to use the name as it is.
    if (!skip_lead) return nullptr;
    size_t len = strlen(full) + 1;
    res = static_cast<char *>(zorv_malloc(len));
    if (res) memcpy(res, full, len);
    return res;
  }

  // For ".f()@plt" the block is 1 + 3 + 4 bytes plus the terminator. The demangler's text is freed
  // here, so it must come from malloc.
  if (pre_len != 0 || suf) {
    size_t res_len = strlen(res);
    size_t suf_len = suf ? strlen(suf) : 0;
    auto *final = static_cast<char *>(zorv_malloc(pre_len + res_len + suf_len + 1));
    if (!final) {
      free(res);
      return nullptr;
    }
    memcpy(final, pre, pre_len);
    memcpy(final + pre_len, res, res_len);
    if (suf_len) memcpy(final + pre_len + res_len, suf, suf_len);
    final[pre_len + res_len + suf_len] = '\0';
    free(res);
    res = final;
  }
  return res;
}

asymbol *(*_zorv_elf_group_signature_symbol)(asection *group, asymbol **isympp);

// Null arguments, a group without an owner and files of other formats all give null before the ELF
// hook is called.
asymbol *zorv_group_signature_symbol(asection *group, asymbol **isympp) {
  if (!isympp || !group || !group->owner) return nullptr;
  if (zorv_get_flavour(group->owner) != zorv_target_elf_flavour) return nullptr;
  // Only ELF section data knows the group's link and info fields.
  if (!_zorv_elf_group_signature_symbol) return nullptr;
  return _zorv_elf_group_signature_symbol(group, isympp);
}
