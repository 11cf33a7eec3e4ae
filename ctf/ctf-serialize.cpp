// Writing dictionaries.
//
// ctf_serialize builds a fresh version-4 image from everything a dictionary
// holds: the types of its image, the types, variables and symbol types
// added since, and (during a link) the symbols the linker reported, which
// decide the order and padding of the symbol-type sections. Names become
// string references that the string layer patches once the new string
// table is laid out. ctf_write_mem then compresses the body above a size
// threshold and swaps it to the other byte order when asked.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "ctf/ctf-impl.h"

namespace {

// These flags are or-ed into emit_state::flags. EMIT_FUNCTION picks the function table over the
// object table, EMIT_PAD walks symbols by index and writes zeros for untyped ones, and
// FORCE_INDEXED takes names as given without consulting the reported symbols.
constexpr int CTF_SYMTYPETAB_EMIT_FUNCTION = 1;
constexpr int CTF_SYMTYPETAB_EMIT_PAD = 2;
constexpr int CTF_SYMTYPETAB_FORCE_INDEXED = 4;


// The table stores the type ID itself in the value pointer, so it is cast back rather than
// dereferenced. Callers must test *found, since the returned number alone does not tell a missing
// name from a stored zero.
uint32_t type_of(ctf_dynhash_t *h, const char *name, bool *found) {
  void *value = nullptr;
  *found = ctf_dynhash_lookup_kv(h, name, nullptr, &value) != 0;
  return uint32_t(reinterpret_cast<uintptr_t>(value));
}

// What the writer learns about one symbol-type section before laying out.
struct symtypetab_size {
  // Names that have a type and will be written.
  size_t typed = 0;
  // Highest symbol index among the typed names; padding never reaches beyond it.
  uint32_t max = 0;
  // Bytes for the typed entries alone, four each.
  size_t unpadded = 0;
  // Bytes of zero entries a padded layout would add for untyped symbols.
  size_t pads = 0;
  // Bytes of the parallel name index an unpadded layout needs.
  size_t index = 0;
};

// Everything the emitters need to decide about one section. symfp differs from fp when a child
// uses the symbols reported to its parent.
struct emit_state {
  ctf_dict *fp;
  ctf_dict *symfp; // the dictionary holding the reported symbols
  int flags;       // CTF_SYMTYPETAB_*
};

// Measures one section while filtering by the reported symbols; removes
// names the linker did not report or reported with the other type.
int measure_filtered(ctf_dict *fp, ctf_dict *symfp, int functions, symtypetab_size *sz) {
  ctf_dynhash_t *h = functions ? fp->ctf_func_types : fp->ctf_objt_types;
  // Matches the st_type values tested throughout: 1 for data objects, 2 for functions.
  const uint32_t want = functions ? 2 : 1;
  std::vector<const ctf_link_sym_t *> collected;
  ctf_next_t *it = nullptr;
  void *k = nullptr, *v = nullptr;
  int err;
  while ((err = ctf_dynhash_next(symfp->ctf_linker_syms, &it, &k, &v)) == 0) {
    auto *sym = static_cast<const ctf_link_sym_t *>(v);
    // Matching below is by name, so a symbol whose name is still only an index cannot be handled.
    // The iterator is destroyed by hand because the loop is left before its end, and the assertion
    // then records the error.
    if (sym->st_nameidx_set) {
      ctf_next_destroy(it);
      ctf_assert(fp, !sym->st_nameidx_set);
      return -1;
    }
    if (sym->st_type == want && !ctf_symtab_skippable(sym)) collected.push_back(sym);
  }
  if (err != ECTF_NEXT_END) {
    ctf_queue_message(fp, 0, err, "iterating over linker-known symbols during serialization");
    return ctf_set_errno(fp, err);
  }
  // Names to drop are copied and removed only after the walk, so the table does not change under
  // its iterator and no removal depends on a key the table itself holds.
  std::vector<std::string> drop;
  std::vector<const ctf_link_sym_t *> typed;
  while ((err = ctf_dynhash_next(h, &it, &k, nullptr)) == 0) {
    auto *name = static_cast<const char *>(k);
    auto *sym = static_cast<const ctf_link_sym_t *>(ctf_dynhash_lookup(symfp->ctf_linker_syms, name));
    if (sym == nullptr) {
      drop.emplace_back(name);
      continue;
    }
    // A skippable symbol is neither counted nor dropped: it stays in the table, and entry_for
    // refuses it when the section is written.
    if (ctf_symtab_skippable(sym)) continue;
    if (sym->st_type != want) {
      ctf_queue_message(fp, 1, 0,
                        functions ? "symbol %s (%x) added to CTF as a function but is of type %x.  "
                                    "The symbol type lookup tables are probably corrupted"
                                  : "symbol %s (%x) added to CTF as a data object but is of type "
                                    "%x.  The symbol type lookup tables are probably corrupted",
                        name, sym->st_symidx, sym->st_type);
      drop.emplace_back(name);
      continue;
    }
    sz->typed++;
    if (sym->st_symidx > sz->max) sz->max = sym->st_symidx;
    typed.push_back(sym);
  }
  if (err != ECTF_NEXT_END) {
    ctf_queue_message(fp, 0, err, "iterating over CTF symtypetab during serialization");
    return ctf_set_errno(fp, err);
  }
  for (const std::string &name : drop) ctf_dynhash_remove(h, name.c_str());
  // Sorted by pointer, purely so that the membership test below can use a binary search.
  std::sort(typed.begin(), typed.end());
  // Only untyped symbols up to the highest typed index need a pad. With symbols of this type at 1,
  // 2, 5 and 7 and types for 1 and 5, max is 5, so symbol 2 adds 4 bytes and symbol 7 adds none;
  // unpadded is 8.
  for (const ctf_link_sym_t *sym : collected)
    if (!std::binary_search(typed.begin(), typed.end(), sym) && sym->st_symidx <= sz->max)
      sz->pads += 4;
  sz->unpadded = sz->index = 4 * sz->typed;
  return 0;
}

// Whether `name` gets an entry in this section, and its type.
bool entry_for(const emit_state &st, const char *name, const ctf_link_sym_t *sym,
               uint32_t *type, bool *has_type) {
  // When filtering, a name must be a reported, non-skippable symbol of this section's type and
  // absent from the opposite table. Returning true with *has_type false means the symbol belongs
  // here but has no type: a padded section writes zero for it, an indexed one passes over it. With
  // FORCE_INDEXED the result is always true, and *has_type alone separates objects from functions
  // in the shared name list.
  ctf_dict *fp = st.fp;
  const bool functions = st.flags & CTF_SYMTYPETAB_EMIT_FUNCTION;
  ctf_dynhash_t *h = functions ? fp->ctf_func_types : fp->ctf_objt_types;
  ctf_dynhash_t *other = functions ? fp->ctf_objt_types : fp->ctf_func_types;
  if (!(st.flags & CTF_SYMTYPETAB_FORCE_INDEXED)) {
    if (sym == nullptr || sym->st_type != (functions ? 2u : 1u)) return false;
    if (ctf_symtab_skippable(sym)) return false;
    bool in_other;
    type_of(other, name, &in_other);
    if (in_other) return false;
  }
  *type = type_of(h, name, has_type);
  return true;
}

// Writes the type IDs of one section, in symbol-index order when padded and in the order of names
// otherwise. The choice of entries has to agree with the sizes measured earlier, because size is
// the exact room reserved in the image.
int emit_symtypetab(const emit_state &st, const std::vector<const char *> &names,
                    unsigned char *dp, size_t size) {
  ctf_dict *fp = st.fp;
  const bool pad = st.flags & CTF_SYMTYPETAB_EMIT_PAD;
  // The padded walk covers slots 0 to ctf_dynsymmax inclusive, hence the extra one.
  size_t n = pad ? size_t{st.symfp->ctf_dynsymmax} + 1 : names.size();
  ctf_debug_printf("Emitting table of size %i, outmax %u, %u symtypetab entries, flags %i\n",
              int(size), pad ? st.symfp->ctf_dynsymmax : 0u, unsigned(n), st.flags);
  if (size == 0 || n == 0) return 0;
  size_t off = 0;
  uint32_t max = 0;
  // A first pass finds the highest typed index, so that the second can stop there and leave out
  // trailing pads, just as measure_filtered did when it counted them.
  if (pad)
    for (size_t i = 0; i < n; i++) {
      const ctf_link_sym_t *sym = st.symfp->ctf_linker_sym_index[i];
      uint32_t type;
      bool has_type;
      if (sym == nullptr || !entry_for(st, sym->st_name, sym, &type, &has_type)) continue;
      if (has_type && sym->st_symidx > max) max = sym->st_symidx;
    }
  for (size_t i = 0; i < n; i++) {
    const ctf_link_sym_t *sym = nullptr;
    const char *name;
    if (pad) {
      sym = st.symfp->ctf_linker_sym_index[i];
      // A slot with no symbol takes no space at all; only reported symbols of this section's type
      // get a pad.
      if (sym == nullptr) continue;
      name = sym->st_name;
    } else {
      name = names[i];
      if (!(st.flags & CTF_SYMTYPETAB_FORCE_INDEXED))
        sym = static_cast<const ctf_link_sym_t *>(ctf_dynhash_lookup(st.symfp->ctf_linker_syms, name));
    }
    uint32_t type;
    bool has_type;
    if (!entry_for(st, name, sym, &type, &has_type)) continue;
    // Without padding an untyped name has no entry, and the index leaves it out on the same test.
    if (!pad && !has_type) continue;
    if (!ctf_assert(fp, off + 4 <= size)) return -1;
    ctf_wr32(dp + off, has_type ? type : 0);
    off += 4;
    // Everything after the last typed symbol would be padding that was not measured.
    if (pad && sym->st_symidx == max) break;
  }
  return 0;
}

// Writes the names belonging to an unpadded section. It walks the same list with the same tests as
// emit_symtypetab, so the nth name here describes the nth type there; a change to the filtering of
// one must be made in the other.
int emit_symtypetab_index(const emit_state &st, const std::vector<const char *> &names,
                          unsigned char *dp, size_t size) {
  ctf_dict *fp = st.fp;
  ctf_debug_printf("Emitting index of size %i, %u entries reported by linker, flags %i\n", int(size),
              unsigned(names.size()), st.flags);
  // A padded section is looked up by position and has no index.
  if (!ctf_assert(fp, !(st.flags & CTF_SYMTYPETAB_EMIT_PAD))) return -1;
  size_t off = 0;
  for (const char *name : names) {
    const ctf_link_sym_t *sym = nullptr;
    if (!(st.flags & CTF_SYMTYPETAB_FORCE_INDEXED)) {
      sym = static_cast<const ctf_link_sym_t *>(ctf_dynhash_lookup(st.symfp->ctf_linker_syms, name));
      // When filtering, names are the keys of this very table, so a miss means that the two have
      // come apart.
      if (!ctf_assert(fp, sym != nullptr)) return -1;
    }
    uint32_t type;
    bool has_type;
    if (!entry_for(st, name, sym, &type, &has_type) || !has_type) continue;
    if (!ctf_assert(fp, off + 4 <= size)) return -1;
    // Only a reference is registered here; the string offset arrives when the string table is
    // written, so dp must stay in place until then.
    ctf_str_add_ref(fp, name, reinterpret_cast<uint32_t *>(dp + off));
    off += 4;
  }
  return 0;
}

// Returns pointers to the table's own keys, not copies, so they last only while those entries do.
// Without sorting, the order is whatever the table's iteration gives.
std::vector<const char *> sorted_keys(ctf_dynhash_t *h, bool sort) {
  std::vector<const char *> keys;
  ctf_next_t *it = nullptr;
  void *k = nullptr;
  while (ctf_dynhash_next(h, &it, &k, nullptr) == 0) keys.push_back(static_cast<const char *>(k));
  if (sort)
    std::sort(keys.begin(), keys.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });
  return keys;
}

