// Final order of .dynsym, the .hash header, the whole .gnu.hash section and
// the finished .dynstr.
//
// .gnu.hash wants the hashed symbols at the end of .dynsym, grouped by
// bucket, so that a bucket word can name the first symbol of its run and a
// chain word per symbol can tell (bit 0) where the run ends. A bloom filter
// in front (two bits per symbol) lets the loader reject most names that are
// not there without touching the buckets.
#include "objfile/elflink/elflink-dynsym.h"

#include "objfile/core/section.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elf-versions.h"
#include "objfile/elflink/elflink-dynamic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// String-valued tags whose values are .dynstr indexes until finalisation.
constexpr int64_t tag_soname = 14;
// These tags carry an index into the string builder, not a byte offset. finalize_dynamic_strings
// replaces it, so a new tag whose value is a string must be added both here and to that switch.
constexpr int64_t tag_rpath = 15;
constexpr int64_t tag_runpath = 29;
constexpr int64_t tag_depaudit = 0x6ffffefb;
constexpr int64_t tag_audit = 0x6ffffefc;
constexpr int64_t tag_auxiliary = 0x7ffffffd;
constexpr int64_t tag_filter = 0x7fffffff;

// Lets unique_ptr release malloc-family blocks with free, so the early returns in the sizing
// functions below do not leak their scratch arrays.
struct heap_free {
  void operator()(void *p) const { free(p); }
};
template <typename T> using heap_ptr = std::unique_ptr<T, heap_free>;

// The name hashed and looked up: versions never reach .dynstr.
std::string dynstr_name(const elf_link_hash_entry *h) {
  // Cuts at the first '@', so "foo@V1" and "foo@@V1" both become "foo". A name without '@' is
  // copied whole.
  const char *name = h->root.root.string;
  const char *at = strchr(name, '@');
  return at != nullptr ? std::string(name, size_t(at - name)) : std::string(name);
}

using hash_symbol_fn = bool (*)(elf_link_hash_entry *);

// A back end may narrow or widen the set of hashed symbols. Both traversals of size_gnu_hash must
// use the same predicate, otherwise the counts and the slots handed out would disagree.
hash_symbol_fn hash_symbol_of(const elf_backend_data *bed) {
  return bed->hash_symbol != nullptr ? bed->hash_symbol : _zorv_elf_hash_symbol;
}

// ---------------------------------------------------------------------------
// Renumbering

struct renumber_state {
  size_t count;
};

// First of the two numbering passes: only forced-local entries. The pre-increment means the first
// symbol gets count + 1, which leaves index 0 to the null symbol.
bool elf_link_renumber_local_hash_table_dynsyms(elf_link_hash_entry *h, void *data) {
  auto *st = static_cast<renumber_state *>(data);
  if (h->forced_local && h->dynsym_index != -1) h->dynsym_index = int64_t(++st->count);
  return true;
}

// Second pass, for the entries the first one skipped. Together the two passes give each hash table
// entry with a dynamic index exactly one new number.
bool elf_link_renumber_hash_table_dynsyms(elf_link_hash_entry *h, void *data) {
  auto *st = static_cast<renumber_state *>(data);
  if (!h->forced_local && h->dynsym_index != -1) h->dynsym_index = int64_t(++st->count);
  return true;
}

// ---------------------------------------------------------------------------
// Hash codes

struct collect_hash_codes {
  uint64_t *hashcodes;
  size_t count;
};

// Takes forced-local symbols too, unlike the .gnu.hash collector, whose default predicate rejects
// them. No bound check is needed: each entry seen here was numbered by the renumbering, so there
// are fewer of them than dynsymcount.
bool elf_collect_hash_codes(elf_link_hash_entry *h, void *data) {
  auto *c = static_cast<collect_hash_codes *>(data);
  if (h->dynsym_index == -1) return true;
  uint64_t hash = zorv_elf_sysv_hash(dynstr_name(h).c_str());
  c->hashcodes[c->count++] = hash;
  h->aux.hash_value = hash;
  return true;
}

