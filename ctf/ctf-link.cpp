// CTF linking: the output's ".ctf" made from every input's CTF.
//
// The link editor adds each input file's CTF (a dictionary, or an archive
// of a parent ".ctf" and per-CU children) to one writable output
// dictionary, links them (deduplication puts the shared types into the
// output and the conflicting ones into per-CU children named by unit),
// attaches variables and the types of data and function symbols, then
// hands over its output string table and symbol numbering so the written
// dictionary can point at the ELF strings and order its symbol sections
// like the symbol table. The result is one dictionary image, or an archive
// when there are children.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctf/ctf-impl.h"
#include "ctf/ctf-link.h"

namespace {

// The value type of ctf_link_inputs. With clin_arc and clin_fp both null the input is known by its
// file name alone; open_inputs or cu_inputs then opens the archive on first use and leaves it in
// the record, so a later step does not open it again.
struct ctf_link_input_t {
  char *clin_filename;
  ctf_archive_t *clin_arc;
  ctf_dict *clin_fp;
  // The number of inputs in the table when this one was added. Sorting on it restores the order of
  // adding, which walking the hash table does not give.
  long n;
  bool clin_fp_owned; // clin_fp was opened from clin_arc for a CU mapping
};

// A queued symbol waiting for ctf_link_shuffle_symbols. cid_list has to stay the first member,
// because the list calls take the item's own address as the address of its links.
struct ctf_link_sym_item {
  ctf_list_t cid_list;
  ctf_link_sym_t cid_sym;
};

// Destructor of the ctf_link_inputs values. The table owns the archive of each record, but a
// dictionary just when clin_fp_owned says so. Code that moves either one to another record must
// clear it in the old record first, or it is closed twice.
void free_input(void *p) {
  auto *in = static_cast<ctf_link_input_t *>(p);
  if (in == nullptr) return;
  if (in->clin_fp_owned) ctf_dict_close(in->clin_fp);
  ctf_arc_close(in->clin_arc);
  free(in->clin_filename);
  free(in);
}

// Destructor of the ctf_link_outputs values: a child put into that table belongs to it, and
// emptying or destroying the table closes the child.
void close_dict_value(void *p) {
  ctf_dict_close(static_cast<ctf_dict *>(p));
}

// Installed as the ctf_link_state_free hook at each place where link state can first appear:
// adding an input, adding a CU mapping and linking. Each field is null afterwards, so a second
// call finds nothing left to destroy.
void link_state_free(ctf_dict *fp) {
  ctf_dedup_free_state(fp);
  ctf_dynhash_destroy(fp->ctf_link_inputs);
  fp->ctf_link_inputs = nullptr;
  // The field is cleared before the table goes, so that while the children are being closed fp
  // already shows no outputs.
  ctf_dynhash_t *outputs = fp->ctf_link_outputs;
  fp->ctf_link_outputs = nullptr;
  ctf_dynhash_destroy(outputs);
  ctf_dynhash_destroy(fp->ctf_link_in_cu_mapping);
  fp->ctf_link_in_cu_mapping = nullptr;
  ctf_dynhash_destroy(fp->ctf_link_out_cu_mapping);
  fp->ctf_link_out_cu_mapping = nullptr;
}

// 0 when added, 1 when that archive or dictionary is already an input of
// that name, -1 on failure.
int add_input_internal(ctf_dict *fp, ctf_archive_t *arc, ctf_dict *dict, const char *name,
                       ctf_link_input_t **record = nullptr) {
  fp->ctf_link_state_free = link_state_free;
  if (fp->ctf_link_inputs == nullptr) {
    fp->ctf_link_inputs = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, free_input);
    if (fp->ctf_link_inputs == nullptr) return ctf_set_errno(fp, ENOMEM);
  }
  // Taken before the insertion, this gives both the order number and the suffix for a name already
  // in use. Adding "a.o" twice with different archives to an empty table gives the keys "a.o" with
  // n = 0 and "a.o#1" with n = 1.
  long count = long(ctf_dynhash_elements(fp->ctf_link_inputs));
  // The same name with the same archive or dictionary is a repeat and not a second input. A record
  // with neither has nothing to compare, so it does not match here.
  if (auto *existing = static_cast<ctf_link_input_t *>(ctf_dynhash_lookup(fp->ctf_link_inputs, name));
      existing != nullptr && ((arc != nullptr && existing->clin_arc == arc) ||
                              (dict != nullptr && existing->clin_fp == dict)))
    return 1;
  auto *in = static_cast<ctf_link_input_t *>(calloc(1, sizeof(ctf_link_input_t)));
  char *key = nullptr;
  if (in == nullptr || (in->clin_filename = strdup(name)) == nullptr) goto oom;
  if (ctf_dynhash_lookup(fp->ctf_link_inputs, name) != nullptr) {
    if (asprintf(&key, "%s#%li", name, count) < 0) key = nullptr;
  } else {
    key = strdup(name);
  }
  if (key == nullptr) goto oom;
  in->clin_arc = arc;
  in->clin_fp = dict;
  in->n = count;
  // The table takes over arc and dict just when this succeeds. After a failure, or the return of 1
  // above, they still belong to the caller, which is why this path frees the key and the record
  // but closes neither.
  if (ctf_dynhash_insert(fp->ctf_link_inputs, key, in) < 0) {
    free(key);
    free(in->clin_filename);
    free(in);
    return ctf_set_errno(fp, ENOMEM);
  }
  if (record != nullptr) *record = in;
  return 0;
oom:
  if (in != nullptr) free(in->clin_filename);
  free(in);
  return ctf_set_errno(fp, ENOMEM);
}

// One opened input dictionary, the index of its parent among them, and
// the file it came from.
struct opened_input {
  ctf_dict *fp;
  // An index into the same vector. A dictionary without a parent holds its own index here.
  uint32_t parent;
  // Set when open_inputs opened the dictionary itself, so that close_opened has to close it. A
  // dictionary that came with its input record is left to that record.
  bool owned;
  const char *file;
};

// Every input, or only those named in `only` (a CU mapping's input set).
std::vector<ctf_link_input_t *> inputs_in_order(ctf_dict *fp, ctf_dynhash_t *only = nullptr) {
  std::vector<ctf_link_input_t *> v;
  if (fp->ctf_link_inputs == nullptr) return v;
  ctf_next_t *it = nullptr;
  void *k, *val;
  if (only != nullptr) {
    // Names in the mapping that no input carries are passed over: a mapping may name units that
    // are not part of this link.
    while (ctf_dynhash_next(only, &it, &k, &val) == 0)
      if (void *in = ctf_dynhash_lookup(fp->ctf_link_inputs, k))
        v.push_back(static_cast<ctf_link_input_t *>(in));
  } else {
    while (ctf_dynhash_next(fp->ctf_link_inputs, &it, &k, &val) == 0)
      v.push_back(static_cast<ctf_link_input_t *>(val));
  }
  // Types, variables and symbols are taken in this order, and for variables and symbols the first
  // one to arrive wins, so the result must not depend on how the hash table is laid out.
  std::sort(v.begin(), v.end(), [](auto *a, auto *b) { return a->n < b->n; });
  return v;
}