// Size of an added type in the written image.
size_t dyn_type_size(ctf_dict *fp, const ctf_dyn_type_t *dtd) {
  uint32_t kind = LCTF_INFO_KIND(fp, dtd->dtd_data.ctt_info);
  uint32_t vlen = LCTF_INFO_VLEN(fp, dtd->dtd_data.ctt_info);
  // The sentinel in ctt_size means that the real size is split over two 32-bit halves.
  uint64_t size = dtd->dtd_data.ctt_size == CTF_LSIZE_SENT
                      ? (uint64_t{dtd->dtd_data.ctt_lsizehi} << 32) | dtd->dtd_data.ctt_lsizelo
                      : dtd->dtd_data.ctt_size;
  // The long header is used only if the size really needs it. ctf_serialize repeats this condition
  // when writing, and the two must stay identical or the type section will not fill its reserved
  // space.
  size_t fixed = (dtd->dtd_data.ctt_size == CTF_LSIZE_SENT && size > CTF_MAX_SIZE)
                     ? sizeof(ctf_type_t)
                     : sizeof(ctf_stype_t);
  ssize_t vbytes = fp->ctf_ops->vlen_bytes(fp, kind, size, vlen);
  return fixed + size_t(vbytes < 0 ? 0 : vbytes);
}

// Orders (name, type) pairs by name; the unnamed third argument is the context pointer that
// ctf_qsort_r passes through.
int var_compare(const void *a, const void *b, void *) {
  auto *one = static_cast<const std::pair<const char *, ctf_id_t> *>(a);
  auto *two = static_cast<const std::pair<const char *, ctf_id_t> *>(b);
  return strcmp(one->first, two->first);
}

} // namespace

