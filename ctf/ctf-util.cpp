// Small services of the CTF library: intrusive lists, iterator records, a
// reentrant quicksort, string appending, the conversion of raw ELF symbols
// into the linker's symbol record, and the hexadecimal SHA-1 finish.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf-impl.h"
#include "utility/sha1.h"

// Links elements into caller-owned lists, copies and frees iterator trees, sorts arrays in place
// and turns raw symbol bytes into link records. A list header and its elements share one link
// type: in the header l_next is the first element and l_prev the last, and the ends of the chain
// are null, so each element must begin with its link. The list calls allocate nothing. Symbol
// conversion passes through one byte-order-aware reader and one fill routine, and the record they
// build is what the skip test at the end judges.
void ctf_list_append(ctf_list_t *lp, void *newp) {
  auto *p = lp->l_prev;
  auto *q = static_cast<ctf_list_t *>(newp);
  lp->l_prev = q;
  q->l_prev = p;
  q->l_next = nullptr;
  if (p != nullptr)
    p->l_next = q;
  else
    lp->l_next = q;
}

void ctf_list_prepend(ctf_list_t *lp, void *newp) {
  auto *p = static_cast<ctf_list_t *>(newp);
  auto *q = lp->l_next;
  lp->l_next = p;
  p->l_prev = nullptr;
  p->l_next = q;
  if (q != nullptr)
    q->l_prev = p;
  else
    lp->l_prev = p;
}

// The element must be on this list, since a missing neighbour is taken to mean that the header
// needs updating. Its own links stay as they were and its memory is not freed.
void ctf_list_delete(ctf_list_t *lp, void *existing) {
  auto *p = static_cast<ctf_list_t *>(existing);
  if (p->l_prev != nullptr)
    p->l_prev->l_next = p->l_next;
  else
    lp->l_next = p->l_next;
  if (p->l_next != nullptr)
    p->l_next->l_prev = p->l_prev;
  else
    lp->l_prev = p->l_prev;
}

int ctf_list_empty_p(const ctf_list_t *lp) {
  return lp->l_next == nullptr && lp->l_prev == nullptr;
}

void ctf_list_splice(ctf_list_t *lp, ctf_list_t *append) {
  if (ctf_list_empty_p(append)) return;
  if (lp->l_prev != nullptr)
    lp->l_prev->l_next = append->l_next;
  else
    lp->l_next = append->l_next;
  // This must come before lp->l_prev is overwritten, because it links the first moved element back
  // to the old tail, or to null when lp was empty.
  append->l_next->l_prev = lp->l_prev;
  lp->l_prev = append->l_prev;
  // Emptying the source header leaves the elements reachable from one list only.
  append->l_next = nullptr;
  append->l_prev = nullptr;
}

ctf_next_t *ctf_next_create() {
  return static_cast<ctf_next_t *>(calloc(1, sizeof(ctf_next_t)));
}

// The snapshot of a sorted hash iteration is the one array an iterator owns.
static bool ctf_next_has_snapshot(const ctf_next_t *i) {
  return i->ctn_iter_fun == reinterpret_cast<const void *>(ctf_dynhash_next_sorted);
}

void ctf_next_destroy(ctf_next_t *i) {
  if (i == nullptr) return;
  // For other iteration functions the cursor is not the iterator's to free.
  if (ctf_next_has_snapshot(i)) free(i->ctn_cursor);
  ctf_next_destroy(i->ctn_next);
  ctf_next_destroy(i->ctn_next_inner);
  free(i);
}

ctf_next_t *ctf_next_copy(ctf_next_t *i) {
  if (i == nullptr) return nullptr;
  ctf_next_t *i2 = ctf_next_create();
  if (i2 == nullptr) return nullptr;
  *i2 = *i;
  // The structure copy brought over the original's nested pointers. They are cleared so that
  // destroying a half-built copy cannot free iterators the original still owns.
  i2->ctn_next = nullptr;
  i2->ctn_next_inner = nullptr;
  if (ctf_next_has_snapshot(i)) {
    size_t els = ctf_dynhash_elements(static_cast<const ctf_dynhash_t *>(i->ctn_obj));
    // At least one element is requested, so a null result means failure and not an empty hash.
    i2->ctn_cursor = calloc(els == 0 ? 1 : els, sizeof(ctf_next_hkv_t));
    if (i2->ctn_cursor == nullptr) {
      free(i2);
      return nullptr;
    }
    // The smaller count keeps the read inside the original's snapshot when the hash has grown
    // since it was taken.
    size_t have = i->ctn_size < els ? i->ctn_size : els;
    memcpy(i2->ctn_cursor, i->ctn_cursor, have * sizeof(ctf_next_hkv_t));
  }
  if (i->ctn_next != nullptr && (i2->ctn_next = ctf_next_copy(i->ctn_next)) == nullptr) {
    ctf_next_destroy(i2);
    return nullptr;
  }
  if (i->ctn_next_inner != nullptr &&
      (i2->ctn_next_inner = ctf_next_copy(i->ctn_next_inner)) == nullptr) {
    ctf_next_destroy(i2);
    return nullptr;
  }
  return i2;
}