// Opens every input's dictionaries, parents before their children. An
// input whose CTF cannot be read is left out with a warning: one bad input
// must not cost the link the others' types.
int open_inputs(ctf_dict *fp, std::vector<opened_input> *out, ctf_dynhash_t *only = nullptr) {
  for (ctf_link_input_t *in : inputs_in_order(fp, only)) {
    // An input that already has its dictionary, such as one renamed by cu_mapped_rename, enters as
    // its own parent and is not owned by the vector.
    if (in->clin_fp != nullptr) {
      out->push_back({in->clin_fp, uint32_t(out->size()), false, in->clin_filename});
      continue;
    }
    if (in->clin_arc == nullptr) {
      int err = 0;
      in->clin_arc = ctf_open(in->clin_filename, &err);
      if (in->clin_arc == nullptr) {
        // A file without any CTF is an ordinary input and is passed over silently; other errors
        // are worth a warning.
        if (err != ECTF_NOCTFDATA)
          ctf_err_warn(fp, 1, err, "opening CTF %s failed", in->clin_filename);
        continue;
      }
    }
    int err = 0;
    // The slot the parent is about to take. With three dictionaries already opened, the parent
    // gets index 3 and its children 4, 5 and so on, each with parent 3.
    size_t parent_index = out->size();
    ctf_dict *parent = ctf_dict_open(in->clin_arc, ".ctf", &err);
    // ECTF_ARNNAME means that the archive has no ".ctf" member, which is allowed: its other
    // members may stand alone. With another error the whole input is left out, since its children
    // could not be read without the parent.
    if (parent == nullptr && err != ECTF_ARNNAME) {
      ctf_err_warn(fp, 1, err, "CTF of %s cannot be read: its types are left out",
                   in->clin_filename);
      continue;
    }
    if (parent != nullptr) out->push_back({parent, uint32_t(parent_index), true, in->clin_filename});
    ctf_next_t *it = nullptr;
    const char *name;
    while (ctf_dict *child = ctf_archive_next(in->clin_arc, &it, &name, 1, &err)) {
      uint32_t self = uint32_t(out->size());
      // A member that is not a child dictionary stands alone and keeps its own index as its
      // parent, even when the archive has a ".ctf" member.
      uint32_t p = self;
      if (parent != nullptr && (child->ctf_flags & LCTF_CHILD) != 0) {
        if (ctf_import(child, parent) < 0) {
          ctf_err_warn(fp, 1, ctf_errno(child), "CTF member %s of %s cannot be read: left out",
                       name, in->clin_filename);
          ctf_dict_close(child);
          continue;
        }
        p = uint32_t(parent_index);
      } else if ((child->ctf_flags & LCTF_CHILD) != 0) {
        // A child without its parent cannot be read meaningfully.
        ctf_err_warn(fp, 1, ECTF_NOPARENT, "CTF member %s of %s has no parent: left out", name,
                     in->clin_filename);
        ctf_dict_close(child);
        continue;
      }
      out->push_back({child, p, true, in->clin_filename});
    }
    // The iterator reports running out of members as ECTF_NEXT_END, so another nonzero code means
    // it stopped early. Members collected before that point are kept.
    if (err != ECTF_NEXT_END && err != 0)
      ctf_err_warn(fp, 1, err, "CTF members of %s cannot all be read", in->clin_filename);
  }
  // Failures above end in warnings, so this is the sole result; the caller has to cope with a
  // vector that may be empty.
  return 0;
}

// Clears ctf_link_in_out even in dictionaries that stay open, because it points at a per-CU child
// of this link and must not be followed once that child may be gone.
void close_opened(std::vector<opened_input> &v) {
  for (opened_input &o : v) {
    o.fp->ctf_link_in_out = nullptr;
    if (o.owned) ctf_dict_close(o.fp);
  }
  v.clear();
}

// Deduplicates `ins` into `fp`. An input dictionary whose types cannot be
// read whole (a dangling reference, a cycle, a reference into a parent it
// does not have) is left out with a warning naming it, together with the
// children that need it as their parent, and the rest is deduplicated anew:
// one broken input must not cost the link the others' types.
int dedup_leaving_out_broken(ctf_dict *fp, std::vector<opened_input> &ins, bool cu_mapped) {
  // Each retry has at least one dictionary fewer, so the loop ends: in success, or in a failure
  // that names no input.
  for (;;) {
    std::vector<ctf_dict *> dicts;
    std::vector<uint32_t> parents;
    for (opened_input &o : ins) {
      dicts.push_back(o.fp);
      parents.push_back(o.parent);
    }
    // The last message before this attempt, or null when there is none. Whatever follows it in the
    // list was reported by the attempt and can be turned into warnings without touching older
    // messages.
    auto *mark = reinterpret_cast<ctf_err_warning_t *>(fp->ctf_messages.l_prev);
    uint32_t bad = UINT32_MAX;
    if (ctf_dedup(fp, dicts.data(), uint32_t(dicts.size()), parents.data(), cu_mapped, &bad) == 0)
      return 0;
    // The initial UINT32_MAX is also caught here: the failure is then not the fault of one input,
    // and leaving something out would not help.
    if (bad >= ins.size()) return -1;
    // What the failed attempt reported explains the warning below.
    for (auto *m = mark != nullptr ? ctf_list_next(mark)
                                   : ctf_list_first<ctf_err_warning_t>(&fp->ctf_messages);
         m != nullptr; m = ctf_list_next(m))
      m->cew_is_warning = 1;
    ctf_err_warn(fp, 1, ctf_errno(fp), "CTF of %s (%s) is broken: its types are left out",
                 ins[bad].file, ctf_link_input_name(ins[bad].fp));
    std::vector<opened_input> kept;
    // Maps old indexes to new ones. Take four dictionaries with parents 0, 0, 2, 2 and bad = 0:
    // the first two are dropped, the table becomes MAX, MAX, 0, 1, and the two that stay get
    // parent 0 instead of 2.
    std::vector<uint32_t> renumbered(ins.size(), UINT32_MAX);
    for (uint32_t i = 0; i < ins.size(); i++) {
      if (i == bad || ins[i].parent == bad) {
        ins[i].fp->ctf_link_in_out = nullptr;
        if (ins[i].owned) ctf_dict_close(ins[i].fp);
        continue;
      }
      renumbered[i] = uint32_t(kept.size());
      kept.push_back(ins[i]);
    }
    // The entry looked up is valid for each dictionary kept: its parent is not `bad`, and a parent
    // is its own parent, so it was kept as well.
    for (opened_input &o : kept) o.parent = renumbered[o.parent];
    ins = std::move(kept);
    // The failure has been dealt with; left in place, its code could be taken for the result of a
    // later step.
    ctf_set_errno(fp, 0);
  }
}

// Puts a child into the outputs table under a free name. On success the table owns the child; on
// failure the caller still does and must close it.
int register_output(ctf_dict *fp, ctf_dict *child, const char *name) {
  if (fp->ctf_link_outputs == nullptr) {
    fp->ctf_link_outputs =
        ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, close_dict_value);
    if (fp->ctf_link_outputs == nullptr) return ctf_set_errno(fp, ENOMEM);
  }
  char *key = nullptr;
  if (ctf_dynhash_lookup(fp->ctf_link_outputs, name) == nullptr) {
    key = strdup(name);
  } else {
    // Several units may share a name, so the first free suffix is taken: three children called
    // "a.c" are stored as "a.c", "a.c#0" and "a.c#1".
    for (long i = 0;; i++) {
      if (asprintf(&key, "%s#%li", name, i) < 0) {
        key = nullptr;
        break;
      }
      if (ctf_dynhash_lookup(fp->ctf_link_outputs, key) == nullptr) break;
      free(key);
    }
  }
  if (key == nullptr || ctf_dynhash_insert(fp->ctf_link_outputs, key, child) < 0) {
    free(key);
    ctf_err_warn(fp, 0, ENOMEM, "out of memory allocating link outputs");
    return ctf_set_errno(fp, ENOMEM);
  }
  return 0;
}

