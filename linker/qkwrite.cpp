// The output writer: link orders from the statement tree, the optional
// splitting of big output sections, and the final link. See qkwrite.h.
#include "linker/qkwrite.h"

#include <cstring>
#include <string>

#include "linker/qk.h"
#include "linker/qkmisc.h"
#include "linker/qksize.h"
#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/core/reloc.h"
#include "objfile/core/section.h"

namespace {

// The contents of a fill that stands for a section never loaded.
zorv_byte zero_contents[1] = {0};

// Counter for the names of split-off sections.
int split_name_counter = 1;

// Only sections with contents (and loaded TLS data) take link orders.
bool takes_link_orders(const asection *sec) {
  // The second test compares against both bits at once, so a section that is only loaded or only
  // thread local does not pass without contents.
  return (sec->flags & SEC_HAS_CONTENTS) != 0 ||
         (sec->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) == (SEC_LOAD | SEC_THREAD_LOCAL);
}

// The output section of a statement, or null when it takes no link orders.
asection *checked_output_section(asection *sec) {
  if (sec == nullptr) return nullptr;
  // Orders are made for the link's output and read by its final link, so a section owned by
  // another descriptor is an internal error, not something to skip.
  if (sec->owner != link_info.output_zorv) QK_INTERNAL_ERROR();
  return takes_link_orders(sec) ? sec : nullptr;
}

zorv_link_order *new_link_order(asection *sec) {
  zorv_link_order *order = zorv_new_link_order(link_info.output_zorv, sec);
  // The %F message is fatal, which is why callers use the result without a null test.
  if (order == nullptr) info_stderr("%F%P: zorv_new_link_order failed: %E\n");
  return order;
}

// Moves byte i to place size - 1 - i and drops everything above `size` bytes: 0x1234 with size 2
// becomes 0x3412. The size must not exceed 8.
uint64_t swap_bytes(uint64_t value, zorv_size_type size) {
  uint64_t out = 0;
  for (zorv_size_type i = 0; i < size; ++i)
    out |= ((value >> (8 * i)) & 0xff) << (8 * (size - 1 - i));
  return out;
}

void data_link_order(lang_data_statement_type *d) {
  asection *o = checked_output_section(d->output_section);
  if (o == nullptr) return;
  zorv *output = link_info.output_zorv;
  zorv_size_type size = lang_data_statement_size(d->type);
  if (size == 0)
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__,
                      "void build_link_order(lang_statement_union_type *)");

  zorv_link_order *order = new_link_order(o);
  order->type = zorv_link_order_data;
  order->offset = d->output_offset;
  // Eight bytes hold the widest value stored below. They come from the output's memory because the
  // order keeps the pointer until the final link reads it.
  auto *buffer = static_cast<zorv_byte *>(zorv_alloc(output, 8));
  if (buffer == nullptr) info_stderr("%F%P: zorv_new_link_order failed: %E\n");
  memset(buffer, 0, 8);

  uint64_t value = d->value;
  // A target without a data byte order stores big-endian; a little-endian
  // link wants the bytes the other way round.
  if (output->target->byteorder != ZORV_ENDIAN_BIG &&
      output->target->byteorder != ZORV_ENDIAN_LITTLE && !link_info.big_endian && size > 1)
    value = swap_bytes(value, size);
  // A value wider than its statement loses its high bytes: 0x1ff in a one-byte statement stores
  // 0xff.
  switch (size) {
  case 8:
    zorv_put_64(output, value, buffer);
    break;
  case 4:
    zorv_put_32(output, value, buffer);
    break;
  case 2:
    zorv_put_16(output, value, buffer);
    break;
  default:
    buffer[0] = static_cast<zorv_byte>(value);
    break;
  }
  order->u.data.pattern = buffer;
  order->u.data.pattern_size = static_cast<uint32_t>(size);
  order->size = size;
}

void reloc_link_order(lang_reloc_statement_type *rs) {
  asection *o = checked_output_section(rs->output_section);
  if (o == nullptr) return;
  zorv *output = link_info.output_zorv;
  const reloc_howto_type *howto = rs->howto;
  // A statement may carry only a relocation code; the howto is then looked up in the output
  // target. It must exist, since the order takes its size from it.
  if (howto == nullptr) howto = zorv_reloc_type_lookup(output, rs->reloc);
  if (howto == nullptr) QK_INTERNAL_ERROR();

  zorv_link_order *order = new_link_order(o);
  order->offset = rs->output_offset;
  order->size = howto->size;
  auto *reloc =
      static_cast<zorv_link_order_reloc *>(zorv_zalloc(output, sizeof(zorv_link_order_reloc)));
  if (reloc == nullptr) info_stderr("%F%P: zorv_new_link_order failed: %E\n");
  order->u.reloc.reloc_data = reloc;
  reloc->reloc = rs->reloc;
  reloc->addend = rs->addend_value;
  if (rs->name != nullptr) {
    order->type = zorv_link_order_symbol_reloc;
    reloc->u.name = rs->name;
  } else {
    order->type = zorv_link_order_section_reloc;
    asection *target = rs->section;
    // An input section is replaced by its output section, with its place there moved into the
    // addend. A section at output offset 0x40 with addend 4 becomes its output section with addend
    // 0x44.
    if (target != nullptr && target->owner != output) {
      reloc->addend += target->output_offset;
      target = target->output_section;
    }
    reloc->u.section = target;
  }
}

