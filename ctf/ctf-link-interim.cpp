// Stand-ins for the CTF library until it is written: no input is found to
// carry CTF, so the link editor's CTF steps have nothing to do.
//
// Every definition is weak; the library's own modules replace them, and
// their author deletes this file.
#include "ctf/ctf-api.h"

#define CTF_INTERIM __attribute__((weak))

namespace {
constexpr int not_supported = 1034; // "Feature not supported."
} // namespace

CTF_INTERIM ctf_archive_t *ctf_zorvopen(zorv *, int *errp) {
  if (errp != nullptr) *errp = ctf_err_no_ctf_data;
  return nullptr;
}

CTF_INTERIM void ctf_arc_close(ctf_archive_t *) {}

CTF_INTERIM ctf_dict *ctf_dict_create(int *errp) {
  if (errp != nullptr) *errp = not_supported;
  return nullptr;
}

CTF_INTERIM void ctf_dict_close(ctf_dict *) {}

CTF_INTERIM int ctf_link_add_input(ctf_dict *, ctf_archive_t *, const char *) {
  return -1;
}

CTF_INTERIM int ctf_link(ctf_dict *, int) {
  return -1;
}

CTF_INTERIM int ctf_link_associate_strtab(ctf_dict *, ctf_link_strtab_string_f, void *) {
  return -not_supported;
}

CTF_INTERIM int ctf_link_add_symbol(ctf_dict *, ctf_link_sym_t *) {
  return -not_supported;
}

CTF_INTERIM int ctf_link_shuffle_symbols(ctf_dict *) {
  return -not_supported;
}

CTF_INTERIM unsigned char *ctf_link_write(ctf_dict *, size_t *size, size_t) {
  if (size != nullptr) *size = 0;
  return nullptr;
}

CTF_INTERIM int ctf_last_error(ctf_dict *) {
  return not_supported;
}

CTF_INTERIM const char *ctf_error_text(int code) {
  switch (code) {
  case ctf_err_no_ctf_data:
    return "File does not contain CTF data.";
  case not_supported:
    return "Feature not supported.";
  case ctf_err_end_of_iteration:
    return "End of iteration.";
  default:
    return "Unknown error";
  }
}

CTF_INTERIM char *ctf_drain_warnings(ctf_dict *, ctf_next_t **it, int *, int *errp) {
  if (it != nullptr) *it = nullptr;
  if (errp != nullptr) *errp = ctf_err_end_of_iteration;
  return nullptr;
}