// The per-CU child for `input` (or, without one, for the unit `cu_name`):
// the one deduplication made, else one registered under the unit's mapped
// name, else a new one.
ctf_dict *create_per_cu(ctf_dict *fp, ctf_dict *input, const char *cu_name) {
  // Once a child is recorded in the input, its later variables and symbols go to the same child
  // without a search by name.
  if (input != nullptr && input->ctf_link_in_out != nullptr) return input->ctf_link_in_out;
  const char *cu = cu_name != nullptr                                  ? cu_name
                   : input != nullptr && input->ctf_cu_name != nullptr ? input->ctf_cu_name
                                                                       : "unnamed-CU";
  // The mapped name is just the key in the outputs table; the child keeps the unit's own CU name.
  // With "a.c" mapped to "lib" the child is stored under "lib" and its CU name is "a.c".
  const char *key = cu;
  if (fp->ctf_link_in_cu_mapping != nullptr)
    if (auto *mapped =
            static_cast<const char *>(ctf_dynhash_lookup(fp->ctf_link_in_cu_mapping, cu)))
      key = mapped;
  // Outputs of this link carry fp in ctf_link_in_out, and for an input no other child will do. A
  // call without an input just wants the unit to exist, so it accepts what is stored under the
  // name.
  if (fp->ctf_link_outputs != nullptr)
    if (auto *o = static_cast<ctf_dict *>(ctf_dynhash_lookup(fp->ctf_link_outputs, key));
        o != nullptr && (input == nullptr || o->ctf_link_in_out == fp))
      return o;
  int err = 0;
  ctf_dict *child = ctf_dict_create(&err);
  if (child == nullptr || ctf_parent_attach_unref(child, fp) < 0 || ctf_cu_name_set(child, cu) < 0 ||
      ctf_parent_name_set(child, ".ctf") < 0) {
    ctf_set_errno(fp, child != nullptr ? ctf_errno(child) : err);
    ctf_err_warn(fp, 0, 0, "cannot create per-CU CTF archive for input CU %s", cu);
    ctf_dict_close(child);
    return nullptr;
  }
  child->ctf_flags |= LCTF_STRICT_NO_DUP_ENUMERATORS;
  ctf_model_set(child, ctf_model_get(fp));
  // Registered before the input is made to point at it, so that a child closed after a failure
  // here is not left behind in input->ctf_link_in_out.
  if (register_output(fp, child, key) < 0) {
    ctf_dict_close(child);
    return nullptr;
  }
  if (input != nullptr) input->ctf_link_in_out = child;
  // This mark lets the lookup by name above accept the child for another input of the same mapped
  // unit.
  child->ctf_link_in_out = fp;
  return child;
}

// `check`: a variable whose type is not in `fp` is left out rather than
// put in the input's per-CU child.
int one_variable(ctf_dict *fp, ctf_dict *input, const char *name, ctf_id_t type, bool check) {
  // A nonzero answer leaves the variable out, and that counts as success.
  if (fp->ctf_link_variable_filter != nullptr &&
      fp->ctf_link_variable_filter(input, name, type, fp->ctf_link_variable_filter_arg) != 0)
    return 0;
  // The answer has three cases: CTF_ERR is a failure, 0 means the type did not go into fp, and
  // another value is the type's id there.
  ctf_id_t dst = ctf_dedup_type_mapping(fp, input, type);
  if (dst == CTF_ERR) return -1;
  if (dst != 0) {
    if (!ctf_assert(fp, ctf_type_isparent(fp, dst))) return -1;
    // A name can stand for one type per dictionary. A repeat with the same type needs no work;
    // with another type the earlier variable stays and this one is skipped.
    ctf_id_t existing = ctf_lookup_variable_here(fp, name);
    if (existing == CTF_ERR) return ctf_add_variable(fp, name, dst) < 0 ? -1 : 0;
    if (existing != dst)
      ctf_debug_printf("Inexpressible duplicate variable %s skipped.\n", name);
    return 0;
  }
  if (check) {
    ctf_debug_printf("Variable %s in input file %s depends on a type %lx hidden due to conflicts: "
                     "skipped.\n",
                     name, input->ctf_cu_name != nullptr ? input->ctf_cu_name : "unnamed-CU", type);
    return 0;
  }
  // The type was hidden from fp by a conflict, so the variable follows it into the child of its
  // own unit, where the mapping is asked again.
  ctf_dict *child = create_per_cu(fp, input, nullptr);
  if (child == nullptr) return -1;
  dst = ctf_dedup_type_mapping(child, input, type);
  if (dst == CTF_ERR) return -1;
  if (dst == 0) {
    ctf_err_warn(fp, 1, 0, "type %lx for variable %s in input file %s not found: skipped", type,
                 name, ctf_link_input_name(input));
    return 0;
  }
  // The same rule as for fp: the first variable of a name stays, and a later one with another type
  // is dropped without failing the link.
  ctf_id_t existing = ctf_lookup_variable_here(child, name);
  if (existing == CTF_ERR) {
    if (ctf_add_variable(child, name, dst) < 0) return ctf_set_errno(fp, ctf_errno(child));
  } else if (existing != dst) {
    ctf_debug_printf("Inexpressible duplicate variable %s skipped.\n", name);
  }
  return 0;
}

// 1: add, 0: already there, -1: conflict.
int check_symbol(ctf_dict *fp, const char *name, ctf_id_t type, bool function) {
  ctf_dynhash_t *same = function ? fp->ctf_func_types : fp->ctf_objt_types;
  ctf_dynhash_t *other = function ? fp->ctf_objt_types : fp->ctf_func_types;
  // One name cannot be both data and function in a dictionary, so finding it among the other kind
  // is a conflict whatever its type.
  if (other != nullptr && ctf_dynhash_lookup(other, name) != nullptr) return -1;
  if (same != nullptr) {
    void *v;
    // The id is stored in the pointer itself, so presence is tested apart from the value. If "f"
    // is recorded with type 5, asking for 5 gives 0 and asking for 7 gives -1, while an unrecorded
    // "g" reaches the return of 1.
    if (ctf_dynhash_lookup_kv(same, name, nullptr, &v)) return ctf_id_t(uintptr_t(v)) == type ? 0 : -1;
  }
  return 1;
}

int add_sym(ctf_dict *fp, bool function, const char *name, ctf_id_t type) {
  return function ? ctf_add_func_sym(fp, name, type) : ctf_add_objt_sym(fp, name, type);
}