void input_section_link_order(asection *i) {
  // Sections that supply only symbols, and excluded ones, put no bytes into the output.
  if (i->sec_info_type == SEC_INFO_TYPE_JUST_SYMS || (i->flags & SEC_EXCLUDE) != 0) return;
  asection *o = checked_output_section(i->output_section);
  if (o == nullptr) return;
  zorv_link_order *order = new_link_order(o);
  if ((i->flags & SEC_NEVER_LOAD) != 0 && (i->flags & SEC_DEBUGGING) == 0) {
    // Nothing to copy: zeros of its size.
    order->type = zorv_link_order_data;
    // The pattern is a single byte while the order has the section's full size, so the final link
    // repeats it.
    order->u.data.pattern = zero_contents;
    order->u.data.pattern_size = 1;
  } else {
    order->type = zorv_link_order_indirect;
    // The order refers to the input section itself; its contents are fetched by the final link,
    // not here.
    order->u.indirect.section = i;
  }
  order->offset = i->output_offset;
  order->size = i->size;
}

void padding_link_order(lang_padding_statement_type *pad) {
  asection *o = checked_output_section(pad->output_section);
  if (o == nullptr) return;
  zorv_link_order *order = new_link_order(o);
  order->type = zorv_link_order_data;
  order->offset = pad->output_offset;
  order->size = pad->size;
  // An empty pattern is the architecture's fill (zeros).
  if (pad->fill != nullptr) {
    // The order borrows the fill's bytes, so the fill has to stay alive until the final link is
    // done.
    order->u.data.pattern = pad->fill->data;
    order->u.data.pattern_size = static_cast<uint32_t>(pad->fill->size);
  }
}

// ---------------------------------------------------------------------------
// Splitting

bool name_is_splittable(const char *name) {
  // Stab string sections such as ".stabstr" stay whole, as does the GDB string section: other
  // sections refer to their strings by offset from the start.
  size_t len = strlen(name);
  if (strncmp(name, ".stab", 5) == 0 && len >= 3 && strcmp(name + len - 3, "str") == 0)
    return false;
  return strcmp(name, "$GDB_STRINGS$") != 0;
}

// The base of a clone's name: the split section's name without trailing
// digits and the "." before them.
std::string clone_base_name(const char *name) {
  // ".text.12" gives ".text", so splitting a clone again does not pile up suffixes. The size test
  // below keeps a name that is just "." from becoming empty.
  std::string base = name;
  while (!base.empty() && base.back() >= '0' && base.back() <= '9')
    base.pop_back();
  if (base.size() > 1 && base.back() == '.') base.pop_back();
  if (zorv_get_flavour(link_info.output_zorv) == zorv_target_coff_flavour) {
    if (strncmp(name, ".stab", 5) == 0 || strncmp(name, "$GDB_SYMBOLS$", 13) == 0)
      info_stderr("%F%P: cannot create split section name for %s\n", name);
    // COFF section headers have eight bytes for a name; five leave three for the suffix that makes
    // it unique.
    if (base.size() > 5) base.resize(5);
  }
  return base;
}

// Makes an empty sibling of `s` in the output, with a symbol of the same name defined at its
// start. The caller still has to set its size, address and link orders.
asection *clone_section(asection *s) {
  zorv *output = link_info.output_zorv;
  std::string base = clone_base_name(s->name);
  char *name = zorv_get_unique_section_name(output, base.c_str(), &split_name_counter);
  asection *n = name != nullptr ? zorv_make_section_anyway(output, name) : nullptr;
  zorv_link_hash_entry *h =
      n != nullptr ? zorv_link_hash_lookup(link_info.hash, name, true, true, false) : nullptr;
  if (h == nullptr) info_stderr("%F%P: clone section failed: %E\n");
  h->type = zorv_link_hash_defined;
  h->u.def.value = 0;
  h->u.def.section = n;

  n->flags = s->flags;
  n->user_set_vma = s->user_set_vma;
  n->lma = s->lma;
  n->output_offset = s->output_offset;
  n->alignment_power = s->alignment_power;
  n->output_section = n;
  // Relocations belong to the section that holds the orders, so the clone starts with none.
  n->relocation = nullptr;
  n->orelocation = nullptr;
  n->reloc_count = 0;
  if (output->target->copy_private_section_data != nullptr)
    output->target->copy_private_section_data(output, s, output, n, nullptr);
  return n;
}

// What one link order adds to the running totals.
struct split_totals {
  uint64_t relocs;
  uint64_t lines;
  uint64_t bytes;
};