// ---------------------------------------------------------------------------
// Quicksort with an explicit stack; partitions of at most four elements are
// left to one final insertion pass.

namespace {

constexpr size_t qsort_threshold = 4;

void swap_bytes(char *a, char *b, size_t size) {
  while (size-- > 0) {
    char t = *a;
    *a++ = *b;
    *b++ = t;
  }
}

struct qsort_partition {
  // Both ends are inclusive: hi addresses the last element, not the one past it.
  char *lo;
  char *hi;
};

} // namespace

// Sorts in place, and equal elements may change their relative order. The comparison must be
// consistent, because the inner scans rely on it to stop and do no bounds checks.
void ctf_qsort_r(void *pbase, size_t total_elems, size_t size, ctf_sort_f cmp, void *arg) {
  if (total_elems == 0) return;
  char *base = static_cast<char *>(pbase);
  const size_t max_thresh = qsort_threshold * size;

  if (total_elems > qsort_threshold) {
    char *lo = base;
    char *hi = &lo[size * (total_elems - 1)];
    // The larger part is pushed and the smaller one handled first, so each pending entry at least
    // halves the work and one slot per bit of size_t is enough.
    qsort_partition stack[8 * sizeof(size_t)] = {};
    qsort_partition *top = stack + 1; // the sentinel entry ends the loop

    while (stack < top) {
      // With six 8-byte elements, hi - lo is 40, which gives index 5, halved to 2, so mid is lo +
      // 16.
      char *mid = lo + size * ((hi - lo) / size >> 1);
      // These swaps leave lo, mid and hi in order, so the end elements stop the scans below.
      if (cmp(mid, lo, arg) < 0) swap_bytes(mid, lo, size);
      if (cmp(hi, mid, arg) < 0) {
        swap_bytes(mid, hi, size);
        if (cmp(mid, lo, arg) < 0) swap_bytes(mid, lo, size);
      }
      char *left = lo + size;
      char *right = hi - size;
      do {
        while (cmp(left, mid, arg) < 0) left += size;
        while (cmp(mid, right, arg) < 0) right -= size;
        if (left < right) {
          swap_bytes(left, right, size);
          // The pivot is known by its address, so mid must follow it when a swap moves it.
          if (mid == left)
            mid = right;
          else if (mid == right)
            mid = left;
          left += size;
          right -= size;
        } else if (left == right) {
          left += size;
          right -= size;
          break;
        }
      } while (left <= right);

      // The distance runs from first to last element, so with 8-byte elements the limit is 32
      // bytes. When both parts are small, the next pending range is popped; popping the sentinel
      // brings top back to stack.
      if (static_cast<size_t>(right - lo) <= max_thresh) {
        if (static_cast<size_t>(hi - left) <= max_thresh) {
          --top;
          lo = top->lo;
          hi = top->hi;
        } else {
          lo = left;
        }
      } else if (static_cast<size_t>(hi - left) <= max_thresh) {
        hi = right;
      } else if ((right - lo) > (hi - left)) {
        *top++ = {lo, right};
        lo = left;
      } else {
        *top++ = {left, hi};
        hi = right;
      }
    }
  }

  // Insertion sort, with the smallest of the first few elements moved to
  // the front as the sentinel.
  char *const end_ptr = &base[size * (total_elems - 1)];
  char *tmp_ptr = base;
  // The smallest element lies within this range, since the leftmost part left unsorted reaches no
  // further than max_thresh from base.
  char *thresh = end_ptr < base + max_thresh ? end_ptr : base + max_thresh;
  for (char *run_ptr = tmp_ptr + size; run_ptr <= thresh; run_ptr += size)
    if (cmp(run_ptr, tmp_ptr, arg) < 0) tmp_ptr = run_ptr;
  if (tmp_ptr != base) swap_bytes(tmp_ptr, base, size);

  // The loop adds size before its first test, so insertion starts at the third element; the first
  // two are already in order. The minimum at base stops the backward search.
  char *run_ptr = base + size;
  while ((run_ptr += size) <= end_ptr) {
    tmp_ptr = run_ptr - size;
    while (cmp(run_ptr, tmp_ptr, arg) < 0) tmp_ptr -= size;
    tmp_ptr += size;
    if (tmp_ptr != run_ptr) {
      char *trav = run_ptr + size;
      // Rotates the element into place one byte column at a time, without a buffer for a whole
      // element. For 1, 3, 2 the search stops at index 1; each byte of 2 is saved, that of 3 moves
      // up, and the saved byte goes in.
      while (--trav >= run_ptr) {
        char c = *trav;
        char *hi, *lo;
        for (hi = lo = trav; (lo -= size) >= tmp_ptr; hi = lo) *hi = *lo;
        *hi = c;
      }
    }
  }
}

// ---------------------------------------------------------------------------