// Gives the data or function symbols of one input their types in the output. Each symbol is tried
// in fp first and goes to the per-CU child when its type is not there or its name is taken with
// another type.
int one_symtypetab(ctf_dict *fp, ctf_dict *input, bool function) {
  ctf_next_t *it = nullptr;
  const char *name;
  ctf_id_t type;
  while ((type = ctf_symbol_next(input, &it, &name, function)) != CTF_ERR) {
    ctf_id_t dst = ctf_dedup_type_mapping(fp, input, type);
    if (dst == CTF_ERR) {
      // The iterator cleans up after itself when it runs to the end; each early return has to
      // destroy it.
      ctf_next_destroy(it);
      return -1;
    }
    if (dst != 0) {
      int check = check_symbol(fp, name, dst, function);
      if (check == 0) continue;
      if (check == 1) {
        if (add_sym(fp, function, name, dst) < 0) {
          ctf_next_destroy(it);
          return -1;
        }
        continue;
      }
    }
    ctf_dict *child = create_per_cu(fp, input, nullptr);
    if (child == nullptr) {
      ctf_next_destroy(it);
      return -1;
    }
    // Control gets here because fp lacks the type or because the name conflicts there. In both
    // cases the id must be found anew, as seen from the child.
    if (dst == 0 || check_symbol(fp, name, dst, function) < 0) dst = ctf_dedup_type_mapping(child, input, type);
    if (dst == CTF_ERR) {
      ctf_next_destroy(it);
      return -1;
    }
    if (dst == 0) {
      ctf_err_warn(fp, 1, 0, "type %lx for symbol %s in input file %s not found: skipped", type,
                   name, ctf_link_input_name(input));
      continue;
    }
    // The child is the last place to try. A conflict here fails the link with ECTF_DUPLICATE,
    // unlike a conflicting variable, which is skipped.
    int check = check_symbol(child, name, dst, function);
    if (check < 0) {
      ctf_next_destroy(it);
      ctf_err_warn(fp, 0, ECTF_DUPLICATE,
                   "symbol %s in input file %s found conflicting even when trying in per-CU dict.",
                   name, ctf_link_input_name(input));
      return ctf_set_errno(fp, ECTF_DUPLICATE);
    }
    if (check == 1 && add_sym(child, function, name, dst) < 0) {
      ctf_next_destroy(it);
      return ctf_set_errno(fp, ctf_errno(child));
    }
  }
  // CTF_ERR ends the loop both at the end of the symbols and on an error; the input's error code
  // tells the two apart.
  if (ctf_errno(input) != ECTF_NEXT_END) {
    ctf_err_warn(fp, 0, ctf_errno(input),
                 function ? "iterating over function symbols" : "iterating over data symbols");
    return ctf_set_errno(fp, ctf_errno(input));
  }
  return 0;
}

// The inputs' variables, then their data and function symbols as variables
// of the same names, in `out`. Symbols are always checked (one whose type is
// hidden in `out` by a conflict is left out); variables only when asked.
int link_variables(ctf_dict *out, std::vector<opened_input> &ins, bool check_variables) {
  for (opened_input &o : ins) {
    ctf_next_t *it = nullptr;
    const char *name;
    ctf_id_t type;
    while ((type = ctf_variable_next(o.fp, &it, &name)) != CTF_ERR)
      if (one_variable(out, o.fp, name, type, check_variables) < 0) {
        ctf_next_destroy(it);
        return -1;
      }
    // Besides catching read errors, this check means the iterator has finished, so `it` can be
    // used again for the symbols below.
    if (ctf_errno(o.fp) != ECTF_NEXT_END) return ctf_set_errno(out, ctf_errno(o.fp));
    for (bool function : {false, true}) {
      // `true` is passed here whatever check_variables says: a symbol gets its own entry in the
      // symbol tables as well, so no per-CU child is made just to hold a variable of its name.
      while ((type = ctf_symbol_next(o.fp, &it, &name, function)) != CTF_ERR)
        if (one_variable(out, o.fp, name, type, true) < 0) {
          ctf_next_destroy(it);
          return -1;
        }
      if (ctf_errno(o.fp) != ECTF_NEXT_END) return ctf_set_errno(out, ctf_errno(o.fp));
    }
  }
  return 0;
}

int link_variables_and_symbols(ctf_dict *fp, std::vector<opened_input> &ins) {
  const char *outname = ctf_link_input_name(fp);
  // With `false`, a variable whose type is hidden moves to the per-CU child; the merge of a mapped
  // unit passes `true` because it has no children to move it to.
  if ((fp->ctf_link_flags & ctf_link_omit_variables) == 0 && link_variables(fp, ins, false) < 0) {
    ctf_err_warn(fp, 0, 0, "deduplicating link variable emission failed for %s", outname);
    return -1;
  }
  for (opened_input &o : ins)
    for (bool function : {false, true})
      if (one_symtypetab(fp, o.fp, function) < 0) {
        ctf_err_warn(fp, 0, 0, "deduplicating link symbol emission failed for %s", outname);
        return -1;
      }
  return 0;
}

// Closes the children but keeps the table itself, so a non-null ctf_link_outputs still marks that
// a link was begun.
void empty_outputs(ctf_dict *fp) {
  if (fp->ctf_link_outputs != nullptr) ctf_dynhash_empty(fp->ctf_link_outputs);
}


// The inputs named in one output unit's set, with their keys, in input
// order; inputs without CTF are dropped. *ndicts counts their dictionaries.
std::vector<std::pair<const char *, ctf_link_input_t *>> cu_inputs(ctf_dict *fp, ctf_dynhash_t *set,
                                                                   uint64_t *ndicts) {
  std::vector<std::pair<const char *, ctf_link_input_t *>> v;
  // Names whose files turned out to hold no CTF. They are removed from ctf_link_inputs after the
  // walk so that the main pass does not try to open them again; the strings belong to `set`, which
  // keeps its entries.
  std::vector<const char *> dropped;
  *ndicts = 0;
  ctf_next_t *it = nullptr;
  void *k, *val;
  while (ctf_dynhash_next(set, &it, &k, &val) == 0) {
    const void *key = nullptr;
    void *inp = nullptr;
    // Also fetches the table's own copy of the key, which cu_mapped_rename uses later. It is valid
    // as long as the record stays in the table.
    if (!ctf_dynhash_lookup_kv(fp->ctf_link_inputs, k, &key, &inp)) continue;
    auto *in = static_cast<ctf_link_input_t *>(inp);
    if (in->clin_fp == nullptr && in->clin_arc == nullptr) {
      int err = 0;
      in->clin_arc = ctf_open(in->clin_filename, &err);
      if (in->clin_arc == nullptr) {
        if (err != ECTF_NOCTFDATA)
          ctf_err_warn(fp, 1, err, "opening CTF %s failed", in->clin_filename);
        dropped.push_back(static_cast<const char *>(k));
        continue;
      }
    }
    *ndicts += in->clin_arc != nullptr ? ctf_archive_count(in->clin_arc) : 1;
    v.emplace_back(static_cast<const char *>(key), in);
  }
  for (const char *d : dropped)
    ctf_dynhash_remove(fp->ctf_link_inputs, d);
  std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.second->n < b.second->n; });
  return v;
}

