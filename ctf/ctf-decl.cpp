// The C declaration printer: a type as the text of a declaration without a
// declarator name ("const char *", "int (*)[3]", "struct foo").
//
// C declarators bind by precedence: pointers, then arrays, then function
// parameter lists, with the base type outside them all. The builder first
// sorts the type and everything it refers to into one list per precedence,
// noting which list got its first node first; the printer then prints the
// lists in precedence order and adds parentheses where a lower-precedence
// declarator was met before a higher one (a pointer to an array).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf-impl.h"

namespace {

// These values index cd_nodes and cd_order and drive the print loop, so they must stay in binding
// order from 0, with CTF_PREC_MAX as the count of lists.
enum ctf_decl_prec { CTF_PREC_BASE, CTF_PREC_POINTER, CTF_PREC_ARRAY, CTF_PREC_FUNCTION,
                     CTF_PREC_MAX };

// The type is kept as an ID and looked up again when it is printed. cd_n is the element count of
// an array and 1 for other kinds.
struct ctf_decl_node_t {
  ctf_list_t cd_list;
  ctf_id_t cd_type;
  int cd_kind;
  uint32_t cd_n;
};

struct ctf_decl_t {
  ctf_list_t cd_nodes[CTF_PREC_MAX];
  // Entry p tells how many lists had been opened before list p got its first node, or -1 while
  // list p is empty.
  int cd_order[CTF_PREC_MAX];
  // The list that a qualifier met now belongs to: the base list until the first pointer is pushed,
  // the pointer list from then on.
  int cd_qualp;
  int cd_ordp;
  char *cd_buf;
  int cd_err;
  // Kept apart from cd_err: that one stops the sorting phase, while this one is set by the text
  // builder and read once at the end of printing.
  int cd_enomem;
};

void ctf_decl_init(ctf_decl_t *cd) {
  memset(cd, 0, sizeof(*cd));
  for (int i = CTF_PREC_BASE; i < CTF_PREC_MAX; i++) cd->cd_order[i] = CTF_PREC_BASE - 1;
  cd->cd_qualp = CTF_PREC_BASE;
  cd->cd_ordp = CTF_PREC_BASE;
}

void ctf_decl_fini(ctf_decl_t *cd) {
  for (int i = CTF_PREC_BASE; i < CTF_PREC_MAX; i++) {
    ctf_decl_node_t *cdp, *ndp;
    // The successor is read before the node is freed, since the link lies inside the node.
    for (cdp = ctf_list_first<ctf_decl_node_t>(&cd->cd_nodes[i]); cdp != nullptr; cdp = ndp) {
      ndp = ctf_list_next(cdp);
      free(cdp);
    }
  }
  free(cd->cd_buf);
  cd->cd_buf = nullptr;
}

// Recurses to the referred type before adding its own node, so the innermost type lands first. For
// a pointer to int[3] the base list opens as 0, the array list as 1 and the pointer list as 2.
// Failures are reported only through cd_err.
void ctf_decl_push(ctf_decl_t *cd, ctf_dict *fp, ctf_id_t type) {
  ctf_walk_guard guard(fp, type);
  if (!guard.ok) {
    cd->cd_err = fp->ctf_errcode;
    return;
  }
  // The lookup may move tfp to the dictionary that holds the record, which is then the one to
  // decode its info word and name. References are still followed from fp.
  ctf_dict *tfp = fp;
  ctf_type_view tv;
  if (ctf_type_view_get(&tfp, type, &tv) < 0) {
    cd->cd_err = tfp->ctf_errcode;
    return;
  }
  int kind = int(LCTF_INFO_KIND(tfp, tv.ctt_info));
  int prec;
  uint32_t n = 1;
  bool is_qual = false;
  switch (kind) {
  case CTF_K_ARRAY: {
    ctf_arinfo_t ar;
    if (ctf_array_info(fp, type, &ar) < 0) {
      cd->cd_err = fp->ctf_errcode;
      return;
    }
    ctf_decl_push(cd, fp, ar.ctr_contents);
    n = ar.ctr_nelems;
    prec = CTF_PREC_ARRAY;
    break;
  }
  case CTF_K_TYPEDEF:
    // A typedef without a name has nothing to print, so the type it refers to takes its place and
    // no node is added.
    if (tv.ctt_name == 0 || ctf_strptr(tfp, tv.ctt_name)[0] == '\0') {
      ctf_decl_push(cd, fp, tv.ctt_size);
      return;
    }
    prec = CTF_PREC_BASE;
    break;
  case CTF_K_FUNCTION:
    ctf_decl_push(cd, fp, tv.ctt_size);
    prec = CTF_PREC_FUNCTION;
    break;
  case CTF_K_POINTER:
    ctf_decl_push(cd, fp, tv.ctt_size);
    prec = CTF_PREC_POINTER;
    break;
  case CTF_K_SLICE: {
    // A slice is printed as the type it slices, so no slice node reaches the printer.
    ctf_id_t ref = ctf_type_reference(fp, type);
    if (ref == CTF_ERR) {
      cd->cd_err = fp->ctf_errcode;
      return;
    }
    ctf_decl_push(cd, fp, ref);
    return;
  }
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT:
    ctf_decl_push(cd, fp, tv.ctt_size);
    // In "const int" no pointer has been pushed yet, so the qualifier joins the base list. In "int
    // *const" the pointer came first, so it joins the pointer list.
    prec = cd->cd_qualp;
    is_qual = true;
    break;
  default:
    prec = CTF_PREC_BASE;
    break;
  }
  // A nested push may have failed. Stopping here keeps each outer level from adding its node on
  // top of an incomplete list.
  if (cd->cd_err != 0) return;

  auto *cdp = static_cast<ctf_decl_node_t *>(malloc(sizeof(ctf_decl_node_t)));
  if (cdp == nullptr) {
    cd->cd_err = EAGAIN;
    return;
  }
  cdp->cd_type = type;
  cdp->cd_kind = kind;
  cdp->cd_n = n;
  // The test has to come before the insertion below, as only the first node of a list may fix its
  // place in the order.
  if (ctf_list_first<void>(&cd->cd_nodes[prec]) == nullptr) cd->cd_order[prec] = cd->cd_ordp++;

  // Qualifiers of a base type go before it ("const int"); otherwise after.
  if ((prec == CTF_PREC_BASE || prec == CTF_PREC_POINTER) && prec > cd->cd_qualp) {
    cd->cd_qualp = prec;
    ctf_list_append(&cd->cd_nodes[prec], cdp);
  } else if (is_qual && prec == CTF_PREC_BASE) {
    ctf_list_prepend(&cd->cd_nodes[prec], cdp);
  } else {
    ctf_list_append(&cd->cd_nodes[prec], cdp);
  }
}

void ctf_decl_sprintf(ctf_decl_t *cd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Appends formatted text to cd_buf. After one failure cd_enomem turns later calls into no-ops, so
// callers print without checking and ctf_type_aname tests the flag once.
void ctf_decl_sprintf(ctf_decl_t *cd, const char *format, ...) {
  if (cd->cd_enomem) return;
  va_list ap;
  va_start(ap, format);
  char *str = nullptr;
  int n = vasprintf(&str, format, ap);
  va_end(ap);
  if (n < 0) {
    free(cd->cd_buf);
    cd->cd_buf = nullptr;
    cd->cd_enomem = 1;
    return;
  }
  char *grown = ctf_str_append(cd->cd_buf, str);
  free(str);
  if (grown == nullptr) {
    cd->cd_enomem = 1;
    return;
  }
  cd->cd_buf = grown;
}

// Ownership of the text passes to the caller. Clearing cd_buf keeps the following ctf_decl_fini
// from freeing it.
char *ctf_decl_buf(ctf_decl_t *cd) {
  char *buf = cd->cd_buf;
  cd->cd_buf = nullptr;
  return buf;
}

} // namespace

// Returns a malloc'd string that the caller frees, or null on failure. Function arguments are
// printed by calling this again for each one.
char *ctf_type_aname(ctf_dict *fp, ctf_id_t type) {
  if (fp == nullptr && type == CTF_ERR) return nullptr;
  ctf_walk_guard guard(fp, type);
  if (!guard.ok) return nullptr;

  ctf_decl_t cd;
  ctf_decl_init(&cd);
  ctf_decl_push(&cd, fp, type);
  if (cd.cd_err != 0) {
    ctf_decl_fini(&cd);
    ctf_set_errno(fp, cd.cd_err);
    return nullptr;
  }

  // Only CTF_PREC_POINTER lists come before the pointer list. If more than that many were opened
  // earlier, one of them must be an array or function list, so parentheses are needed. Pointer to
  // int[3] has order 2 > 1 and gives "int (*)[3]"; an array of pointers has order 1 and gives "int
  // *[3]".
  int ptr = cd.cd_order[CTF_PREC_POINTER] > CTF_PREC_POINTER;
  int arr = cd.cd_order[CTF_PREC_ARRAY] > CTF_PREC_ARRAY;
  int lp = ptr ? CTF_PREC_POINTER : arr ? CTF_PREC_ARRAY : -1;
  // One pair can span both lists. For an array of pointers to functions the function opens as 1,
  // the pointer as 2 and the array as 3, so "(" goes before the "*" and ")" after the "[3]".
  int rp = arr ? CTF_PREC_ARRAY : ptr ? CTF_PREC_POINTER : -1;
  int k = CTF_K_POINTER; // no blank before the first word

  for (int prec = CTF_PREC_BASE; prec < CTF_PREC_MAX; prec++) {
    for (auto *cdp = ctf_list_first<ctf_decl_node_t>(&cd.cd_nodes[prec]); cdp != nullptr;
         cdp = ctf_list_next(cdp)) {
      ctf_dict *rfp = fp;
      ctf_type_view tv;
      if (ctf_type_view_get(&rfp, cdp->cd_type, &tv) < 0) {
        ctf_set_errno(fp, rfp->ctf_errcode);
        ctf_decl_fini(&cd);
        return nullptr;
      }
      const char *name = ctf_strptr(rfp, tv.ctt_name);
      if (tv.ctt_name == 0) name = "";

      // k is the kind of the node printed before this one. Nothing separates a "*" or "]" from
      // what follows, which gives "int *const" but "const int".
      if (k != CTF_K_POINTER && k != CTF_K_ARRAY) ctf_decl_sprintf(&cd, " ");
      if (lp == prec) {
        ctf_decl_sprintf(&cd, "(");
        lp = -1;
      }

      switch (cdp->cd_kind) {
      case CTF_K_INTEGER:
      case CTF_K_FLOAT:
      case CTF_K_TYPEDEF:
        if (name[0] == '\0') {
          ctf_set_errno(fp, ECTF_CORRUPT);
          ctf_decl_fini(&cd);
          return nullptr;
        }
        ctf_decl_sprintf(&cd, "%s", name);
        break;
      case CTF_K_POINTER:
        ctf_decl_sprintf(&cd, "*");
        break;
      case CTF_K_ARRAY:
        ctf_decl_sprintf(&cd, "[%u]", cdp->cd_n);
        break;
      case CTF_K_FUNCTION: {
        ctf_funcinfo_t fi;
        if (ctf_func_type_info(fp, cdp->cd_type, &fi) < 0) {
          ctf_decl_fini(&cd);
          return nullptr;
        }
        // The extra element keeps the size above zero for a function without arguments, where
        // calloc could return null and look like a lack of memory.
        auto *argv = static_cast<ctf_id_t *>(calloc(fi.ctc_argc + 1, sizeof(ctf_id_t)));
        if (argv == nullptr) {
          ctf_set_errno(fp, EAGAIN);
          ctf_decl_fini(&cd);
          return nullptr;
        }
        if (ctf_func_type_args(fp, cdp->cd_type, fi.ctc_argc, argv) < 0) {
          free(argv);
          ctf_decl_fini(&cd);
          return nullptr;
        }
        ctf_decl_sprintf(&cd, "(*) (");
        for (uint32_t i = 0; i < fi.ctc_argc; i++) {
          char *arg = ctf_type_aname(fp, argv[i]);
          if (arg == nullptr) {
            free(argv);
            ctf_decl_fini(&cd);
            return nullptr;
          }
          ctf_decl_sprintf(&cd, "%s", arg);
          free(arg);
          // The last argument gets a comma only when "..." follows it, as in "int, ...".
          if (i < fi.ctc_argc - 1 || (fi.ctc_flags & CTF_FUNC_VARARG))
            ctf_decl_sprintf(&cd, ", ");
        }
        if (fi.ctc_flags & CTF_FUNC_VARARG) ctf_decl_sprintf(&cd, "...");
        ctf_decl_sprintf(&cd, ")");
        free(argv);
        break;
      }
      case CTF_K_STRUCT:
        ctf_decl_sprintf(&cd, "struct %s", name);
        break;
      case CTF_K_UNION:
        ctf_decl_sprintf(&cd, "union %s", name);
        break;
      case CTF_K_ENUM:
        ctf_decl_sprintf(&cd, "enum %s", name);
        break;
      case CTF_K_FORWARD:
        // In a forward the size field holds the kind of type it stands for, not a size.
        switch (tv.ctt_size) {
        case CTF_K_ENUM:
          ctf_decl_sprintf(&cd, "enum %s", name);
          break;
        case CTF_K_UNION:
          ctf_decl_sprintf(&cd, "union %s", name);
          break;
        case CTF_K_STRUCT:
          ctf_decl_sprintf(&cd, "struct %s", name);
          break;
        default:
          ctf_set_errno(fp, ECTF_CORRUPT);
          ctf_decl_fini(&cd);
          return nullptr;
        }
        break;
      case CTF_K_VOLATILE:
        ctf_decl_sprintf(&cd, "volatile");
        break;
      case CTF_K_CONST:
        ctf_decl_sprintf(&cd, "const");
        break;
      case CTF_K_RESTRICT:
        ctf_decl_sprintf(&cd, "restrict");
        break;
      case CTF_K_UNKNOWN:
        if (name[0] == '\0')
          ctf_decl_sprintf(&cd, "(nonrepresentable type)");
        else
          ctf_decl_sprintf(&cd, "(nonrepresentable type %s)", name);
        break;
      default:
        break;
      }
      k = cdp->cd_kind;
    }
    if (rp == prec) ctf_decl_sprintf(&cd, ")");
  }

  if (cd.cd_enomem) {
    ctf_set_errno(fp, ENOMEM);
    ctf_decl_fini(&cd);
    return nullptr;
  }
  char *buf = ctf_decl_buf(&cd);
  ctf_decl_fini(&cd);
  // When no node printed anything there is no buffer. An empty string is returned then, because
  // null means failure to the caller.
  if (buf == nullptr) buf = strdup("");
  return buf;
}