// Returns a heap buffer that the caller frees, with its length in *bufsiz, or null with the error
// set on fp. It also changes fp: symbols and variables from the image are added to the dynamic
// tables, and filtered symbols and redundant variables are removed. All of that must happen before
// sizes are taken, as later steps fill space computed once.
unsigned char *ctf_serialize(ctf_dict *fp, size_t *bufsiz) {
  // An upgraded version-1 child numbers its types in a range the current
  // format cannot express.
  if ((fp->ctf_flags & LCTF_CHILD) && fp->ctf_parent_max == CTF_MAX_PTYPE_V1) {
    ctf_set_errno(fp, ECTF_NOTSUP);
    return nullptr;
  }

  // 1. The image's symbol types become added ones.
  for (int functions = 0; functions <= 1; functions++) {
    // Symbols are gathered first and added afterwards, so the iteration does not run while the
    // tables are being extended.
    std::vector<std::pair<std::string, ctf_id_t>> syms;
    ctf_next_t *it = nullptr;
    const char *name;
    ctf_id_t type;
    while ((type = ctf_symbol_next(fp, &it, &name, functions)) != CTF_ERR)
      syms.emplace_back(name != nullptr ? name : "", type);
    // Reaching the end is also reported as an error code; anything else is a real failure.
    if (ctf_errno(fp) != ECTF_NEXT_END) return nullptr;
    for (auto &[symname, symtype] : syms) {
      if (symname.empty()) continue;
      // A duplicate is harmless: the entry already present is kept.
      if (ctf_add_funcobjt_sym_forced(fp, functions, symname.c_str(), symtype) < 0 &&
          ctf_errno(fp) != ECTF_DUPLICATE)
        return nullptr;
    }
  }
  // Clears the end-of-iteration or duplicate code left by the loop above.
  fp->ctf_errcode = 0;

  // 2. The mode.
  ctf_dict *symfp = fp;
  // A child with no reported symbols of its own uses its parent's.
  if (fp->ctf_linker_syms == nullptr && fp->ctf_parent_dict != nullptr &&
      fp->ctf_parent_dict->ctf_linker_syms != nullptr)
    symfp = fp->ctf_parent_dict;
  const bool linking = (fp->ctf_flags & LCTF_LINKING) != 0;
  const bool relocatable = (fp->ctf_link_flags & ctf_link_relocatable) != 0;
  // Without reported symbols there is nothing to filter by: the symbol
  // types are written indexed rather than lost.
  const bool filter = linking && !relocatable && symfp->ctf_linker_syms != nullptr &&
                      symfp->ctf_linker_sym_index != nullptr;
  // Only a relocatable link leaves the names in table order.
  const bool sort_names = !linking || !relocatable;
  int symflags = filter ? 0 : CTF_SYMTYPETAB_FORCE_INDEXED;
  uint8_t hdrflags = filter ? (CTF_F_NEWFUNCINFO | CTF_F_IDXSORTED | CTF_F_DYNSTR)
                            : (CTF_F_NEWFUNCINFO | CTF_F_DYNSTR);

  // 3-4. Measure, and choose padded or indexed for each section.
  symtypetab_size objt, func;
  // Both calls can remove names from fp's tables, so they must precede every use of those tables
  // for sizing or output.
  if (filter) {
    if (measure_filtered(fp, symfp, 0, &objt) < 0 || measure_filtered(fp, symfp, 1, &func) < 0)
      return nullptr;
  } else {
    // Without a filter every entry is written, with an index and no pads.
    objt.typed = ctf_dynhash_elements(fp->ctf_objt_types);
    func.typed = ctf_dynhash_elements(fp->ctf_func_types);
    objt.unpadded = objt.index = 4 * objt.typed;
    func.unpadded = func.index = 4 * func.typed;
  }
  ctf_debug_printf("Object symtypetab: %i objects, max %i, unpadded size %i, %i bytes of pads, index "
              "size %i\n",
              int(objt.typed), int(objt.max), int(objt.unpadded), int(objt.pads), int(objt.index));
  ctf_debug_printf("Function symtypetab: %i functions, max %i, unpadded size %i, %i bytes of pads, "
              "index size %i\n",
              int(func.typed), int(func.max), int(func.unpadded), int(func.pads), int(func.index));
  // The indexed layout is the default; a section that switches to padding gives up its index.
  size_t objt_size = objt.unpadded, func_size = func.unpadded;
  size_t objtidx_size = objt.index, funcidx_size = func.index;
  bool objt_padded = false, func_padded = false;
  if (filter) {
    // Padding wins while pads take less than three quarters of the padded section. Two typed
    // symbols and five pads give 28 * 0.75 = 21 > 20, so 28 bytes are written padded. A sixth pad
    // gives 32 * 0.75 = 24, not above 24, and the section is indexed instead. An empty section
    // stays indexed at size zero.
    if (double(objt.unpadded + objt.pads) * 0.75 > double(objt.pads)) {
      objt_size = objt.unpadded + objt.pads;
      objtidx_size = 0;
      objt_padded = true;
    }
    if (double(func.unpadded + func.pads) * 0.75 > double(func.pads)) {
      func_size = func.unpadded + func.pads;
      funcidx_size = 0;
      func_padded = true;
    }
  }

  // 5. Variables that only repeat a symbol's type go.
  if (filter) {
    ctf_dyn_var_t *dvd, *nvd;
    for (dvd = ctf_list_first<ctf_dyn_var_t>(&fp->ctf_dyn_vars); dvd != nullptr; dvd = nvd) {
      // Fetched before the body, which may delete dvd.
      nvd = ctf_list_next(dvd);
      if (ctf_dynhash_lookup(symfp->ctf_linker_syms, dvd->dvd_name) == nullptr) continue;
      bool found;
      uint32_t t = type_of(fp->ctf_objt_types, dvd->dvd_name, &found);
      if (!found) t = type_of(fp->ctf_func_types, dvd->dvd_name, &found);
      // A variable whose type differs from the symbol's carries information of its own and stays.
      if (found && t == dvd->dvd_type) ctf_dyn_var_delete(fp, dvd);
    }
  }

  // 6. The image's variables become added ones.
  for (unsigned long i = 0; i < fp->ctf_static_nvars; i++) {
    ctf_variable_t v;
    // Copied out bytewise, so the image's entries need no particular alignment.
    memcpy(&v, reinterpret_cast<const unsigned char *>(fp->ctf_static_vars) + i * sizeof(v),
           sizeof(v));
    const char *name = ctf_strptr(fp, v.ctv_name);
    // A variable added since takes precedence over the image's one of the same name.
    if (ctf_dyn_var_lookup(fp, name) != nullptr) continue;
    if (ctf_add_variable_forced(fp, name, v.ctv_type) == CTF_ERR) return nullptr;
  }

  // 7. Sizes.
  size_t nvars = 0;
  for (auto *dvd = ctf_list_first<ctf_dyn_var_t>(&fp->ctf_dyn_vars); dvd != nullptr;
       dvd = ctf_list_next(dvd))
    nvars++;
  const ctf_header_t *cur = fp->ctf_header;
  // The type section runs up to the string table, so the difference of the two offsets is its
  // length.
  size_t static_types_len = cur->cth_stroff - cur->cth_typeoff;
  size_t type_size = static_types_len;
  for (auto *dtd = ctf_list_first<ctf_dyn_type_t>(&fp->ctf_dyn_types); dtd != nullptr;
       dtd = ctf_list_next(dtd))
    type_size += dyn_type_size(fp, dtd);

  // 8. The header.
  size_t body = objt_size + func_size + objtidx_size + funcidx_size + nvars * sizeof(ctf_variable_t) +
                type_size;
  // This bound also keeps each 32-bit offset computed below from wrapping.
  if (body > 0x7fffffffu) {
    ctf_set_errno(fp, EOVERFLOW);
    return nullptr;
  }
  // The zero fill matters: name fields that get no reference, and any tail of type data not
  // copied, are left as zero.
  auto *buf = static_cast<unsigned char *>(calloc(1, sizeof(ctf_header_t) + body));
  if (buf == nullptr) {
    ctf_set_errno(fp, EAGAIN);
    return nullptr;
  }
  ctf_header_t hdr{};
  hdr.cth_preamble = {CTF_MAGIC, CTF_VERSION, hdrflags};
  hdr.cth_objtoff = 0;
  // Offsets count from the end of the header, each being the previous one plus that section's
  // size, so an empty section shares its offset with the next. With 28 bytes of objects, 8 of
  // functions, no object index, 8 of function index and two 8-byte variables, the offsets run 28,
  // 36, 36, 44 and 60.
  hdr.cth_funcoff = uint32_t(objt_size);
  hdr.cth_objtidxoff = hdr.cth_funcoff + uint32_t(func_size);
  hdr.cth_funcidxoff = hdr.cth_objtidxoff + uint32_t(objtidx_size);
  hdr.cth_varoff = hdr.cth_funcidxoff + uint32_t(funcidx_size);
  hdr.cth_typeoff = hdr.cth_varoff + uint32_t(nvars * sizeof(ctf_variable_t));
  hdr.cth_stroff = hdr.cth_typeoff + uint32_t(type_size);
  // Filled in at the end, when the string table's length is known.
  hdr.cth_strlen = 0;
  auto *hp = reinterpret_cast<ctf_header_t *>(buf);
  memcpy(hp, &hdr, sizeof(hdr));
  // References point into buf itself, so they are made after the header is copied in and buf must
  // not move before the string table is written.
  if ((fp->ctf_flags & LCTF_CHILD) && fp->ctf_parent_name != nullptr)
    ctf_str_add_ref(fp, fp->ctf_parent_name, &hp->cth_parname);
  if (fp->ctf_cu_name != nullptr) ctf_str_add_ref(fp, fp->ctf_cu_name, &hp->cth_cuname);
  unsigned char *body_start = buf + sizeof(ctf_header_t);

  // 9-10. Symbol-type sections and their indexes.
  std::vector<const char *> names;
  // Two padded sections are driven by symbol index alone and need no name list.
  if (objtidx_size != 0 || funcidx_size != 0 || !objt_padded || !func_padded) {
    if (filter) {
      names = sorted_keys(symfp->ctf_linker_syms, true);
    } else {
      // Objects and functions share one list; each emitter skips the names that have no type in
      // its own table.
      names = sorted_keys(fp->ctf_objt_types, sort_names);
      std::vector<const char *> fnames = sorted_keys(fp->ctf_func_types, sort_names);
      names.insert(names.end(), fnames.begin(), fnames.end());
    }
  }
  emit_state objt_st{fp, symfp, symflags | (objt_padded ? CTF_SYMTYPETAB_EMIT_PAD : 0)};
  emit_state func_st{fp, symfp,
                     symflags | CTF_SYMTYPETAB_EMIT_FUNCTION |
                         (func_padded ? CTF_SYMTYPETAB_EMIT_PAD : 0)};
  ctf_debug_printf(objt_padded ? "Emitting unindexed objt symtypetab\n"
                          : "Emitting indexed objt symtypetab\n");
  if (emit_symtypetab(objt_st, names, body_start + hdr.cth_objtoff, objt_size) < 0) goto err;
  ctf_debug_printf(func_padded ? "Emitting unindexed func symtypetab\n"
                          : "Emitting indexed func symtypetab\n");
  if (emit_symtypetab(func_st, names, body_start + hdr.cth_funcoff, func_size) < 0) goto err;
  if (objtidx_size != 0 &&
      emit_symtypetab_index(objt_st, names, body_start + hdr.cth_objtidxoff, objtidx_size) < 0)
    goto err;
  if (funcidx_size != 0 &&
      emit_symtypetab_index(func_st, names, body_start + hdr.cth_funcidxoff, funcidx_size) < 0)
    goto err;

  {
    // 11. Variables, in name order.
    std::vector<std::pair<const char *, ctf_id_t>> vars;
    for (auto *dvd = ctf_list_first<ctf_dyn_var_t>(&fp->ctf_dyn_vars); dvd != nullptr;
         dvd = ctf_list_next(dvd))
      vars.emplace_back(dvd->dvd_name, dvd->dvd_type);
    ctf_qsort_r(vars.data(), vars.size(), sizeof(vars[0]), var_compare, nullptr);
    unsigned char *vp = body_start + hdr.cth_varoff;
    // Each entry is eight bytes: the name reference, then the type ID.
    for (size_t i = 0; i < vars.size(); i++) {
      ctf_str_add_ref(fp, vars[i].first, reinterpret_cast<uint32_t *>(vp + i * 8));
      ctf_wr32(vp + i * 8 + 4, uint32_t(vars[i].second));
    }

    // 12. Types: the image's as they are, then the added ones.
    unsigned char *t = body_start + hdr.cth_typeoff;
    if (static_types_len > 0) memcpy(t, fp->ctf_buf + cur->cth_typeoff, static_types_len);
    t += static_types_len;
    for (auto *dtd = ctf_list_first<ctf_dyn_type_t>(&fp->ctf_dyn_types); dtd != nullptr;
         dtd = ctf_list_next(dtd)) {
      uint32_t kind = LCTF_INFO_KIND(fp, dtd->dtd_data.ctt_info);
      uint32_t vlen = LCTF_INFO_VLEN(fp, dtd->dtd_data.ctt_info);
      uint64_t size = dtd->dtd_data.ctt_size == CTF_LSIZE_SENT
                          ? (uint64_t{dtd->dtd_data.ctt_lsizehi} << 32) | dtd->dtd_data.ctt_lsizelo
                          : dtd->dtd_data.ctt_size;
      const char *name = ctf_strraw(fp, dtd->dtd_data.ctt_name);
      if (dtd->dtd_data.ctt_name != 0 && name != nullptr && name[0] != '\0')
        ctf_str_add_ref(fp, name, reinterpret_cast<uint32_t *>(t));
      ctf_wr32(t + 4, dtd->dtd_data.ctt_info);
      // Must mirror dyn_type_size.
      if (dtd->dtd_data.ctt_size == CTF_LSIZE_SENT && size > CTF_MAX_SIZE) {
        ctf_wr32(t + 8, CTF_LSIZE_SENT);
        ctf_wr32(t + 12, dtd->dtd_data.ctt_lsizehi);
        ctf_wr32(t + 16, dtd->dtd_data.ctt_lsizelo);
        t += sizeof(ctf_type_t);
      } else {
        // A size stored in halves but small enough is folded into the short form: halves 0 and 64
        // are written as plain 64.
        ctf_wr32(t + 8, dtd->dtd_data.ctt_size == CTF_LSIZE_SENT ? uint32_t(size)
                                                             : dtd->dtd_data.ctt_size);
        t += sizeof(ctf_stype_t);
      }
      const unsigned char *v = dtd->dtd_vlen;
      switch (kind) {
      case CTF_K_STRUCT:
      case CTF_K_UNION:
        // Members are held in the long form in memory whatever the type's size, so input always
        // steps by ctf_lmember_t while output may use the shorter record.
        for (uint32_t i = 0; i < vlen; i++) {
          ctf_lmember_t m;
          memcpy(&m, v + i * sizeof(m), sizeof(m));
          const char *mname = m.ctlm_name != 0 ? ctf_strraw(fp, m.ctlm_name) : nullptr;
          // An unnamed member keeps this zero, as no reference is made for it.
          ctf_wr32(t, 0);
          if (mname != nullptr && mname[0] != '\0')
            ctf_str_add_ref(fp, mname, reinterpret_cast<uint32_t *>(t));
          // Below the threshold the record has a single 32-bit offset and the high half is not
          // written; otherwise both halves are, on either side of the type.
          if (size < CTF_LSTRUCT_THRESH) {
            ctf_wr32(t + 4, m.ctlm_offsetlo);
            ctf_wr32(t + 8, m.ctlm_type);
            t += sizeof(ctf_member_t);
          } else {
            ctf_wr32(t + 4, m.ctlm_offsethi);
            ctf_wr32(t + 8, m.ctlm_type);
            ctf_wr32(t + 12, m.ctlm_offsetlo);
            t += sizeof(ctf_lmember_t);
          }
        }
        break;
      case CTF_K_ENUM:
        for (uint32_t i = 0; i < vlen; i++) {
          // Enumerators are pairs of name and value; the name is re-registered because its offset
          // changes with the new string table, while the value is copied as it is.
          const char *ename = ctf_strraw(fp, ctf_rd32(v + i * 8));
          ctf_wr32(t, 0);
          if (ename != nullptr && ename[0] != '\0')
            ctf_str_add_ref(fp, ename, reinterpret_cast<uint32_t *>(t));
          memcpy(t + 4, v + i * 8 + 4, 4);
          t += 8;
        }
        break;
      // For the remaining kinds the data is copied without registering any names in it.
      default: {
        ssize_t vbytes = fp->ctf_ops->vlen_bytes(fp, kind, size, vlen);
        if (vbytes > 0) {
          // The allocation can be shorter than the space the format requires. With 12 bytes held
          // and 16 required, 12 are copied, the last 4 stay zero, and t still advances by 16.
          size_t have = size_t(vbytes) < dtd->dtd_vlen_alloc ? size_t(vbytes) : dtd->dtd_vlen_alloc;
          memcpy(t, v, have);
          t += vbytes;
        }
        break;
      }
      }
    }
    // 13. Every section ends where the next begins.
    if (!ctf_assert(fp, t == body_start + hdr.cth_stroff)) goto err;
  }

  {
    // 14. The string table, which patches every reference made above.
    const ctf_strs_writable_t *strtab = ctf_str_write_strtab(fp);
    if (strtab == nullptr) {
      if (ctf_errno(fp) != ECTF_INTERNAL) ctf_set_errno(fp, EAGAIN);
      goto err;
    }
    size_t total = sizeof(ctf_header_t) + body + strtab->cts_len;
    auto *grown = static_cast<unsigned char *>(realloc(buf, total));
    // A failed realloc leaves buf allocated, and the error path frees it.
    if (grown == nullptr) {
      ctf_set_errno(fp, EAGAIN);
      goto err;
    }
    buf = grown;
    memcpy(buf + sizeof(ctf_header_t) + body, strtab->cts_strs, strtab->cts_len);
    uint32_t strlen32 = uint32_t(strtab->cts_len);
    // The length goes into the header's own field, as nothing else in the header has changed.
    memcpy(buf + offsetof(ctf_header_t, cth_strlen), &strlen32, 4);
    *bufsiz = total;
    return buf;
  }

err:
  // References into the abandoned buffer must not be patched later.
  ctf_str_write_strtab(fp);
  // Comes after the call above, which can still write through references into buf.
  free(buf);
  return nullptr;
}