// A unit fed by one input dictionary: that dictionary becomes an input
// named, and with the CU name of, the output unit.
int cu_mapped_rename(ctf_dict *fp, const char *key, ctf_link_input_t *in, const char *outcu) {
  // An input already filed under the unit's name can go to the main pass as it is.
  if (strcmp(key, outcu) == 0) return 0;
  ctf_dict *dict = in->clin_fp;
  bool owned = in->clin_fp_owned;
  if (dict == nullptr) {
    int err = 0;
    dict = ctf_dict_open(in->clin_arc, nullptr, &err);
    if (dict == nullptr) {
      ctf_set_errno(fp, err);
      ctf_err_warn(fp, 0, 0, "cannot open archive %s in CU-mapped CTF link", in->clin_filename);
      return -1;
    }
    owned = true;
  }
  if (ctf_cu_name_set(dict, outcu) < 0) {
    ctf_set_errno(fp, ctf_errno(dict));
    if (owned && dict != in->clin_fp) ctf_dict_close(dict);
    return -1;
  }
  ctf_link_input_t *renamed = nullptr;
  int added = add_input_internal(fp, in->clin_arc, dict, outcu, &renamed);
  // If no new record took the dictionary over, one opened here must be closed here; one that came
  // from `in` is still covered by that record.
  if (added != 0 && owned && dict != in->clin_fp) ctf_dict_close(dict);
  if (added < 0) return -1;
  if (renamed != nullptr) {
    // The archive and the dictionary now belong to the renamed input.
    renamed->clin_fp_owned = owned;
    // Cleared so that removing the old record below does not close what the new one holds.
    in->clin_arc = nullptr;
    in->clin_fp_owned = false;
  } else if (auto *there =
                 static_cast<ctf_link_input_t *>(ctf_dynhash_lookup(fp->ctf_link_inputs, outcu));
             there != nullptr && there->clin_arc == in->clin_arc) {
    // An input of that name already holds this very archive, so the old record must let go of it
    // without closing it.
    in->clin_arc = nullptr;
  }
  // This comes last because it frees both `key` and `in`.
  ctf_dynhash_remove(fp->ctf_link_inputs, key);
  return 0;
}

// One output unit fed by several dictionaries: they are deduplicated into
// one intermediate dictionary named by the unit, which replaces them as an
// input of the main pass.
int cu_mapped_merge(ctf_dict *fp, ctf_dynhash_t *set, const char *outcu) {
  std::vector<opened_input> ins;
  open_inputs(fp, &ins, set);
  int err = 0;
  ctf_dict *out = ctf_dict_create(&err);
  if (out == nullptr || ctf_cu_name_set(out, outcu) < 0) {
    ctf_set_errno(fp, out != nullptr ? ctf_errno(out) : err);
    ctf_err_warn(fp, 0, 0, "cannot create per-CU CTF archive for %s", outcu);
    ctf_dict_close(out);
    close_opened(ins);
    return -1;
  }
  out->ctf_flags |= LCTF_STRICT_NO_DUP_ENUMERATORS;
  out->ctf_link_flags = fp->ctf_link_flags;
  ctf_model_set(out, ctf_model_get(fp));
  // The message format of the first step that failed. It is reported after the cleanup, when the
  // messages collected in `out` have been moved to fp.
  const char *failure = nullptr;
  uint32_t noutputs = 0;
  ctf_dict **outputs = nullptr;
  if (dedup_leaving_out_broken(out, ins, true) < 0) {
    failure = "CU-mapped deduplication failed for %s";
  } else if ((outputs = ctf_dedup_emit(out, &noutputs)) == nullptr) {
    failure = "CU-mapped deduplicating link type emission failed for %s";
  } else if (!ctf_assert(out, noutputs == 1)) {
    failure = "CU-mapped deduplicating link type emission failed for %s";
  } else if ((fp->ctf_link_flags & ctf_link_omit_variables) == 0 &&
             link_variables(out, ins, true) < 0) {
    failure = "CU-mapped deduplicating link variable emission failed for %s";
  }
  if (outputs != nullptr) {
    // Each entry of the array holds a reference of its own, so closing them does not end `out`,
    // which is still used below.
    for (uint32_t i = 0; i < noutputs; i++)
      ctf_dict_close(outputs[i]);
    free(outputs);
  }
  ctf_dedup_free_state(out);
  // The dictionaries are closed before their records are removed, since removing a record closes
  // the archive they were read from.
  close_opened(ins);
  ctf_next_t *it = nullptr;
  void *k, *v;
  while (ctf_dynhash_next(set, &it, &k, &v) == 0)
    ctf_dynhash_remove(fp->ctf_link_inputs, k);
  // Moved before fp gets its own message, so the details come ahead of the summary.
  ctf_list_splice(&fp->ctf_messages, &out->ctf_messages);
  if (failure != nullptr) {
    ctf_set_errno(fp, ctf_errno(out) != 0 ? ctf_errno(out) : ECTF_INTERNAL);
    ctf_err_warn(fp, 0, 0, failure, outcu);
    ctf_dict_close(out);
    return -1;
  }
  // Wrapping the dictionary as an archive lets the main pass treat the merged unit like an input
  // read from a file. On a failure to add it, closing the archive is enough to release it.
  ctf_archive_t *arc = ctf_new_archive_internal(0, 0, nullptr, out, nullptr, nullptr, &err);
  if (arc == nullptr || add_input_internal(fp, arc, nullptr, outcu) < 0) {
    if (arc == nullptr) ctf_set_errno(fp, err);
    ctf_arc_close(arc);
    ctf_err_warn(fp, 0, 0, "cannot add intermediate files to link");
    return -1;
  }
  return 0;
}

// Merges the inputs of each mapped output unit into one input of that name.
int cu_mapped_pass(ctf_dict *fp) {
  ctf_next_t *it = nullptr;
  void *k, *v;
  while (ctf_dynhash_next(fp->ctf_link_out_cu_mapping, &it, &k, &v) == 0) {
    const char *outcu = static_cast<const char *>(k);
    auto *set = static_cast<ctf_dynhash_t *>(v);
    uint64_t ndicts = 0;
    auto ins = cu_inputs(fp, set, &ndicts);
    int rc = 0;
    // No input of this unit has CTF. ctf_link can still give the unit an empty child when
    // ctf_link_empty_cu_mappings is set.
    if (ndicts == 0) continue;
    // Dictionaries are indexed with 32 bits and UINT32_MAX is kept to mean "no input", so the
    // count must stay below it.
    if (ndicts > 0xfffffffeu) {
      ctf_err_warn(fp, 0, EFBIG, "too many inputs in deduplicating link: %li", long(ndicts));
      rc = ctf_set_errno(fp, EFBIG);
    } else if (ndicts == 1 && ins.size() == 1) {
      rc = cu_mapped_rename(fp, ins[0].first, ins[0].second, outcu);
    } else {
      rc = cu_mapped_merge(fp, set, outcu);
    }
    if (rc < 0) {
      ctf_next_destroy(it);
      return -1;
    }
  }
  return 0;
}