// Shared by the two .gnu.hash traversals. The collecting pass fills hashcodes, nsyms and
// min_dynindx; size_gnu_hash derives the construction fields from them; the filling pass then uses
// up counts and advances indx and local_indx.
struct gnu_hash_state {
  zorv *output;
  hash_symbol_fn hash_symbol;
  uint32_t *hashcodes; // collected values, then by dynamic index (n more)
  size_t n;
  size_t nsyms;
  int64_t min_dynindx;
  // Construction.
  size_t bucketcount;
  // The first dynamic index that belongs to a hashed symbol; the chain words are numbered from
  // here.
  size_t symindx;
  // The next index to give an unhashed symbol that has to move in front of symindx.
  int64_t local_indx;
  uint32_t shift1;
  uint32_t shift2;
  uint32_t mask;
  uint32_t maskbits;
  uint64_t *bitmask;
  // Symbols still to be placed in each bucket, counted down to zero by the filling pass.
  size_t *counts;
  // The next free dynamic index in each bucket's run.
  size_t *indx;
  zorv_byte *contents; // the section
  size_t chain_at;     // offset of the chain words
};

// Stores each hash twice: densely in the first n slots for choosing the bucket count, and at n +
// dynindx so that the filling pass can find it again without hashing the name a second time.
bool elf_collect_gnu_hash_codes(elf_link_hash_entry *h, void *data) {
  auto *s = static_cast<gnu_hash_state *>(data);
  if (h->dynsym_index == -1 || !s->hash_symbol(h)) return true;
  uint32_t hash = zorv_elf_gnu_hash(dynstr_name(h).c_str());
  uint64_t dynindx = uint64_t(h->dynsym_index);
  if (dynindx >= s->n || s->nsyms >= s->n) {
    ZORV_ASSERT_FAIL();
    return true;
  }
  s->hashcodes[s->nsyms++] = hash;
  s->hashcodes[s->n + dynindx] = hash;
  // The lowest index held by a hashed symbol. Indexes below it can stay as they are, because
  // nothing there has to move.
  if (s->min_dynindx == -1 || h->dynsym_index < s->min_dynindx) s->min_dynindx = h->dynsym_index;
  return true;
}

// Gives each symbol its final dynamic index. With 10 entries, 4 of them hashed, and min_dynindx 3,
// symindx is 6: unhashed symbols below 3 keep their index, the other three get 3, 4 and 5, and the
// hashed ones take 6 to 9 by bucket.
bool elf_link_gnu_hash_fill_symbol(elf_link_hash_entry *h, void *data) {
  auto *s = static_cast<gnu_hash_state *>(data);
  if (h->dynsym_index == -1) return true;
  if (!s->hash_symbol(h)) {
    // Unhashed symbols stay in front of the hashed ones.
    if (h->dynsym_index >= s->min_dynindx) h->dynsym_index = s->local_indx++;
    return true;
  }
  uint64_t dynindx = uint64_t(h->dynsym_index);
  if (dynindx >= s->n) {
    ZORV_ASSERT_FAIL();
    return true;
  }
  // Must be read before dynsym_index changes, since the hash is filed under the old index.
  uint32_t hash = s->hashcodes[s->n + dynindx];
  size_t bucket = hash % s->bucketcount;
  uint64_t maskwords = s->maskbits >> s->shift1;
  // maskwords is a power of two, so the AND acts as a modulo. Both bloom bits of a symbol go into
  // this one word, which lets a lookup test them with a single load.
  uint64_t word = (hash >> s->shift1) & (maskwords - 1);
  s->bitmask[word] |= uint64_t(1) << (hash & s->mask);
  s->bitmask[word] |= uint64_t(1) << ((hash >> s->shift2) & s->mask);
  // Bit 0 is given up to the end-of-run marker, so a chain word holds only the upper 31 bits of
  // the hash.
  uint32_t value = hash & ~uint32_t(1);
  if (s->counts[bucket] == 1) value |= 1; // the last of its bucket's run
  size_t pos = s->indx[bucket] - s->symindx;
  zorv_put_32(s->output, value, s->contents + s->chain_at + 4 * pos);
  --s->counts[bucket];
  h->dynsym_index = int64_t(s->indx[bucket]++);
  return true;
}