char *ctf_str_append(char *s, const char *append) {
  // On success the old pointer must no longer be used. On failure the result is null and s is
  // still valid and still the caller's to free.
  if (append == nullptr) return s;
  size_t s_len = s != nullptr ? strlen(s) : 0;
  size_t append_len = strlen(append);
  char *grown = static_cast<char *>(realloc(s, s_len + append_len + 1));
  if (grown == nullptr) return nullptr;
  memcpy(grown + s_len, append, append_len + 1);
  return grown;
}

// A failed append gives back the old string unchanged, so the caller cannot tell that text was
// lost.
char *ctf_str_append_noerr(char *s, const char *append) {
  char *grown = ctf_str_append(s, append);
  return grown != nullptr ? grown : s;
}

char *ctf_sha1_fini(sha1_context *ctx, char *buf) {
  static const char hex[] = "0123456789abcdef";
  unsigned char digest[sha1_digest_size];
  // The context is finished even when there is no buffer. Otherwise buf needs two characters per
  // digest byte plus the terminator; byte 0xa7 becomes "a7".
  sha1_final(ctx, digest);
  if (buf == nullptr) return nullptr;
  for (size_t i = 0; i < sha1_digest_size; i++) {
    buf[2 * i] = hex[digest[i] >> 4];
    buf[2 * i + 1] = hex[digest[i] & 0xf];
  }
  buf[2 * sha1_digest_size] = '\0';
  return buf;
}

void *ctf_set_open_errno(int *errp, int error) {
  if (errp != nullptr) *errp = error;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Raw ELF symbols, in the byte order of the dictionary's symbol table.

namespace {

uint64_t load_sym_field(const ctf_dict *fp, const unsigned char *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) {
    // Bytes are taken from the most significant down, so host order and alignment do not matter.
    // Little-endian bytes 34 12 are read as 12, then 34, giving 0x1234.
    size_t at = fp->ctf_symtab_little_endian ? width - 1 - i : i;
    v = (v << 8) | p[at];
  }
  return v;
}

void fill_link_sym(ctf_dict *fp, ctf_link_sym_t *dst, uint32_t name, uint32_t info,
                   uint32_t shndx, uint32_t value, uint32_t symidx) {
  const ctf_strs_t &ext = fp->ctf_strtabs[CTF_STRTAB_1];
  dst->st_name = "";
  // The offset must lie in the table and the string must end inside it; otherwise the name stays
  // empty and the symbol counts as skippable. The name points into the table, which must outlive
  // the record.
  if (ext.cts_strs != nullptr && name < ext.cts_len &&
      memchr(ext.cts_strs + name, '\0', ext.cts_len - name) != nullptr)
    dst->st_name = ext.cts_strs + name;
  dst->st_nameidx = name;
  dst->st_nameidx_set = 0;
  dst->st_symidx = symidx;
  dst->st_shndx = shndx;
  // The low four bits hold the type and the binding above them is dropped: 0x12 gives 2.
  dst->st_type = info & 0xf;
  dst->st_value = value;
}

} // namespace

void ctf_elf32_to_link_sym(ctf_dict *fp, ctf_link_sym_t *dst, const void *src, uint32_t symidx) {
  auto *p = static_cast<const unsigned char *>(src);
  fill_link_sym(fp, dst, uint32_t(load_sym_field(fp, p, 4)), p[12],
                uint32_t(load_sym_field(fp, p + 14, 2)), uint32_t(load_sym_field(fp, p + 4, 4)),
                symidx);
}

void ctf_elf64_to_link_sym(ctf_dict *fp, ctf_link_sym_t *dst, const void *src, uint32_t symidx) {
  auto *p = static_cast<const unsigned char *>(src);
  uint64_t value = load_sym_field(fp, p + 8, 8);
  // Keep a non-zero value non-zero when it is cut to 32 bits.
  uint32_t value32 = uint32_t(value);
  // The skip test treats a zero value specially, so 0x100000000, whose low half is zero, is stored
  // as 1.
  if (value != 0 && value32 == 0) value32 = 1;
  fill_link_sym(fp, dst, uint32_t(load_sym_field(fp, p, 4)), p[4],
                uint32_t(load_sym_field(fp, p + 6, 2)), value32, symidx);
}

int ctf_symtab_skippable(const ctf_link_sym_t *sym) {
  // A name still given as an index cannot be judged yet.
  if (sym->st_nameidx_set) return 0;
  // The null test must precede the reads of the name. An absolute data object is skipped only at
  // value zero; at value 1 it is kept.
  return sym->st_name == nullptr || sym->st_name[0] == '\0' || sym->st_shndx == 0 /* SHN_UNDEF */
         || strcmp(sym->st_name, "_START_") == 0 || strcmp(sym->st_name, "_END_") == 0 ||
         (sym->st_type == 1 /* STT_OBJECT */ && sym->st_shndx == 0xfff1 /* SHN_ABS */ &&
          sym->st_value == 0);
}
