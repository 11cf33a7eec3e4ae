// Stand-ins for the CTF linker until it is written: adding an input, linking
// and writing fail with "Feature not supported.", so the link editor warns
// and leaves its output without a ".ctf" section; handing over the output's
// strings and symbols does nothing.
//
// Every definition is weak; the linker's own module replaces them, and its
// author deletes this file.
#include "ctf/ctf-impl.h"

#define CTF_INTERIM __attribute__((weak))

CTF_INTERIM int ctf_link_add_input(ctf_dict *fp, ctf_archive_t *, const char *) {
  return ctf_set_errno(fp, ECTF_NOTSUP);
}

CTF_INTERIM int ctf_link(ctf_dict *fp, int) {
  return ctf_set_errno(fp, ECTF_NOTSUP);
}

CTF_INTERIM int ctf_link_associate_strtab(ctf_dict *, ctf_link_strtab_string_f, void *) {
  return 0;
}

CTF_INTERIM int ctf_link_add_symbol(ctf_dict *, ctf_link_sym_t *) {
  return 0;
}

CTF_INTERIM int ctf_link_shuffle_symbols(ctf_dict *) {
  return 0;
}

CTF_INTERIM unsigned char *ctf_link_write(ctf_dict *fp, size_t *size, size_t) {
  if (size != nullptr) *size = 0;
  ctf_set_errno(fp, ECTF_NOTSUP);
  return nullptr;
}