// ---------------------------------------------------------------------------
// .dynstr offsets

bool elf_link_finalize_dynstr_index(elf_link_hash_entry *h, void *data) {
  auto *dynstr = static_cast<elf_strtab_builder *>(data);
  // Turns a string index into a byte offset. This may happen only once per symbol, as a second
  // pass would take the offset for an index. Index 0 means no string and stays 0.
  if (h->dynsym_index != -1 && h->dynstr_index != 0)
    h->dynstr_index = _zorv_elf_strtab_offset(dynstr, h->dynstr_index);
  return true;
}

// Rewrites .dynamic in place: string tags go from index to offset, and DT_STRSZ receives the final
// table size. Entries with other tags are not written back. A section without contents counts as
// success.
bool finalize_dynamic_strings(zorv *output, elf_link_hash_table *htab, zorv_size_type size) {
  asection *sdyn = htab->dynamic;
  if (sdyn == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(output);
  size_t dynsize = bed->s->sizeof_dyn;
  if (sdyn->contents == nullptr) return true;
  // Every entry, DT_NULL included: spare entries may sit between real ones.
  for (zorv_size_type off = 0; off + dynsize <= sdyn->size; off += dynsize) {
    Elf_Internal_Dyn dyn;
    bed->s->swap_dyn_in(output, sdyn->contents + off, &dyn);
    switch (dyn.d_tag) {
    case DT_STRSZ:
      dyn.d_un.d_val = size;
      break;
    case DT_NEEDED:
    case tag_soname:
    case tag_rpath:
    case tag_runpath:
    case tag_filter:
    case tag_auxiliary:
    case tag_audit:
    case tag_depaudit:
      dyn.d_un.d_val = _zorv_elf_strtab_offset(htab->dynstr, dyn.d_un.d_val);
      break;
    default:
      continue;
    }
    bed->s->swap_dyn_out(output, &dyn, sdyn->contents + off);
  }
  return true;
}

// Only the auxiliary records hold names, so the definitions themselves are read but not written
// back. The walk ends at a zero vd_next or when the next record would not fit in the section.
void finalize_verdef_strings(zorv *output, elf_strtab_builder *dynstr, asection *s) {
  if (s == nullptr || s->contents == nullptr) return;
  zorv_size_type off = 0;
  while (off + elf_verdef_size <= s->size) {
    Elf_Internal_Verdef def;
    zorv_elf_swap_verdef_in(output, s->contents + off, &def);
    // A base definition whose aux is shared with the default version has
    // vd_aux 40; the aux is rewritten with the definition that follows.
    if (def.vd_aux == elf_verdef_size) {
      // Auxiliary offsets count from the start of their definition, and vda_next from the current
      // auxiliary record.
      zorv_size_type aux_off = off + def.vd_aux;
      for (uint16_t i = 0; i < def.vd_cnt && aux_off + elf_verdaux_size <= s->size; ++i) {
        Elf_Internal_Verdaux aux;
        zorv_elf_swap_verdaux_in(output, s->contents + aux_off, &aux);
        aux.vda_name = _zorv_elf_strtab_offset(dynstr, aux.vda_name);
        zorv_elf_swap_verdaux_out(output, &aux, s->contents + aux_off);
        if (aux.vda_next == 0) break;
        aux_off += aux.vda_next;
      }
    }
    if (def.vd_next == 0) break;
    off += def.vd_next;
  }
}

// Here both levels hold strings: the file name in the need record and a version name in each
// auxiliary record. Each is converted in place, and the links are followed as in the definitions.
void finalize_verneed_strings(zorv *output, elf_strtab_builder *dynstr, asection *s) {
  if (s == nullptr || s->contents == nullptr) return;
  zorv_size_type off = 0;
  while (off + elf_verneed_size <= s->size) {
    Elf_Internal_Verneed need{};
    zorv_elf_swap_verneed_in(output, s->contents + off, &need);
    need.vn_file = _zorv_elf_strtab_offset(dynstr, need.vn_file);
    zorv_elf_swap_verneed_out(output, &need, s->contents + off);
    zorv_size_type aux_off = off + need.vn_aux;
    for (uint16_t i = 0; i < need.vn_cnt && aux_off + elf_vernaux_size <= s->size; ++i) {
      Elf_Internal_Vernaux aux{};
      zorv_elf_swap_vernaux_in(output, s->contents + aux_off, &aux);
      aux.vna_name = _zorv_elf_strtab_offset(dynstr, aux.vna_name);
      zorv_elf_swap_vernaux_out(output, &aux, s->contents + aux_off);
      if (aux.vna_next == 0) break;
      aux_off += aux.vna_next;
    }
    if (need.vn_next == 0) break;
    off += need.vn_next;
  }
}

// Writes one .hash word in the byte order of the output; an entry size of 4 gives 32 bits. A
// single byte has no byte order and is stored directly.
void put_hash_word(zorv *output, uint64_t value, zorv_byte *p, uint64_t entsize) {
  if (entsize == 1)
    *p = zorv_byte(value);
  else
    zorv_put_bits(value, p, int(entsize * 8), zorv_big_endian(output));
}

// .hash: the header here; buckets and chains are filled when the symbols
// are written.
bool size_sysv_hash(zorv *output, zorv_link_info *info, size_t dynsymcount) {
  elf_link_hash_table *htab = elf_hash_table(info);
  heap_ptr<uint64_t> hashcodes(
      static_cast<uint64_t *>(zorv_malloc(dynsymcount * sizeof(uint64_t))));
  if (hashcodes == nullptr) return false;
  collect_hash_codes c{hashcodes.get(), 0};
  elf_link_hash_traverse(htab, elf_collect_hash_codes, &c);
  size_t buckets = elf_link_compute_bucket_count(info, c.hashcodes, c.count, false);
  // The bucket count is at least 1 even without symbols, so zero means that its scratch allocation
  // failed.
  if (buckets == 0 && c.count != 0) return false;
  htab->bucket_count = buckets;

  asection *s = zorv_get_linker_section(htab->dynobj, ".hash");
  if (s == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  elf_section_data *sd = elf_section_data_of(s);
  // An entry size already set in the section header takes precedence over the back end's default.
  uint64_t entsize = sd != nullptr && sd->this_hdr.sh_entsize != 0
                         ? sd->this_hdr.sh_entsize
                         : get_elf_backend_data(output)->s->sizeof_hash_entry;
  if (entsize != 1 && entsize != 2 && entsize != 4 && entsize != 8) ZORV_FAIL();
  // Two header words, the buckets, and one chain word for each .dynsym entry, the null symbol
  // included. With 3 buckets, 10 symbols and 4-byte entries that is (2 + 3 + 10) * 4 = 60 bytes.
  s->size = (2 + buckets + dynsymcount) * entsize;
  s->contents = static_cast<zorv_byte *>(zorv_zalloc(output, s->size));
  if (s->contents == nullptr) return false;
  put_hash_word(output, buckets, s->contents, entsize);
  put_hash_word(output, dynsymcount, s->contents + entsize, entsize);
  return true;
}

// Works in two traversals: the first collects hashes, from which the bucket count, bloom size and
// bucket runs follow; the second writes the chains and moves symbols to their final indexes. It
// therefore needs finished numbering from _zorv_elf_link_renumber_dynsyms, and dynamic indexes
// must not be recorded elsewhere before it returns.
bool size_gnu_hash(zorv *output, zorv_link_info *info, size_t dynsymcount) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  heap_ptr<uint32_t> hashcodes(
      static_cast<uint32_t *>(zorv_zmalloc(2 * dynsymcount * sizeof(uint32_t))));
  if (hashcodes == nullptr) return false;

  gnu_hash_state st{};
  st.output = output;
  st.hash_symbol = hash_symbol_of(bed);
  st.hashcodes = hashcodes.get();
  st.n = dynsymcount;
  st.min_dynindx = -1;
  elf_link_hash_traverse(htab, elf_collect_gnu_hash_codes, &st);

  heap_ptr<uint64_t> values(
      static_cast<uint64_t *>(zorv_malloc((st.nsyms + 1) * sizeof(uint64_t))));
  if (values == nullptr) return false;
  for (size_t i = 0; i < st.nsyms; ++i)
    values.get()[i] = st.hashcodes[i];
  size_t bucketcount = elf_link_compute_bucket_count(info, values.get(), st.nsyms, true);
  if (bucketcount == 0) return false;

  asection *s = zorv_get_linker_section(htab->dynobj, ".gnu.hash");
  if (s == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  unsigned addr_bytes = bed->s->arch_size / 8;

  if (st.nsyms == 0) {
    // No symbol to find: one empty bucket and a bloom word that rejects all.
    ZORV_ASSERT(st.min_dynindx == -1);
    // Four header words, one bloom word and one bucket: 24 bytes for a 32-bit output, 28 for a
    // 64-bit one. The zeroed allocation supplies the empty bloom word and bucket, and the symbol
    // order is left untouched.
    s->size = 5 * 4 + addr_bytes;
    s->contents = static_cast<zorv_byte *>(zorv_zalloc(output, s->size));
    if (s->contents == nullptr) return false;
    zorv_put_32(output, 1, s->contents);
    zorv_put_32(output, 1, s->contents + 4);
    zorv_put_32(output, 1, s->contents + 8);
    zorv_put_32(output, 0, s->contents + 12);
    return true;
  }
  ZORV_ASSERT(st.min_dynindx != -1);

  // Bloom filter size: about two bits per symbol rounded to a power of two.
  uint32_t b = 0;
  // b becomes the bit length of nsyms, for example 7 for 100.
  for (size_t v = st.nsyms; v != 0; v >>= 1)
    ++b;
  // The bit below the leading one decides the rounding. For 100 symbols b is 7 and bit 5 is set,
  // giving 2^10 = 1024 filter bits; for 70 symbols bit 5 is clear, giving 2^9 = 512.
  uint32_t maskbitslog2;
  if (b < 3)
    maskbitslog2 = 5;
  else if (((st.nsyms >> (b - 2)) & 1) != 0)
    maskbitslog2 = b + 3;
  else
    maskbitslog2 = b + 2;
  if (bed->s->arch_size == 64) {
    // The filter must fill at least one 64-bit word; otherwise maskbitslog2 - shift1 below would
    // be negative.
    if (maskbitslog2 == 5) maskbitslog2 = 6;
    st.shift1 = 6;
  } else {
    st.shift1 = 5;
  }
  st.mask = (uint32_t(1) << st.shift1) - 1;
  st.shift2 = maskbitslog2;
  st.maskbits = uint32_t(1) << maskbitslog2;
  size_t maskwords = size_t(1) << (maskbitslog2 - st.shift1);

  // Bloom words are built in 64 bits for both classes. With a 32-bit output the mask is 31, so
  // only the low half is ever set and the narrower write at the end loses nothing.
  heap_ptr<uint64_t> bitmask(static_cast<uint64_t *>(zorv_zmalloc(maskwords * sizeof(uint64_t))));
  heap_ptr<size_t> counts(static_cast<size_t *>(zorv_zmalloc(bucketcount * sizeof(size_t))));
  heap_ptr<size_t> indx(static_cast<size_t *>(zorv_zmalloc(bucketcount * sizeof(size_t))));
  if (bitmask == nullptr || counts == nullptr || indx == nullptr) return false;
  for (size_t i = 0; i < st.nsyms; ++i)
    ++counts.get()[st.hashcodes[i] % bucketcount];

  st.bucketcount = bucketcount;
  st.symindx = dynsymcount - st.nsyms;
  size_t cnt = st.symindx;
  // A running sum turns counts into the start of each run. Counts of 2, 0 and 1 with symindx 7
  // give starts 7 and 9 and end at 10, the .dynsym size. An empty bucket gets no start and its
  // word is written as 0.
  for (size_t i = 0; i < bucketcount; ++i) {
    if (counts.get()[i] != 0) {
      indx.get()[i] = cnt;
      cnt += counts.get()[i];
    }
  }
  ZORV_ASSERT(cnt == dynsymcount);
  st.local_indx = st.min_dynindx;
  st.bitmask = bitmask.get();
  st.counts = counts.get();
  st.indx = indx.get();

  // For 100 symbols in 97 buckets with a 1024-bit filter this is 16 + 128 + 4 * 197 = 932 bytes.
  s->size = 16 + st.maskbits / 8 + 4 * (bucketcount + st.nsyms);
  s->contents = static_cast<zorv_byte *>(zorv_zalloc(output, s->size));
  if (s->contents == nullptr) return false;
  st.contents = s->contents;
  zorv_put_32(output, bucketcount, s->contents);
  zorv_put_32(output, st.symindx, s->contents + 4);
  zorv_put_32(output, maskwords, s->contents + 8);
  zorv_put_32(output, st.shift2, s->contents + 12);
  size_t buckets_at = 16 + st.maskbits / 8;
  for (size_t i = 0; i < bucketcount; ++i)
    zorv_put_32(output, counts.get()[i] != 0 ? indx.get()[i] : 0, s->contents + buckets_at + 4 * i);
  st.chain_at = buckets_at + 4 * bucketcount;

  // Has to follow the bucket words, because it counts down counts and advances indx, and has to
  // precede the bloom words, whose bits it sets.
  elf_link_hash_traverse(htab, elf_link_gnu_hash_fill_symbol, &st);

  for (size_t i = 0; i < maskwords; ++i) {
    zorv_byte *p = s->contents + 16 + i * addr_bytes;
    if (addr_bytes == 8)
      zorv_put_64(output, bitmask.get()[i], p);
    else
      zorv_put_32(output, bitmask.get()[i], p);
  }
  return true;
}

} // namespace

// The default test for .gnu.hash. An undefined symbol cannot satisfy a lookup, and a definition
// whose section has no output section does not reach the output, so neither is hashed.
bool _zorv_elf_hash_symbol(elf_link_hash_entry *h) {
  if (h->forced_local || h->root.type == zorv_link_hash_undefined ||
      h->root.type == zorv_link_hash_undefweak)
    return false;
  if ((h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak) &&
      h->root.u.def.section->output_section == nullptr)
    return false;
  return true;
}

// Numbers .dynsym in the order section symbols, forced-local symbols, recorded input locals, then
// the rest, since ELF wants local symbols before global ones. With 2, 1, 1 and 5 of them the
// locals get 1 to 4, the others 5 to 9, and the result is 10. A null section_sym_count leaves the
// sections' own dynindx alone.
size_t _zorv_elf_link_renumber_dynsyms(zorv *output, zorv_link_info *info,
                                       size_t *section_sym_count) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  size_t dynsymcount = 0;

  if ((zorv_link_pic(info) || htab->relocatable_executable) && htab->dynamic_relocs) {
    auto omit = bed->omit_section_dynsym != nullptr ? bed->omit_section_dynsym
                                                    : _zorv_elf_omit_section_dynsym_default;
    for (asection *p = output->sections; p != nullptr; p = p->next) {
      bool gets_symbol =
          (p->flags & SEC_EXCLUDE) == 0 && (p->flags & SEC_ALLOC) != 0 && !omit(output, info, p);
      if (gets_symbol) ++dynsymcount;
      if (section_sym_count != nullptr && elf_section_data_of(p) != nullptr)
        elf_section_data_of(p)->dynindx = gets_symbol ? int32_t(dynsymcount) : 0;
    }
  }
  if (section_sym_count != nullptr) *section_sym_count = dynsymcount;

  renumber_state st{dynsymcount};
  elf_link_hash_traverse(htab, elf_link_renumber_local_hash_table_dynsyms, &st);
  for (elf_link_local_dynamic_entry *p = htab->dynlocal; p != nullptr; p = p->next)
    p->dynindx = int64_t(++st.count);
  // Counts the local entries without the null symbol, so it is also the index of the last local
  // one.
  htab->local_dynsym_count = st.count;
  elf_link_hash_traverse(htab, elf_link_renumber_hash_table_dynsyms, &st);

  // The null symbol at index 0.
  htab->dynsym_count = st.count + 1;
  return size_t(htab->dynsym_count);
}

