// The memory-image formats: raw binary, Intel hex, S-records, Tektronix
// extended hex and Verilog memory dumps.
//
// None of them has relocations or archives; a file is a picture of memory,
// at most with symbols and section names beside it. Their target records in
// targets.cpp install the operations declared here. The writers that emit
// records in address order collect the output's bytes first in a sorted list
// of chunks, since sections may be set in any order.
#pragma once

#include "objfile/core/zorv.h"

// ---------------------------------------------------------------------------
// Shared helpers

// Bytes destined for one address range of an output.
struct formats_chunk {
  formats_chunk *next;
  zorv_byte *data;
  zorv_vma where;
  zorv_size_type size;
};

struct formats_chunk_list {
  formats_chunk *head;
  formats_chunk *tail;
};

// Copies `count` bytes into a new chunk at `where` in the file's arena and
// inserts it in address order; false when memory runs out.
bool formats_add_chunk(zorv *zfile, formats_chunk_list *list, zorv_vma where, const void *data,
                       zorv_size_type count);

// True when the `size` addresses from `where` on are 32-bit values,
// zero-extended or sign-extended, the only addresses the text formats
// carry. Otherwise reports "%pB 64-bit address %#lx out of range for
// <format_name> file" with the first address that does not fit, sets the
// error bad value and gives false.
bool formats_check_32bit_range(zorv *zfile, zorv_vma where, zorv_size_type size,
                               const char *format_name);

// The value of a hex digit, or -1.
inline int formats_hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool formats_is_hex(int c) {
  return formats_hex_value(c) >= 0;
}
// Two hex digits as a byte (both must be digits).
inline unsigned formats_hex2(const char *p) {
  return unsigned(formats_hex_value(p[0]) << 4 | formats_hex_value(p[1]));
}
// Two upper-case hex digits of `v` at `p`.
inline void formats_put_hex2(char *p, unsigned v) {
  static const char digits[] = "0123456789ABCDEF";
  p[0] = digits[(v >> 4) & 0xf];
  p[1] = digits[v & 0xf];
}
// The text of an unexpected character in a message: itself when printable,
// else a backslash and three octal digits.
void formats_char_text(int c, char buf[5]);

// ---------------------------------------------------------------------------
// Raw binary ("binary")
zorv_cleanup binary_object_p(zorv *zfile);
bool binary_mkobject(zorv *zfile);
bool binary_get_section_contents(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                                 zorv_size_type count);
long binary_symtab_upper_bound(zorv *zfile);
long binary_canonicalize_symtab(zorv *zfile, asymbol **symbols);
void binary_get_symbol_info(zorv *zfile, asymbol *symbol, struct zorv_symbol_info *info);
bool binary_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                                 zorv_size_type count);
bool binary_write_object_contents(zorv *zfile);

// ---------------------------------------------------------------------------
// Intel hex ("ihex")
zorv_cleanup ihex_object_p(zorv *zfile);
bool ihex_mkobject(zorv *zfile);
bool ihex_write_object_contents(zorv *zfile);
bool ihex_get_section_contents(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                               zorv_size_type count);
bool ihex_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach);
bool ihex_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                               zorv_size_type count);

// ---------------------------------------------------------------------------
// S-records ("srec", "symbolsrec")
zorv_cleanup srec_object_p(zorv *zfile);
zorv_cleanup symbolsrec_object_p(zorv *zfile);
bool srec_mkobject(zorv *zfile);
bool srec_write_object_contents(zorv *zfile);
bool symbolsrec_write_object_contents(zorv *zfile);
bool srec_get_section_contents(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                               zorv_size_type count);
long srec_symtab_upper_bound(zorv *zfile);
long srec_canonicalize_symtab(zorv *zfile, asymbol **symbols);
void srec_print_symbol(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how);
void srec_get_symbol_info(zorv *zfile, asymbol *symbol, struct zorv_symbol_info *info);
bool srec_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach);
bool srec_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                               zorv_size_type count);
int srec_sizeof_headers(zorv *zfile, zorv_link_info *info);

// ---------------------------------------------------------------------------
// Tektronix extended hex ("tekhex")
zorv_cleanup tekhex_object_p(zorv *zfile);
bool tekhex_mkobject(zorv *zfile);
bool tekhex_write_object_contents(zorv *zfile);
bool tekhex_get_section_contents(zorv *zfile, asection *sec, void *buf, file_ptr offset,
                                 zorv_size_type count);
long tekhex_symtab_upper_bound(zorv *zfile);
long tekhex_canonicalize_symtab(zorv *zfile, asymbol **symbols);
asymbol *tekhex_make_empty_symbol(zorv *zfile);
void tekhex_print_symbol(zorv *zfile, void *stream, asymbol *symbol, zorv_print_symbol_type how);
void tekhex_get_symbol_info(zorv *zfile, asymbol *symbol, struct zorv_symbol_info *info);
bool tekhex_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach);
bool tekhex_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                                 zorv_size_type count);
int tekhex_sizeof_headers(zorv *zfile, zorv_link_info *info);

// ---------------------------------------------------------------------------
// Verilog memory dumps ("verilog"; output only)
bool verilog_mkobject(zorv *zfile);
bool verilog_write_object_contents(zorv *zfile);
bool verilog_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach);
bool verilog_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                                  zorv_size_type count);