// Links whatever stands in the inputs table, merged units included, into fp and its children. Once
// the inputs are opened, success and failure alike leave that table empty.
int main_pass(ctf_dict *fp) {
  std::vector<opened_input> ins;
  open_inputs(fp, &ins);
  if (ins.size() > 0xfffffffeu) {
    ctf_err_warn(fp, 0, EFBIG, "too many inputs in deduplicating link: %li", long(ins.size()));
    close_opened(ins);
    return ctf_set_errno(fp, EFBIG);
  }
  // With one input the output stands for that unit and takes its name, unless it was given one
  // already. This comes before outname is read, so that messages use the new name.
  if (ins.size() == 1 && ins[0].fp->ctf_cu_name != nullptr && fp->ctf_cu_name == nullptr)
    ctf_cu_name_set(fp, ins[0].fp->ctf_cu_name);
  const char *outname = ctf_link_input_name(fp);
  int rc = -1;
  uint32_t noutputs = 0;
  ctf_dict **outputs = nullptr;
  if (dedup_leaving_out_broken(fp, ins, false) < 0) {
    ctf_err_warn(fp, 0, 0, "deduplication failed for %s", outname);
    goto out;
  }
  outputs = ctf_dedup_emit(fp, &noutputs);
  if (outputs == nullptr) {
    ctf_err_warn(fp, 0, 0, "deduplicating link type emission failed for %s", outname);
    goto out;
  }
  // The first output has to be fp itself; the ones after it are the per-CU children with
  // conflicting types.
  if (!ctf_assert(fp, outputs[0] == fp)) goto out;
  for (uint32_t i = 1; i < noutputs; i++) {
    ctf_dict *child = outputs[i];
    // Ownership passes from the array to the outputs table. The slot is cleared so that the
    // cleanup does not close the child as well, and until it is registered a failure must close it
    // by hand.
    outputs[i] = nullptr;
    const char *cu = child->ctf_cu_name != nullptr ? child->ctf_cu_name : "unnamed-CU";
    // Marks the child as made by this link, as create_per_cu expects when it searches by name.
    child->ctf_link_in_out = fp;
    if (register_output(fp, child, cu) < 0) {
      ctf_dict_close(child);
      goto out;
    }
  }
  if (link_variables_and_symbols(fp, ins) < 0) {
    // Drops the children that were only partly filled. Inputs may still point at them until
    // close_opened clears those pointers, so nothing in between may follow ctf_link_in_out.
    empty_outputs(fp);
    goto out;
  }
  rc = 0;
// The order matters: the deduplication state goes first, then the input dictionaries, then the
// records with the archives those were read from.
out:
  if (outputs != nullptr) {
    for (uint32_t i = 0; i < noutputs; i++) ctf_dict_close(outputs[i]);
    free(outputs);
  }
  ctf_dedup_free_state(fp);
  close_opened(ins);
  if (fp->ctf_link_inputs != nullptr) ctf_dynhash_empty(fp->ctf_link_inputs);
  // Iterators and lookups leave codes such as ECTF_NEXT_END behind even when all went well; the
  // caller should not see them.
  if (rc == 0) ctf_set_errno(fp, 0);
  return rc;
}

struct archive_entry {
  std::string name;
  ctf_dict *fp;
};

} // namespace

// The name used for a dictionary in messages. A child is reported under its parent's CU name when
// the parent has one. The string belongs to the dictionary or is a constant and must not be freed.
const char *ctf_link_input_name(ctf_dict *fp) {
  if (fp->ctf_parent_dict != nullptr && fp->ctf_parent_dict->ctf_cu_name != nullptr)
    return fp->ctf_parent_dict->ctf_cu_name;
  if (fp->ctf_cu_name != nullptr) return fp->ctf_cu_name;
  return "(unnamed)";
}

// On success the link state owns the archive; on failure it still belongs to the caller. Adding
// the same archive again under the same name counts as success and adds nothing.
int ctf_link_add_input(ctf_dict *fp, ctf_archive_t *arc, const char *name) {
  if (name == nullptr) return ctf_set_errno(fp, EINVAL);
  // The outputs table exists from the first ctf_link that had inputs, so from then on no input is
  // accepted, even if that link made no children.
  if (fp->ctf_link_outputs != nullptr) return ctf_set_errno(fp, ECTF_LINKADDEDLATE);
  return add_input_internal(fp, arc, nullptr, name) < 0 ? -1 : 0;
}

// ctf_link_write calls the changer for each child and for ".ctf". It returns a name allocated with
// malloc, which is freed here, or null to keep the old one.
void ctf_link_set_memb_name_changer(ctf_dict *fp, char *(*changer)(ctf_dict *, const char *, void *),
                                    void *arg) {
  fp->ctf_link_memb_name_changer = changer;
  fp->ctf_link_memb_name_changer_arg = arg;
}

// The filter is asked about data and function symbols too, when link_variables records them as
// variables.
int ctf_link_set_variable_filter(ctf_dict *fp, int (*filter)(ctf_dict *, const char *, ctf_id_t, void *),
                                 void *arg) {
  fp->ctf_link_variable_filter = filter;
  fp->ctf_link_variable_filter_arg = arg;
  return 0;
}

int ctf_link(ctf_dict *fp, int flags) {
  fp->ctf_link_flags = uint32_t(flags);
  fp->ctf_link_state_free = link_state_free;
  // Nothing to link is a success, and as no outputs table is made, inputs can still be added
  // afterwards.
  if (fp->ctf_link_inputs == nullptr || ctf_dynhash_elements(fp->ctf_link_inputs) == 0) return 0;
  // A repeated link starts without the children of the one before.
  if (fp->ctf_link_outputs != nullptr) {
    empty_outputs(fp);
  } else {
    fp->ctf_link_outputs =
        ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, close_dict_value);
    if (fp->ctf_link_outputs == nullptr) return ctf_set_errno(fp, ENOMEM);
  }
  const uint32_t saved = fp->ctf_flags;
  int rc = 0;
  // Mapped units are merged first, since the main pass takes the merged dictionaries from the same
  // inputs table.
  if (fp->ctf_link_out_cu_mapping != nullptr) rc = cu_mapped_pass(fp);
  if (rc == 0) {
    rc = main_pass(fp);
  } else {
    // The inputs left over from a failed CU-mapped pass are not linked.
    if (fp->ctf_link_inputs != nullptr) ctf_dynhash_empty(fp->ctf_link_inputs);
  }
  // Restored after success and failure alike, so flags changed by the passes do not stay on fp.
  fp->ctf_flags = saved;
  // A link in which no input had CTF is not a failure.
  if (rc < 0 && ctf_errno(fp) != ECTF_NOCTFDATA) return -1;
  if ((flags & ctf_link_empty_cu_mappings) != 0 && fp->ctf_link_out_cu_mapping != nullptr) {
    ctf_next_t *it = nullptr;
    void *k, *v;
    int err;
    // Units that already have an output are found by name and left alone; the others get an empty
    // child. The new entries go into the outputs table, so the mapping being walked does not
    // change.
    while ((err = ctf_dynhash_next(fp->ctf_link_out_cu_mapping, &it, &k, &v)) == 0)
      if (create_per_cu(fp, nullptr, static_cast<const char *>(k)) == nullptr) {
        ctf_next_destroy(it);
        return -1;
      }
    if (err != ECTF_NEXT_END) {
      ctf_set_errno(fp, err);
      ctf_err_warn(fp, 1, err, "iteration error creating empty CUs");
      return -1;
    }
  }
  return 0;
}