// Returns 0 only when the scratch array cannot be allocated. Without optimisation it takes the
// largest listed size not above count: 100 symbols give 97. For .gnu.hash that path raises a
// result of 1 to 2.
size_t elf_link_compute_bucket_count(zorv_link_info *info, const uint64_t *hashcodes, size_t count,
                                     bool gnu) {
  static constexpr size_t elf_buckets[] = {1,   3,   17,   37,   67,   97,   131,   197,
                                           263, 521, 1031, 2053, 4099, 8209, 16411, 32771};
  if (!info->optimize) {
    size_t best = 1;
    for (size_t b : elf_buckets) {
      if (b > count) break;
      best = b;
    }
    if (gnu && best == 1) best = 2;
    return best;
  }

  // Search sizes from a quarter to twice the count for the cheapest
  // table: long chains cost lookups, empty buckets cost room.
  size_t minsize = count / 4;
  if (minsize == 0) minsize = 1;
  if (gnu && minsize < 2) minsize = 2;
  size_t maxsize = 2 * count;
  size_t best_size = maxsize;
  // Twice a multiple of 16 is a multiple of 32, so 16 symbols start from 33 instead of 32. This is
  // the fallback when no searched size is chosen.
  if (gnu && (count & 15) == 0) ++best_size; // never a multiple of 32
  // Reached only with no symbols; returning here avoids a zero-sized allocation and an empty
  // search.
  if (maxsize == 0) return best_size == 0 ? (gnu ? 2 : 1) : best_size;
  heap_ptr<size_t> counts(static_cast<size_t *>(zorv_malloc(maxsize * sizeof(size_t))));
  if (counts == nullptr) return 0;

  elf_link_hash_table *htab = elf_hash_table(info);
  uint64_t best_chlen = ~uint64_t(0);
  unsigned no_improvement_count = 0;
  constexpr uint64_t hash_entry_size = 4;
  constexpr uint64_t pagesize = 4096;
  for (size_t i = minsize; i < maxsize; ++i) {
    if (gnu && i % 32 == 0) continue;
    size_t *c = counts.get();
    std::fill(c, c + i, size_t(0));
    for (size_t j = 0; j < count; ++j)
      ++c[hashcodes[j] % i];
    // The cost is the fixed table room plus the squared chain lengths, so uneven chains lose: 3
    // and 1 add 10, 2 and 2 add 8.
    uint64_t max = (2 + htab->dynsym_count) * hash_entry_size;
    for (size_t j = 0; j < i; ++j)
      max += uint64_t(c[j]) * c[j];
    // Penalises tables by the pages their buckets span, 1024 to a page: 1023 buckets give factor
    // 1, 1024 give 2 and so quadruple the cost.
    uint64_t fact = i / (pagesize / hash_entry_size) + 1;
    max *= fact * fact;
    // The strict comparison keeps the smaller size on a tie. The search gives up after 100 tried
    // sizes in a row without a gain.
    if (max < best_chlen) {
      best_chlen = max;
      best_size = i;
      no_improvement_count = 0;
    } else if (++no_improvement_count == 100) {
      break;
    }
  }
  return best_size;
}