// Line numbers and bytes are counted for input sections only, so data and padding orders never
// trigger a split by themselves. Relocations count only in a relocatable link, where they are kept
// in the output.
split_totals link_order_weight(const zorv_link_order *p) {
  split_totals w{};
  bool relocatable = zorv_link_relocatable(&link_info);
  if (p->type == zorv_link_order_indirect) {
    const asection *sec = p->u.indirect.section;
    if (relocatable) w.relocs = sec->reloc_count;
    if (link_info.strip != 1 && link_info.strip != 3) w.lines = sec->lineno_count;
    w.bytes = sec->size;
  } else if ((p->type == zorv_link_order_section_reloc ||
              p->type == zorv_link_order_symbol_reloc) &&
             relocatable) {
    w.relocs = 1;
  }
  return w;
}

// Walks the orders of `s` and, where adding one would reach a limit, moves it and everything after
// it to a clone. The walk then goes on in the clone, which may be split in turn.
void split_one_section(asection *s) {
  const uint64_t by_reloc = config.split_by_reloc;
  const uint64_t by_file = static_cast<uint64_t>(config.split_by_file);
  const bool reloc_on = config.split_by_reloc != ~uint32_t(0);
  const bool file_on = config.split_by_file != -1;
  const zorv_vma first_vma = s->vma;
  zorv_vma moved_so_far = 0;

  split_totals total{};
  zorv_link_order *prev = nullptr;
  for (zorv_link_order *p = s->map_head.link_order; p != nullptr; prev = p, p = p->next) {
    split_totals w = link_order_weight(p);
    // Reaching a limit is enough. With a byte limit of 100 and input sections of 60, 50 and 120
    // bytes, 60 + 50 starts a second section and 50 + 120 a third.
    bool over =
        (reloc_on && (total.relocs + w.relocs >= by_reloc || total.lines + w.lines >= by_reloc)) ||
        (file_on && total.bytes + w.bytes >= by_file);
    // The first order of a section always stays, so a single piece above the limit gets a section
    // to itself and no section is left empty.
    if (prev != nullptr && over && name_is_splittable(s->name)) {
      asection *n = clone_section(s);
      // The offset of the first moved order is both the new size of `s` and what each moved order
      // loses, so the clone's orders start at 0.
      zorv_vma shift = p->offset;
      n->map_head.link_order = p;
      n->map_tail.link_order = s->map_tail.link_order;
      s->map_tail.link_order = prev;
      prev->next = nullptr;
      for (zorv_link_order *m = p; m != nullptr; m = m->next) {
        m->offset -= shift;
        if (m->type == zorv_link_order_indirect) {
          // Input sections must follow their orders, or addresses computed from them would still
          // point into the old section.
          m->u.indirect.section->output_section = n;
          m->u.indirect.section->output_offset = m->offset;
        }
      }
      n->size = s->size - shift;
      s->size = shift;
      moved_so_far += shift;
      // Each shift is relative to the section being split, so they are summed: splits at 0x100 and
      // then at 0x80 put the third section 0x180 above the first.
      n->vma = n->lma = first_vma + moved_so_far;
      s = n;
      prev = nullptr;
      // The moved order is now the first of the clone, so the totals restart with its weight, not
      // with zero. The loop step then makes it `prev`.
      total = w;
      continue;
    }
    total.relocs += w.relocs;
    total.lines += w.lines;
    total.bytes += w.bytes;
  }
}

void split_sections() {
  zorv *output = link_info.output_zorv;
  // The end is noted before any split, because clones join the same list and split_one_section has
  // already walked them.
  asection *last = output->section_last;
  for (asection *s = output->sections; s != nullptr; s = s->next) {
    split_one_section(s);
    if (s == last) break;
  }
}

} // namespace

// Statement kinds without bytes of their own, such as assignments, fall through to the default and
// leave no order.
void build_link_order(lang_statement_union_type *statement) {
  switch (statement->header.kind) {
  case lang_data_statement_enum:
    data_link_order(&statement->data_statement);
    break;
  case lang_reloc_statement_enum:
    reloc_link_order(&statement->reloc_statement);
    break;
  case lang_input_section_enum:
    input_section_link_order(statement->input_section.section);
    break;
  case lang_padding_statement_enum:
    padding_link_order(&statement->padding_statement);
    break;
  default:
    break;
  }
}

void write_output_file() {
  zorv *output = link_info.output_zorv;
  if (output == nullptr) return;
  // Clearing the error first lets the test after the final link tell a reason set during this
  // function from a stale one.
  zorv_set_error(zorv_error_none);
  lang_clear_os_map();
  lang_for_each_statement(build_link_order);
  // Splitting needs the complete order lists, so it runs after the statement walk, and before the
  // final link reads them.
  if (config.split_by_reloc != ~uint32_t(0) || config.split_by_file != -1) split_sections();
  if (!output->target->final_link(output, &link_info)) {
    if (zorv_get_error() != zorv_error_none)
      info_stderr("%F%P: final link failed: %E\n");
    else
      info_stderr("%F%P: final link failed\n");
  }
}