// Returns a buffer that the caller frees, or null with the error set. The header is never
// compressed, so a reader can see its flags before touching the body.
unsigned char *ctf_write_mem(ctf_dict *fp, size_t *size, size_t threshold) {
  // Setting the variable is enough; its value is not looked at.
  const bool foreign = getenv("VIVAVE_WRITE_FOREIGN_ENDIAN") != nullptr;
  size_t fsize = 0;
  unsigned char *flat = ctf_serialize(fp, &fsize);
  if (flat == nullptr) return nullptr;
  if (!ctf_assert(fp, fsize >= sizeof(ctf_header_t))) {
    free(flat);
    return nullptr;
  }
  // The comparison uses the whole image, header and string table included.
  const bool compress = fsize >= threshold;
  if (!compress && !foreign) {
    *size = fsize;
    return flat;
  }
  size_t body = fsize - sizeof(ctf_header_t);
  // The worst-case size for zlib, so incompressible data still fits.
  size_t bound = compress ? compressBound(body) : body;
  auto *buf = static_cast<unsigned char *>(malloc(sizeof(ctf_header_t) + bound));
  if (buf == nullptr) {
    ctf_queue_message(fp, 0, ENOMEM, "ctf_write_mem: cannot allocate %li bytes",
                      long(sizeof(ctf_header_t) + bound));
    ctf_set_errno(fp, ENOMEM);
    free(flat);
    return nullptr;
  }
  ctf_header_t hdr;
  memcpy(&hdr, flat, sizeof(hdr));
  // Set while the header is still in host order, before any swap.
  if (compress) hdr.cth_preamble.ctp_flags |= CTF_F_COMPRESS;
  if (foreign) {
    // The sections are swapped with the help of a header copy in host order, whose offsets are
    // still readable; hdr is flipped separately for output. Both happen before compression, so the
    // decompressed body is in the foreign order too.
    ctf_header_t host = hdr;
    ctf_flip_sections(fp, &host, flat + sizeof(ctf_header_t), 1);
    ctf_flip_header(&hdr);
  }
  memcpy(buf, &hdr, sizeof(hdr));
  if (compress) {
    // Holds the available room going in and the actual length coming out.
    uLongf compressed_len = bound;
    int rc = compress2(buf + sizeof(ctf_header_t), &compressed_len, flat + sizeof(ctf_header_t),
                       body, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) {
      ctf_queue_message(fp, 0, ECTF_COMPRESS, "zlib deflate err: %s", zError(rc));
      ctf_set_errno(fp, ECTF_COMPRESS);
      free(buf);
      free(flat);
      return nullptr;
    }
    *size = sizeof(ctf_header_t) + compressed_len;
  } else {
    memcpy(buf + sizeof(ctf_header_t), flat + sizeof(ctf_header_t), body);
    *size = fsize;
  }
  free(flat);
  return buf;
}