// The order is fixed by dependencies: numbering gives the symbol count that sizes .gnu.version,
// .dynsym and the hash sections, and only then is .dynstr finalised and each stored string index
// replaced by its offset. A hash table that is not ELF, or a link without dynamic sections,
// returns true early.
bool zorv_elf_size_dynsym_hash_dynstr(zorv *output, zorv_link_info *info) {
  if (!is_elf_hash_table(info->hash)) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->init_index_section != nullptr) bed->init_index_section(output, info);

  size_t section_sym_count = 0;
  size_t dynsymcount = 0;
  if (htab->dynamic_sections_created || bed->always_renumber_dynsyms)
    dynsymcount = _zorv_elf_link_renumber_dynsyms(output, info, &section_sym_count);
  if (!htab->dynamic_sections_created) return true;
  zorv *dynobj = htab->dynobj;

  asection *s = zorv_get_linker_section(dynobj, ".gnu.version");
  if (s == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  if ((s->flags & SEC_EXCLUDE) == 0) {
    // One 16-bit version word for each .dynsym entry, so 10 symbols take 20 bytes.
    s->size = 2 * dynsymcount;
    s->contents = static_cast<zorv_byte *>(zorv_zalloc(output, s->size));
    if (s->contents == nullptr) return false;
    if (!_zorv_elf_add_dynamic_entry(info, DT_VERSYM, 0)) return false;
  }

  s = htab->dynsym;
  if (s == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  // All zero: the null symbol and section symbols that are not written
  // stay empty.
  s->size = dynsymcount * bed->s->sizeof_sym;
  s->contents = static_cast<zorv_byte *>(zorv_zalloc(output, s->size));
  if (s->contents == nullptr) return false;
  htab->bucket_count = 0;

  // .hash may come first although .gnu.hash reorders the symbols, because at this point it stores
  // only its two counts and no dynamic index.
  if (info->emit_hash && !size_sysv_hash(output, info, dynsymcount)) return false;
  if (info->emit_gnu_hash && !size_gnu_hash(output, info, dynsymcount)) return false;

  s = zorv_get_linker_section(dynobj, ".dynstr");
  if (s == nullptr || htab->dynstr == nullptr) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  elf_strtab_builder *dynstr = htab->dynstr;
  // Offsets and the total size are asked for only after this call, so strings have to be added to
  // the builder before it.
  _zorv_elf_strtab_finalize(dynstr);
  zorv_size_type size = _zorv_elf_strtab_size(dynstr);
  if (info->callbacks != nullptr && info->callbacks->examine_strtab != nullptr)
    info->callbacks->examine_strtab(dynstr);

  if (!finalize_dynamic_strings(output, htab, size)) return false;
  for (elf_link_local_dynamic_entry *e = htab->dynlocal; e != nullptr; e = e->next)
    e->isym.st_name = uint32_t(_zorv_elf_strtab_offset(dynstr, e->isym.st_name));
  elf_link_hash_traverse(htab, elf_link_finalize_dynstr_index, dynstr);
  if (elf_tdata(output)->verdef_count != 0)
    finalize_verdef_strings(output, dynstr, zorv_get_linker_section(dynobj, ".gnu.version_d"));
  if (elf_tdata(output)->verref != nullptr)
    finalize_verneed_strings(output, dynstr, zorv_get_linker_section(dynobj, ".gnu.version_r"));
  // s still refers to .dynstr here, as the version sections were passed on without being stored in
  // it.
  s->size = size;

  // The inclusive bound adds one DT_NULL more than the spare count, so the table is terminated
  // even with no spares; 5 spares give 6 entries.
  for (int32_t i = 0; i <= info->spare_dynamic_tags; ++i)
    if (!_zorv_elf_add_dynamic_entry(info, DT_NULL, 0)) return false;
  return true;
}