// Keeps two tables in step: one from an input unit to its output unit, the other from an output
// unit to the set of its input units. The strings are copied, so the caller keeps its own.
int ctf_link_add_cu_mapping(ctf_dict *fp, const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return ctf_set_errno(fp, EINVAL);
  if (fp->ctf_link_outputs != nullptr && ctf_dynhash_elements(fp->ctf_link_outputs) > 0)
    return ctf_set_errno(fp, ECTF_LINKADDEDLATE);
  fp->ctf_link_state_free = link_state_free;
  if (fp->ctf_link_in_cu_mapping == nullptr)
    fp->ctf_link_in_cu_mapping =
        ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, free);
  if (fp->ctf_link_out_cu_mapping == nullptr)
    fp->ctf_link_out_cu_mapping =
        ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, [](void *set) {
          ctf_dynhash_destroy(static_cast<ctf_dynhash_t *>(set));
        });
  if (fp->ctf_link_in_cu_mapping == nullptr || fp->ctf_link_out_cu_mapping == nullptr)
    return ctf_set_errno(fp, ENOMEM);
  // A unit belongs to one output at a time. Mapping "a.c" to "x" and then to "y" takes "a.c" out
  // of the set of "x"; "x" remains as a unit with an empty set. `old` lives in the first table, so
  // it is used before the removal there.
  if (auto *old = static_cast<const char *>(ctf_dynhash_lookup(fp->ctf_link_in_cu_mapping, from))) {
    auto *set = static_cast<ctf_dynhash_t *>(ctf_dynhash_lookup(fp->ctf_link_out_cu_mapping, old));
    if (!ctf_assert(fp, set != nullptr)) return -1;
    ctf_dynhash_remove(set, from);
    ctf_dynhash_remove(fp->ctf_link_in_cu_mapping, from);
  }
  char *k = strdup(from), *v = strdup(to);
  if (k == nullptr || v == nullptr || ctf_dynhash_insert(fp->ctf_link_in_cu_mapping, k, v) < 0) {
    free(k);
    free(v);
    return ctf_set_errno(fp, ENOMEM);
  }
  auto *set = static_cast<ctf_dynhash_t *>(ctf_dynhash_lookup(fp->ctf_link_out_cu_mapping, to));
  if (set == nullptr) {
    char *ok = strdup(to);
    // A set of names: the keys matter and the values stay null.
    set = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, nullptr);
    if (ok == nullptr || set == nullptr ||
        ctf_dynhash_insert(fp->ctf_link_out_cu_mapping, ok, set) < 0) {
      free(ok);
      ctf_dynhash_destroy(set);
      return ctf_set_errno(fp, ENOMEM);
    }
  }
  char *sk = strdup(from);
  if (sk == nullptr || ctf_dynhash_insert(set, sk, nullptr) < 0) {
    free(sk);
    return ctf_set_errno(fp, ENOMEM);
  }
  return 0;
}

// Has to follow ctf_link, which makes the children, and to precede ctf_link_shuffle_symbols, which
// looks up symbol names among these strings. On failure it returns the negated error code.
int ctf_link_associate_strtab(ctf_dict *fp, ctf_link_strtab_string_f add_string, void *arg) {
  if (fp->ctf_static_types != 0) {
    ctf_set_errno(fp, ECTF_RDONLY);
    return -ECTF_RDONLY;
  }
  // Running out of memory is remembered and the loop goes on, so the callback is still called
  // until it has no more strings.
  int err = 0;
  const char *str;
  uint32_t offset;
  while ((str = add_string(&offset, arg)) != nullptr) {
    if (!ctf_str_add_external(fp, str, offset)) err = ENOMEM;
    // Children are written as dictionaries of their own and need the strings as well, to be able
    // to refer to them.
    if (fp->ctf_link_outputs != nullptr) {
      ctf_next_t *it = nullptr;
      void *k, *v;
      while (ctf_dynhash_next(fp->ctf_link_outputs, &it, &k, &v) == 0)
        if (!ctf_str_add_external(static_cast<ctf_dict *>(v), str, offset)) err = ENOMEM;
    }
  }
  if (err != 0) {
    ctf_set_errno(fp, err);
    return -err;
  }
  return 0;
}

int ctf_link_add_symbol(ctf_dict *fp, ctf_link_sym_t *sym) {
  // After a failed allocation the remaining symbols are refused at once, so a list with gaps is
  // not built up.
  if (ctf_errno(fp) == ENOMEM) return -ENOMEM;
  if (fp->ctf_static_types != 0) {
    ctf_set_errno(fp, ECTF_RDONLY);
    return -1;
  }
  // Symbols of other types are dropped and reported as success, so the link editor can hand over
  // its whole table.
  if (ctf_symtab_skippable(sym) || (sym->st_type != 1 && sym->st_type != 2)) return 0;
  auto *item = static_cast<ctf_link_sym_item *>(calloc(1, sizeof(ctf_link_sym_item)));
  if (item == nullptr) {
    ctf_dynhash_destroy(fp->ctf_linker_syms);
    fp->ctf_linker_syms = nullptr;
    ctf_set_errno(fp, ENOMEM);
    return -ENOMEM;
  }
  // Copies the structure but not the name. A name given as a pointer must stay valid after this
  // call, since ctf_link_shuffle_symbols uses the same pointer as a hash key.
  item->cid_sym = *sym;
  ctf_list_append(&fp->ctf_pending_syms, item);
  return 0;
}

// Turns the queued symbols into two views: ctf_linker_syms by name, which owns them, and
// ctf_linker_sym_index by symbol number, which points into it. The queue is empty afterwards, and
// a failure drops both views.
int ctf_link_shuffle_symbols(ctf_dict *fp) {
  if (fp->ctf_static_types != 0) {
    ctf_set_errno(fp, ECTF_RDONLY);
    return -ECTF_RDONLY;
  }
  int err = 0;
  // The index points into ctf_linker_syms, whose entries may be replaced below, so it is discarded
  // first and built again at the end.
  free(fp->ctf_linker_sym_index);
  fp->ctf_linker_sym_index = nullptr;
  if (fp->ctf_linker_syms == nullptr) {
    // No key destructor, since a key is the symbol's own st_name, which the table does not own;
    // the values are freed.
    fp->ctf_linker_syms = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, free);
    if (fp->ctf_linker_syms == nullptr) {
      err = ENOMEM;
      goto fail;
    }
  }
  while (auto *item = ctf_list_first<ctf_link_sym_item>(&fp->ctf_pending_syms)) {
    // Taken off the list before anything can fail, so that each path below frees the item itself
    // and the cleanup at `fail` does not meet it again.
    ctf_list_delete(&fp->ctf_pending_syms, item);
    ctf_link_sym_t &sym = item->cid_sym;
    // The link editor may give a name as an offset into its string table; it is resolved through
    // the strings from ctf_link_associate_strtab.
    if (sym.st_name == nullptr && sym.st_nameidx_set) {
      sym.st_name = ctf_strraw(fp, CTF_SET_STID(sym.st_nameidx, CTF_STRTAB_1));
      sym.st_nameidx_set = 0;
    }
    if (sym.st_name == nullptr) {
      // A name outside the strings handed over: leave this symbol out.
      ctf_err_warn(fp, 1, 0, "symbol %u has a name that cannot be resolved: skipped",
                   unsigned(sym.st_symidx));
      free(item);
      continue;
    }
    // Tested again because a symbol given by offset had no name yet when it was queued.
    if (ctf_symtab_skippable(&sym)) {
      free(item);
      continue;
    }
    ctf_debug_printf("symbol from linker: %s (%x)\n", sym.st_name, unsigned(sym.st_symidx));
    auto *copy = static_cast<ctf_link_sym_t *>(malloc(sizeof(ctf_link_sym_t)));
    if (copy == nullptr) {
      free(item);
      err = ENOMEM;
      goto fail;
    }
    *copy = sym;
    free(item);
    // The last symbol of a name wins: with "x" at 3 and then at 9, the entry for 3 is freed and 9
    // stays. Removing it first also makes the table use the key pointer of the new copy.
    ctf_dynhash_remove(fp->ctf_linker_syms, copy->st_name);
    if (ctf_dynhash_insert(fp->ctf_linker_syms, const_cast<char *>(copy->st_name), copy) < 0) {
      free(copy);
      err = ENOMEM;
      goto fail;
    }
    // The highest number seen sets the size of the index below.
    if (copy->st_symidx > fp->ctf_dynsymmax) fp->ctf_dynsymmax = copy->st_symidx;
  }
  if (ctf_dynhash_elements(fp->ctf_linker_syms) == 0) {
    ctf_debug_printf("No symbols: not a final link.\n");
    ctf_dynhash_destroy(fp->ctf_linker_syms);
    fp->ctf_linker_syms = nullptr;
    return 0;
  }
  {
    // Counted in 64 bits: ctf_dynsymmax + 1 must not wrap.
    uint64_t entries = uint64_t{fp->ctf_dynsymmax} + 1;
    // Symbols numbered 2 and 5 need six slots; 0, 1, 3 and 4 stay null, so a reader of the index
    // must expect null where no symbol was recorded.
    fp->ctf_linker_sym_index = static_cast<ctf_link_sym_t **>(calloc(entries, sizeof(ctf_link_sym_t *)));
    if (fp->ctf_linker_sym_index == nullptr) {
      err = ENOMEM;
      goto fail;
    }
    ctf_next_t *it = nullptr;
    void *k, *v;
    while (ctf_dynhash_next(fp->ctf_linker_syms, &it, &k, &v) == 0) {
      auto *s = static_cast<ctf_link_sym_t *>(v);
      if (!ctf_assert(fp, s->st_symidx <= fp->ctf_dynsymmax)) {
        ctf_next_destroy(it);
        err = ECTF_INTERNAL;
        goto fail;
      }
      fp->ctf_linker_sym_index[s->st_symidx] = s;
    }
  }
  return 0;
