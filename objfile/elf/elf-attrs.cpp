// Object attributes: reading an attributes section into a file's tables,
// sizing and writing an output's section, copying between files and the
// merge steps every vendor shares (see elf-attrs.h for the format).
#include "objfile/elf/elf-attrs.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/core/zorvio.h"

#include <cstdlib>
#include <cstring>

namespace {

// The name a vendor's subsection carries on disk. The processor's comes from the back end and is
// null where that defines none; vendor_section_size turns null into size 0, so the writer skips
// such a vendor before it takes the name's length.
const char *vendor_name(zorv *zfile, int vendor) {
  return vendor == elf_attr_vendor_proc ? get_elf_backend_data(zfile)->obj_attrs_vendor : "gnu";
}

// Must agree with put_uleb128, since the section is sized before it is written. A byte carries
// seven bits: 127 takes one byte and 128 two, and 0 still takes one because n starts at 1.
unsigned uleb128_size(uint64_t value) {
  unsigned n = 1;
  while ((value >>= 7) != 0)
    ++n;
  return n;
}

// Low seven bits first, bit 7 set while more follow: 300 goes out as 0xac and then 0x02. The
// do-while makes 0 write its one byte.
zorv_byte *put_uleb128(zorv_byte *p, uint64_t value) {
  do {
    zorv_byte b = value & 0x7f;
    value >>= 7;
    *p++ = value != 0 ? b | 0x80 : b;
  } while (value != 0);
  return p;
}

// Decides whether an attribute is left out of the section; sizing and writing both ask here, which
// keeps them in step. The error bit wins over any value, then a nonzero integer or nonempty string
// forces writing, and the no-default bit keeps an entry that is 0 or empty. A slot of type 0
// counts as default whatever it holds.
bool is_default(const elf_obj_attr *attr) {
  if ((attr->type & elf_attr_type_error) != 0) return true;
  if ((attr->type & elf_attr_type_int) != 0 && attr->value != 0) return false;
  if ((attr->type & elf_attr_type_string) != 0 && attr->string != nullptr &&
      attr->string[0] != '\0')
    return false;
  return (attr->type & elf_attr_type_no_default) == 0;
}

// The tag written at position i of the known tags.
unsigned tag_at(const elf_backend_data *bed, unsigned i) {
  // Only the writer follows this order, while sizes are summed in plain tag order. The totals
  // agree when the back end's order is a permutation of the known tags from 2 up.
  return bed->obj_attrs_order != nullptr ? unsigned(bed->obj_attrs_order(int(i))) : i;
}

// The bytes of one vendor's attributes without the subsection framing.
zorv_size_type vendor_contents_size(zorv *zfile, int vendor) {
  const elf_obj_attr *known = elf_known_obj_attributes_of(zfile, vendor);
  zorv_size_type size = 0;
  // Starts at 2 because tag 1 marks the file-scope sub-subsection and is not an attribute.
  for (unsigned i = 2; i < elf_known_obj_attributes; ++i)
    size += zorv_elf_obj_attr_entry_size(i, &known[i]);
  for (elf_obj_attr_node *n = *elf_other_obj_attributes_of(zfile, vendor); n != nullptr;
       n = n->next)
    size += zorv_elf_obj_attr_entry_size(n->tag, &n->attr);
  return size;
}

// The whole subsection of a vendor: 0 when it has nothing to write or no name.
zorv_size_type vendor_section_size(zorv *zfile, int vendor) {
  const char *name = vendor_name(zfile, vendor);
  if (name == nullptr) return 0;
  zorv_size_type size = vendor_contents_size(zfile, vendor);
  // With "gnu" and 5 bytes of attributes the result is 5 + 10 + 3 = 18: 4 for the length, 4 for
  // the name with its NUL, 1 for the tag, 4 for the inner length and the 5 bytes.
  if (size == 0) return 0;
  // Length, name and NUL, the file tag and the sub-subsection's length.
  return size + 10 + std::strlen(name);
}

// The slot of a tag: the array entry, or a new node in tag order.
elf_obj_attr *attr_slot(zorv *zfile, int vendor, unsigned tag) {
  // Setting a known tag again overwrites its slot. A larger tag gets a new node on each call, so a
  // repeated one leaves duplicates in the list.
  if (tag < elf_known_obj_attributes) return &elf_known_obj_attributes_of(zfile, vendor)[tag];
  auto *node = static_cast<elf_obj_attr_node *>(zorv_zalloc(zfile, sizeof(elf_obj_attr_node)));
  if (node == nullptr) return nullptr;
  node->tag = tag;
  elf_obj_attr_node **link = elf_other_obj_attributes_of(zfile, vendor);
  // Passing equal tags puts a duplicate behind the earlier ones, and zorv_elf_get_obj_attr_int
  // keeps finding the one added first. Walking by link pointer lets an insertion at the head and
  // one in the middle use the same stores.
  while (*link != nullptr && (*link)->tag <= tag)
    link = &(*link)->next;
  node->next = *link;
  *link = node;
  return &node->attr;
}

char *copy_string(zorv *zfile, const char *s, const char *end) {
  // With `end` given the bytes need no NUL before it, as the copy gets its own. Without it `s`
  // must be NUL-terminated.
  size_t len = end != nullptr ? strnlen(s, size_t(end - s)) : std::strlen(s);
  auto *copy = static_cast<char *>(zorv_alloc(zfile, len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

// Null matches only null, so a missing string and an empty one count as different.
bool same_strings(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

bool same_value(const elf_obj_attr *a, const elf_obj_attr *b) {
  return a->value == b->value && same_strings(a->string, b->string);
}

bool is_elf(const zorv *zfile) {
  return zfile->target->flavour == zorv_target_elf_flavour && zfile->tdata != nullptr;
}

void report_add_failure() {
  zorv_print_error("error adding attribute");
}

// Reads the attributes of one file-scope sub-subsection [p, end).
void parse_file_attributes(zorv *zfile, int vendor, const zorv_byte *p, const zorv_byte *end) {
  while (p < end) {
    auto tag = unsigned(zorv_safe_read_leb128(zfile, &p, false, end));
    // The encoding does not say how long a value is: the tag's type decides whether an integer, a
    // string or both follow, and so where the next tag starts. A processor tag of type 0 therefore
    // cannot be stepped over.
    int type = _zorv_elf_obj_attrs_arg_type(zfile, vendor, tag);
    // Named after the reader's entry, which this helper is part of.
    if (vendor == elf_attr_vendor_proc && type == 0)
      _zorv_abort(ZORV_SOURCE_MODULE, __LINE__, "_zorv_elf_parse_attributes");
    unsigned value = 0;
    if ((type & elf_attr_type_int) != 0)
      value = unsigned(zorv_safe_read_leb128(zfile, &p, false, end));
    const char *s = nullptr;
    const char *s_end = nullptr;
    if ((type & elf_attr_type_string) != 0) {
      s = reinterpret_cast<const char *>(p);
      // A string without a NUL runs to `end`, where p then stops and the loop finishes. With one,
      // p steps past it: for "rv64" the NUL is at s + 4 and reading resumes at s + 5.
      const void *nul = std::memchr(p, 0, size_t(end - p));
      s_end = nul != nullptr ? static_cast<const char *>(nul) : reinterpret_cast<const char *>(end);
      p = reinterpret_cast<const zorv_byte *>(s_end) + (nul != nullptr ? 1 : 0);
    }
    elf_obj_attr *attr;
    if ((type & elf_attr_type_int) != 0 && (type & elf_attr_type_string) != 0)
      attr = zorv_elf_add_obj_attr_int_string(zfile, vendor, tag, value, s, s_end);
    else if ((type & elf_attr_type_string) != 0)
      attr = zorv_elf_add_obj_attr_string(zfile, vendor, tag, s, s_end);
    else
      attr = zorv_elf_add_obj_attr_int(zfile, vendor, tag, value);
    // Reading goes on after a failed store, since p has already moved past this pair.
    if (attr == nullptr) report_add_failure();
  }
}

// Reads the sub-subsections of one vendor [p, end); `section_end` bounds
// the tags. False when the rest of the section is not to be read.
bool parse_vendor(zorv *zfile, int vendor, const zorv_byte *p, const zorv_byte *end,
                  const zorv_byte *section_end) {
  while (p < end) {
    // The length counts from the tag, so the start is kept to measure from. With a one-byte tag
    // and a length of 20, p stands at start + 5 and 15 bytes of pairs follow.
    const zorv_byte *start = p;
    uint64_t tag = zorv_safe_read_leb128(zfile, &p, false, section_end);
    // The tag is read against the section's end and may run past this vendor's part, so p is
    // compared with `end` before the subtraction.
    if (p > end || end - p < 4) return false;
    uint64_t len = zorv_get_32(zfile, p);
    p += 4;
    if (len > uint64_t(end - start)) len = uint64_t(end - start);
    const zorv_byte *sub_end = start + len;
    // A length too small for the tag and length fields, 0 included, would move p backwards. This
    // vendor is given up, but true lets the caller go on to the next subsection.
    if (sub_end < p) return true;
    if (tag == elf_attr_tag_file) parse_file_attributes(zfile, vendor, p, sub_end);
    // Section- and symbol-scope attributes are skipped.
    p = sub_end;
  }
  return true;
}

} // namespace

int _zorv_elf_obj_attrs_arg_type(zorv *zfile, int vendor, unsigned tag) {
  switch (vendor) {
  case elf_attr_vendor_proc: {
    const elf_backend_data *bed = get_elf_backend_data(zfile);
    return bed->obj_attrs_arg_type != nullptr ? bed->obj_attrs_arg_type(int(tag)) : 0;
  }
  case elf_attr_vendor_gnu:
    if (tag == elf_attr_tag_compatibility) return elf_attr_type_int | elf_attr_type_string;
    return (tag & 1) != 0 ? elf_attr_type_string : elf_attr_type_int;
  default:
    ZORV_FAIL();
  }
}

int zorv_elf_get_obj_attr_int(zorv *zfile, int vendor, unsigned tag) {
  if (tag < elf_known_obj_attributes)
    return int(elf_known_obj_attributes_of(zfile, vendor)[tag].value);
  for (elf_obj_attr_node *n = *elf_other_obj_attributes_of(zfile, vendor); n != nullptr;
       n = n->next)
    if (n->tag == tag) return int(n->attr.value);
  return 0;
}

elf_obj_attr *zorv_elf_add_obj_attr_int(zorv *zfile, int vendor, unsigned tag, unsigned value) {
  elf_obj_attr *attr = attr_slot(zfile, vendor, tag);
  if (attr == nullptr) return nullptr;
  // The type follows from the tag, not from which setter was called. An integer stored under a tag
  // without the integer bit stays in the table but is not written out.
  attr->type = _zorv_elf_obj_attrs_arg_type(zfile, vendor, tag);
  attr->value = value;
  return attr;
}

elf_obj_attr *zorv_elf_add_obj_attr_string(zorv *zfile, int vendor, unsigned tag, const char *s,
                                           const char *end) {
  elf_obj_attr *attr = attr_slot(zfile, vendor, tag);
  if (attr == nullptr) return nullptr;
  attr->type = _zorv_elf_obj_attrs_arg_type(zfile, vendor, tag);
  attr->string = copy_string(zfile, s, end);
  // Null means the copy failed. The slot, or the new node already in the list, then stays with its
  // type set and a null string, which the size and write routines take as empty.
  return attr->string != nullptr ? attr : nullptr;
}

elf_obj_attr *zorv_elf_add_obj_attr_int_string(zorv *zfile, int vendor, unsigned tag,
                                               unsigned value, const char *s, const char *end) {
  elf_obj_attr *attr = attr_slot(zfile, vendor, tag);
  if (attr == nullptr) return nullptr;
  attr->type = _zorv_elf_obj_attrs_arg_type(zfile, vendor, tag);
  attr->value = value;
  attr->string = copy_string(zfile, s, end);
  return attr->string != nullptr ? attr : nullptr;
}

char *zorv_elf_obj_attr_strdup(zorv *zfile, const char *s) {
  return copy_string(zfile, s, nullptr);
}

zorv_size_type zorv_elf_obj_attr_entry_size(unsigned tag, const elf_obj_attr *attr) {
  if (is_default(attr)) return 0;
  // An integer tag 4 with value 16 takes 2 bytes; a string tag 5 with "rv64" takes 1 + 4 + 1 = 6.
  zorv_size_type size = uleb128_size(tag);
  if ((attr->type & elf_attr_type_int) != 0) size += uleb128_size(attr->value);
  if ((attr->type & elf_attr_type_string) != 0)
    size += (attr->string != nullptr ? std::strlen(attr->string) : 0) + 1;
  return size;
}

zorv_byte *zorv_elf_write_obj_attr_entry(zorv_byte *p, unsigned tag, const elf_obj_attr *attr) {
  if (is_default(attr)) return p;
  p = put_uleb128(p, tag);
  // With both bits set the integer precedes the string, the order in which parse_file_attributes
  // reads them.
  if ((attr->type & elf_attr_type_int) != 0) p = put_uleb128(p, attr->value);
  if ((attr->type & elf_attr_type_string) != 0) {
    size_t len = attr->string != nullptr ? std::strlen(attr->string) : 0;
    if (len != 0) std::memcpy(p, attr->string, len);
    p[len] = '\0';
    p += len + 1;
  }
  return p;
}

zorv_size_type zorv_elf_obj_attr_size(zorv *out) {
  zorv_size_type size = vendor_section_size(out, elf_attr_vendor_proc) +
                        vendor_section_size(out, elf_attr_vendor_gnu);
  // The extra byte is the format version, present once and only when a vendor has something to
  // write.
  return size != 0 ? size + 1 : 0;
}

void zorv_elf_set_obj_attr_contents(zorv *out, zorv_byte *buf, zorv_size_type size) {
  // Checked before anything is written, so a wrong size never writes
  // outside the buffer.
  if (size != zorv_elf_obj_attr_size(out)) ZORV_FAIL();
  if (size == 0) return;
  const elf_backend_data *bed = get_elf_backend_data(out);
  zorv_byte *p = buf;
  *p++ = 'A';
  for (int vendor = elf_attr_vendor_proc; vendor <= elf_attr_vendor_gnu; ++vendor) {
    zorv_size_type vsize = vendor_section_size(out, vendor);
    if (vsize == 0) continue;
    const char *name = vendor_name(out, vendor);
    size_t name_size = std::strlen(name) + 1;
    zorv_put_32(out, vsize, p);
    p += 4;
    std::memcpy(p, name, name_size);
    p += name_size;
    *p++ = elf_attr_tag_file;
    // What remains after the outer length and the name: the tag byte, this field and the
    // attributes. For the 18-byte "gnu" subsection that is 18 - 4 - 4 = 10, or 1 + 4 + 5.
    zorv_put_32(out, vsize - 4 - name_size, p);
    p += 4;
    const elf_obj_attr *known = elf_known_obj_attributes_of(out, vendor);
    for (unsigned i = 2; i < elf_known_obj_attributes; ++i) {
      unsigned tag = tag_at(bed, i);
      // Keeps an order function's result from indexing past the fixed array.
      if (tag >= elf_known_obj_attributes) ZORV_FAIL();
      p = zorv_elf_write_obj_attr_entry(p, tag, &known[tag]);
    }
    for (elf_obj_attr_node *n = *elf_other_obj_attributes_of(out, vendor); n != nullptr;
         n = n->next)
      p = zorv_elf_write_obj_attr_entry(p, n->tag, &n->attr);
  }
  // An order that leaves out a tag with content, or gives one twice, shows up here as a different
  // byte count.
  if (zorv_size_type(p - buf) != size) ZORV_FAIL();
}

void _zorv_elf_parse_attributes(zorv *zfile, Elf_Internal_Shdr *hdr) {
  if (hdr->sh_size == 0) return;
  // A size of 0 skips the bounds test below. Otherwise sh_size is checked first, so the
  // subtraction cannot wrap: in a file of 1000 bytes a section of 200 may start at 800 at the
  // latest.
  ufile_ptr file_size = zorv_get_file_size(zfile);
  // Offset and size together, so that no buffer outgrows what the file holds.
  if (file_size != 0 && (hdr->sh_size > file_size || hdr->sh_offset < 0 ||
                         ufile_ptr(hdr->sh_offset) > file_size - hdr->sh_size)) {
    _zorv_error_handler("%pB: error: attribute section '%pA' too big: %#llx", zfile,
                        hdr->owner_section, static_cast<unsigned long long>(hdr->sh_size));
    zorv_set_error(zorv_error_invalid_operation);
    return;
  }
  if (hdr->sh_offset < 0 || zorv_seek(zfile, hdr->sh_offset, SEEK_SET) != 0) return;
  auto *contents = static_cast<zorv_byte *>(zorv_malloc(hdr->sh_size));
  if (contents == nullptr) return;
  // A short read, a section with no room for the version and one length, or another format version
  // leaves the tables as they were, without a message.
  if (zorv_read(contents, hdr->sh_size, zfile) != hdr->sh_size || hdr->sh_size < 5 ||
      contents[0] != 'A') {
    std::free(contents);
    return;
  }

  const char *proc_name = get_elf_backend_data(zfile)->obj_attrs_vendor;
  const zorv_byte *end = contents + hdr->sh_size;
  const zorv_byte *p = contents + 1;
  while (end - p >= 4) {
    uint64_t len = zorv_get_32(zfile, p);
    if (len == 0) break;
    // A length running past the section is cut to the rest of it. One of 1 to 4 has no room for a
    // name and ends the reading with a message, while 0 has already ended it quietly.
    if (len > uint64_t(end - p)) len = uint64_t(end - p);
    if (len <= 4) {
      _zorv_error_handler("%pB: error: attribute section length too small: %ld", zfile, long(len));
      break;
    }
    const zorv_byte *vendor_end = p + len;
    const char *name = reinterpret_cast<const char *>(p + 4);
    // The NUL must lie inside this subsection: the strcmp calls below depend on it, and the
    // sub-subsections start right after it.
    const void *nul = std::memchr(name, 0, len - 4);
    if (nul == nullptr) break;
    int vendor = -1;
    if (proc_name != nullptr && std::strcmp(name, proc_name) == 0)
      vendor = elf_attr_vendor_proc;
    else if (std::strcmp(name, "gnu") == 0)
      vendor = elf_attr_vendor_gnu;
    // Another vendor's subsection is skipped whole.
    if (vendor >= 0 &&
        !parse_vendor(zfile, vendor, static_cast<const zorv_byte *>(nul) + 1, vendor_end, end))
      break;
    // Moves by the length and not by where parse_vendor stopped, so a subsection given up early
    // does not shift the next one.
    p = vendor_end;
  }
  std::free(contents);
}

void _zorv_elf_copy_obj_attributes(zorv *in, zorv *out) {
  if (!is_elf(in) || !is_elf(out)) return;
  for (int vendor = elf_attr_vendor_proc; vendor <= elf_attr_vendor_gnu; ++vendor) {
    const elf_obj_attr *in_known = elf_known_obj_attributes_of(in, vendor);
    elf_obj_attr *out_known = elf_known_obj_attributes_of(out, vendor);
    for (unsigned i = 2; i < elf_known_obj_attributes; ++i) {
      // Known slots are overwritten outright, type bits included, and an empty input string
      // becomes null. Strings are duplicated into the output's arena, so the output does not
      // depend on the input's memory.
      out_known[i].type = in_known[i].type;
      out_known[i].value = in_known[i].value;
      out_known[i].string = nullptr;
      if (in_known[i].string != nullptr && in_known[i].string[0] != '\0') {
        out_known[i].string = zorv_elf_obj_attr_strdup(out, in_known[i].string);
        if (out_known[i].string == nullptr) report_add_failure();
      }
    }
    for (elf_obj_attr_node *n = *elf_other_obj_attributes_of(in, vendor); n != nullptr;
         n = n->next) {
      // List nodes go through the setters, which insert and do not replace: an output that already
      // has such tags gains duplicates. The type is worked out anew by the output's back end.
      bool has_int = (n->attr.type & elf_attr_type_int) != 0;
      bool has_string = (n->attr.type & elf_attr_type_string) != 0;
      const char *s = n->attr.string != nullptr ? n->attr.string : "";
      elf_obj_attr *attr;
      if (has_int && has_string)
        attr = zorv_elf_add_obj_attr_int_string(out, vendor, n->tag, n->attr.value, s);
      else if (has_string)
        attr = zorv_elf_add_obj_attr_string(out, vendor, n->tag, s);
      else if (has_int)
        attr = zorv_elf_add_obj_attr_int(out, vendor, n->tag, n->attr.value);
      else
        ZORV_FAIL();
      if (attr == nullptr) report_add_failure();
    }
  }
}

bool _zorv_elf_merge_compatibility_tags(zorv *in, zorv_link_info *info) {
  // Only compares and changes neither file, so the output's tags must be filled in beforehand.
  zorv *out = info->output_zorv;
  for (int vendor = elf_attr_vendor_proc; vendor <= elf_attr_vendor_gnu; ++vendor) {
    const elf_obj_attr *in_attr =
        &elf_known_obj_attributes_of(in, vendor)[elf_attr_tag_compatibility];
    const elf_obj_attr *out_attr =
        &elf_known_obj_attributes_of(out, vendor)[elf_attr_tag_compatibility];
    const char *in_string = in_attr->string != nullptr ? in_attr->string : "";
    const char *out_string = out_attr->string != nullptr ? out_attr->string : "";
    // A nonzero flag passes only with the string "gnu"; a missing string has become "" and is
    // refused too.
    if (in_attr->value != 0 && std::strcmp(in_string, "gnu") != 0) {
      _zorv_error_handler("error: %pB: object has vendor-specific contents that must be "
                          "processed by the '%s' toolchain",
                          in, in_string);
      return false;
    }
    // Strings count only when the flag is nonzero. An input with 1, "gnu" against an output with 0
    // fails on the number.
    if (in_attr->value != out_attr->value ||
        (in_attr->value != 0 && !same_strings(in_attr->string, out_attr->string))) {
      _zorv_error_handler("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'", in,
                          int(in_attr->value), in_string, int(out_attr->value), out_string);
      return false;
    }
  }
  return true;
}

bool _zorv_elf_merge_unknown_attribute_low(zorv *in, zorv *out, int tag) {
  if (tag < 0 || unsigned(tag) >= elf_known_obj_attributes) ZORV_FAIL();
  const elf_obj_attr *in_attr = &elf_known_obj_attributes_of(in, elf_attr_vendor_proc)[tag];
  elf_obj_attr *out_attr = &elf_known_obj_attributes_of(out, elf_attr_vendor_proc)[tag];
  bool result = true;
  auto ask = [tag](zorv *zfile) {
    const elf_backend_data *bed = get_elf_backend_data(zfile);
    return bed->obj_attrs_handle_unknown == nullptr || bed->obj_attrs_handle_unknown(zfile, tag);
  };
  // One file at most is asked: the output if it holds a value, else the input. A back end without
  // a handler accepts the tag.
  if (out_attr->value != 0 || out_attr->string != nullptr)
    result = ask(out);
  else if (in_attr->value != 0 || in_attr->string != nullptr)
    result = ask(in);
  // With no rule to combine them, differing values are dropped, even when the back end refused: 3
  // against 4 leaves 0, 3 against 3 stays.
  if (!same_value(in_attr, out_attr)) {
    out_attr->value = 0;
    out_attr->string = nullptr;
  }
  return result;
}

bool _zorv_elf_merge_unknown_attribute_list(zorv *in, zorv *out) {
  bool result = true;
  // Once a back end refuses, no further tags are reported.
  auto report = [&result](zorv *zfile, uint32_t tag) {
    if (!result) return;
    const elf_backend_data *bed = get_elf_backend_data(zfile);
    if (bed->obj_attrs_handle_unknown != nullptr && !bed->obj_attrs_handle_unknown(zfile, int(tag)))
      result = false;
  };
  elf_obj_attr_node **out_link = elf_other_obj_attributes_of(out, elf_attr_vendor_proc);
  const elf_obj_attr_node *in_node = *elf_other_obj_attributes_of(in, elf_attr_vendor_proc);
  // Walks both lists together, relying on their ascending tag order, and leaves in the output the
  // tags both hold with equal values. Output 80, 82, 90 and input 82, 85 leave 82 if its values
  // match. Removal goes on after a refusal.
  while (*out_link != nullptr || in_node != nullptr) {
    elf_obj_attr_node *out_node = *out_link;
    if (out_node != nullptr && (in_node == nullptr || out_node->tag < in_node->tag)) {
      // Only the output has it: dropped.
      report(out, out_node->tag);
      *out_link = out_node->next;
    } else if (out_node == nullptr || in_node->tag < out_node->tag) {
      // Only the input has it: not taken.
      report(in, in_node->tag);
      in_node = in_node->next;
    } else {
      report(out, out_node->tag);
      if (same_value(&in_node->attr, &out_node->attr))
        out_link = &out_node->next;
      else
        *out_link = out_node->next;
      in_node = in_node->next;
    }
  }
  return result;
}