// Writes the whole image to fd, continuing after short writes. On failure some bytes may already
// have been written.
int ctf_compress_write(ctf_dict *fp, int fd, size_t threshold) {
  size_t size = 0;
  unsigned char *buf = ctf_write_mem(fp, &size, threshold);
  if (buf == nullptr) return -1;
  const unsigned char *p = buf;
  while (size > 0) {
    ssize_t len = write(fd, p, size);
    // An interrupted write is retried. A write of zero bytes sets no errno, so it is reported as
    // EIO instead of looping forever.
    if (len <= 0) {
      if (len < 0 && errno == EINTR) continue;
      int err = len < 0 ? errno : EIO;
      ctf_queue_message(fp, 0, err, "ctf_compress_write: error writing");
      ctf_set_errno(fp, err);
      free(buf);
      return -1;
    }
    p += len;
    size -= size_t(len);
  }
  free(buf);
  return 0;
}

// Every size reaches a threshold of zero, so the body is always compressed.
int ctf_compress_write_always(ctf_dict *fp, int fd) {
  return ctf_compress_write(fp, fd, 0);
}

// The largest size_t serves as a threshold that no image reaches. The byte-order setting still
// applies, as the image goes through ctf_write_mem.
int ctf_write_uncompressed(ctf_dict *fp, int fd) {
  return ctf_compress_write(fp, fd, static_cast<size_t>(-1));
}

// Hands the plain serialized image to zlib's gzip stream, so neither the compression threshold nor
// the byte-order setting of ctf_write_mem plays a part. The stream stays open for the caller.
int ctf_gzwrite(ctf_dict *fp, void *gzfile) {
  size_t size = 0;
  unsigned char *buf = ctf_serialize(fp, &size);
  if (buf == nullptr) return -1;
  const unsigned char *p = buf;
  while (size > 0) {
    // gzwrite takes an unsigned length but returns an int, so each call is capped at 1 GiB: an
    // image of 1.5 GiB goes out as 1 GiB and then 0.5 GiB.
    int len = gzwrite(static_cast<gzFile>(gzfile), p, unsigned(size > 0x40000000 ? 0x40000000 : size));
    if (len <= 0) {
      ctf_set_errno(fp, errno != 0 ? errno : EIO);
      free(buf);
      return -1;
    }
    p += len;
    size -= size_t(len);
  }
  free(buf);
  return 0;
}