fail:
  ctf_dynhash_destroy(fp->ctf_linker_syms);
  fp->ctf_linker_syms = nullptr;
  free(fp->ctf_linker_sym_index);
  fp->ctf_linker_sym_index = nullptr;
  // Symbols still waiting are freed too, so a later call does not start with the rest of a failed
  // one.
  while (void *item = ctf_list_first<void>(&fp->ctf_pending_syms)) {
    ctf_list_delete(&fp->ctf_pending_syms, item);
    free(item);
  }
  ctf_set_errno(fp, err);
  return -err;
}

unsigned char *ctf_link_write(ctf_dict *fp, size_t *size, size_t threshold) {
  *size = 0;
  // Set on fp here and on the children further down for the time of writing; both ways out of the
  // function clear it again.
  fp->ctf_flags |= LCTF_LINKING;
  if (fp->ctf_link_inputs != nullptr) {
    ctf_next_t *it = nullptr;
    void *k, *v;
    int err;
    while ((err = ctf_dynhash_next(fp->ctf_link_inputs, &it, &k, &v)) == 0) {
      auto *in = static_cast<ctf_link_input_t *>(v);
      if (in->clin_arc == nullptr) continue;
      int oerr = 0;
      ctf_dict *d = ctf_dict_open(in->clin_arc, nullptr, &oerr);
      if (d == nullptr) continue;
      const ctf_header_t *h = d->ctf_header;
      // Equal offsets mean that there is no function info to lose, so an old input without any
      // draws no warning.
      if (h != nullptr && (h->cth_preamble.ctp_flags & CTF_F_NEWFUNCINFO) == 0 &&
          h->cth_varoff != h->cth_funcoff)
        ctf_err_warn(fp, 1, 0,
                     "linker input %s has CTF func info but uses an old, unreleased func info "
                     "format: this func info section will be dropped.",
                     in->clin_filename);
      ctf_dict_close(d);
    }
    if (err != ECTF_NEXT_END) ctf_err_warn(fp, 1, err, "error checking for outdated inputs");
  }
  std::vector<archive_entry> entries;
  std::vector<char *> changed;
  if (fp->ctf_link_outputs != nullptr) {
    ctf_next_t *it = nullptr;
    void *k, *v;
    // Sorted by name, so that the same set of children gives the same member order each time.
    while (ctf_dynhash_next_sorted(fp->ctf_link_outputs, &it, &k, &v, ctf_dynhash_sort_by_name,
                                   nullptr) == 0) {
      const char *name = static_cast<const char *>(k);
      if (fp->ctf_link_memb_name_changer != nullptr)
        if (char *n = fp->ctf_link_memb_name_changer(fp, name, fp->ctf_link_memb_name_changer_arg)) {
          // Kept so that `release` can free it on either way out.
          changed.push_back(n);
          name = n;
        }
      entries.push_back({name, static_cast<ctf_dict *>(v)});
    }
  }
  auto release = [&] {
    for (char *c : changed) free(c);
  };
  // Without children the result is a plain dictionary image and not an archive.
  if (entries.empty()) {
    unsigned char *buf = ctf_write_mem(fp, size, threshold);
    fp->ctf_flags &= ~LCTF_LINKING;
    release();
    return buf;
  }
  std::string parent_name = ".ctf";
  if (fp->ctf_link_memb_name_changer != nullptr)
    if (char *n = fp->ctf_link_memb_name_changer(fp, ".ctf", fp->ctf_link_memb_name_changer_arg)) {
      // Children record the name of their parent's member, so they must learn the new one or the
      // parent could not be found under it.
      parent_name = n;
      free(n);
      for (archive_entry &e : entries) ctf_parent_name_set(e.fp, parent_name.c_str());
    }
  // The two vectors run in parallel with the parent in front. The name pointers point into
  // parent_name and the strings in `entries`, so neither may be changed until the archive is
  // written.
  std::vector<const char *> names{parent_name.c_str()};
  std::vector<ctf_dict *> dicts{fp};
  for (archive_entry &e : entries) {
    names.push_back(e.name.c_str());
    dicts.push_back(e.fp);
    e.fp->ctf_link_flags = fp->ctf_link_flags;
    e.fp->ctf_flags |= LCTF_LINKING;
  }
  // Moves on ahead of each call, so the message at the end names the step that failed.
  const char *step = "tempfile creation";
  unsigned char *buf = nullptr;
  long end = 0;
  // The archive writer wants a file descriptor, so the archive goes through a temporary file,
  // which vanishes when it is closed.
  FILE *f = tmpfile();
  if (f != nullptr) {
    step = "archive writing";
    if (int e = ctf_arc_write_fd(fileno(f), dicts.data(), dicts.size(), names.data(), threshold);
        e == 0) {
      step = "seeking to end";
      if (fseek(f, 0, SEEK_END) == 0) {
        step = "filesize determination";
        if ((end = ftell(f)) >= 0) {
          step = "filepos resetting";
          if (fseek(f, 0, SEEK_SET) == 0) {
            step = "CTF archive buffer allocation";
            // The extra byte keeps the request above zero, as malloc(0) may return null and would
            // look like a failure.
            if ((buf = static_cast<unsigned char *>(malloc(size_t(end) + 1))) != nullptr) {
              step = "reading archive from temporary file";
              if (fread(buf, 1, size_t(end), f) != size_t(end)) {
                free(buf);
                buf = nullptr;
              }
            }
          }
        }
      }
    } else {
      ctf_set_errno(fp, e);
    }
    fclose(f);
  }
  for (archive_entry &e : entries) e.fp->ctf_flags &= ~LCTF_LINKING;
  fp->ctf_flags &= ~LCTF_LINKING;
  release();
  if (buf == nullptr) {
    // A code already set on fp, such as the one from the archive writer, is kept. Otherwise errno
    // is used, and EIO stands in when that is zero too, so a failure does not come without a code.
    if (ctf_errno(fp) == 0) ctf_set_errno(fp, errno != 0 ? errno : EIO);
    ctf_err_warn(fp, 0, 0, "cannot write archive in link: %s failure", step);
    return nullptr;
  }
  *size = size_t(end);
  // The buffer comes from malloc and belongs to the caller.
  return buf;
}
