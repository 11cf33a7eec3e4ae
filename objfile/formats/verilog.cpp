// Verilog memory dumps: the hexadecimal memory images that hardware
// simulators load with their read-memory directives.
//
// An "@address" line starts each block; the bytes follow as hex, sixteen to
// a line. Only written, never read. The words of a line may be grouped
// wider than a byte, in which case the word byte order decides how each
// group is spelled.
#include "objfile/formats/formats.h"

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// Process-wide settings; nothing in the program changes them.
unsigned verilog_data_width = 1;
zorv_endian verilog_endianness = ZORV_ENDIAN_UNKNOWN;

struct verilog_data_struct {
  formats_chunk_list chunks;
};

verilog_data_struct *tdata_of(zorv *zfile) {
  return static_cast<verilog_data_struct *>(zfile->tdata);
}

// One data line of at most 16 bytes.
void data_line(zorv *zfile, std::string &line, const zorv_byte *src, unsigned n) {
  char hex[2];
  unsigned w = verilog_data_width;
  if (w == 1) {
    for (unsigned i = 0; i < n; ++i) {
      if (i) line.push_back(' ');
      formats_put_hex2(hex, src[i]);
      line.append(hex, 2);
    }
  } else if (verilog_endianness == ZORV_ENDIAN_LITTLE ||
             (verilog_endianness == ZORV_ENDIAN_UNKNOWN && zorv_little_endian(zfile))) {
    // Each word is spelled from its highest-addressed byte down.
    for (unsigned start = 0; start < n; start += w) {
      if (start) line.push_back(' ');
      unsigned end = start + w < n ? start + w : n;
      for (unsigned i = end; i-- > start;) {
        formats_put_hex2(hex, src[i]);
        line.append(hex, 2);
      }
    }
  } else {
    for (unsigned i = 0; i < n; ++i) {
      formats_put_hex2(hex, src[i]);
      line.append(hex, 2);
      if ((i + 1) % w == 0) line.push_back(' ');
    }
  }
  line += "\r\n";
}

} // namespace

bool verilog_mkobject(zorv *zfile) {
  auto *t = static_cast<verilog_data_struct *>(zorv_zalloc(zfile, sizeof(verilog_data_struct)));
  if (!t) return false;
  zfile->tdata = t;
  return true;
}

bool verilog_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach) {
  if (arch == zorv_arch_unknown) {
    zorv_set_arch_info(zfile, &_zorv_default_arch_struct);
    return true;
  }
  return zorv_default_set_arch_mach(zfile, arch, mach);
}

bool verilog_set_section_contents(zorv *zfile, asection *sec, const void *data, file_ptr offset,
                                  zorv_size_type count) {
  if (count == 0 || (sec->flags & (SEC_ALLOC | SEC_LOAD)) != (SEC_ALLOC | SEC_LOAD)) return true;
  verilog_data_struct *t = tdata_of(zfile);
  if (!t || offset < 0) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  return formats_add_chunk(zfile, &t->chunks, sec->lma + zorv_vma(offset), data, count);
}

bool verilog_write_object_contents(zorv *zfile) {
  verilog_data_struct *t = tdata_of(zfile);
  unsigned w = verilog_data_width ? verilog_data_width : 1;
  for (formats_chunk *l = t ? t->chunks.head : nullptr; l; l = l->next) {
    if (l->where % w != 0) {
      zorv_set_error(zorv_error_invalid_operation);
      return false;
    }
    char addr[32];
    zorv_vma a = l->where / w;
    if (a <= 0xffffffffull)
      snprintf(addr, sizeof addr, "@%08" PRIX64 "\r\n", a);
    else
      snprintf(addr, sizeof addr, "@%016" PRIX64 "\r\n", a);
    size_t alen = strlen(addr);
    if (zorv_write(addr, alen, zfile) != alen) return false;
    for (zorv_size_type done = 0; done < l->size; done += 16) {
      unsigned n = l->size - done < 16 ? unsigned(l->size - done) : 16;
      std::string line;
      data_line(zfile, line, l->data + done, n);
      if (zorv_write(line.data(), line.size(), zfile) != line.size()) return false;
    }
  }
  return true;
}
