// Build-id and package-metadata notes.
//
// An ELF note is a 4-byte name size, a 4-byte descriptor size, a 4-byte
// type, the name padded to 4 bytes and then the descriptor. The sections are
// made with their final sizes while the inputs are set up, so layout gives
// them a place; only after the whole output is written can the digest be
// taken, so the bytes of the note are put into the file last, directly at
// the note's file position.
#include "linker/qkbuildid.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "linker/qk.h"
#include "linker/qkelf.h"
#include "linker/qkmisc.h"
#include "objfile/core/section.h"
#include "objfile/core/zorvio.h"
#include "objfile/elf/elf-defs.h"
#include "objfile/elf/elf.h"
#include "utility/md5.h"
#include "utility/sha1.h"

const char *build_id_random_source = "/dev/urandom";

namespace {

constexpr uint32_t nt_gnu_build_id = 3;
constexpr uint32_t nt_fdo_package_metadata = 0xcafe1a7e;
// namesz, descsz, type and the 4-byte name.
constexpr size_t note_header_size = 16;
constexpr flagword note_section_flags =
    SEC_ALLOC | SEC_LOAD | SEC_IN_MEMORY | SEC_LINKER_CREATED | SEC_READONLY | SEC_DATA;

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the pairs of a "0x" style; `out` (may be null) receives the bytes.
// The number of bytes, or 0 when the text is not a valid style.
size_t decode_hex_style(const char *digits, unsigned char *out) {
  size_t size = 0;
  const char *p = digits;
  do {
    if (hex_digit_value(p[0]) >= 0 && hex_digit_value(p[1]) >= 0) {
      if (out != nullptr)
        out[size] = static_cast<unsigned char>(hex_digit_value(p[0]) << 4 | hex_digit_value(p[1]));
      ++size;
      p += 2;
    } else if (*p == '-' || *p == ':') {
      ++p;
    } else {
      return 0;
    }
  } while (*p != '\0');
  return size;
}

struct sha1_feed {
  sha1_update_fn update;
  sha1_context context;
};

// Reads exactly `size` bytes from the random device; false on anything less.
bool read_random_bytes(unsigned char *out, size_t size) {
  int fd = open(build_id_random_source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  return done == size;
}

elf_output_data *output_data_of(zorv *ofile) {
  if (ofile == nullptr || zorv_get_flavour(ofile) != zorv_target_elf_flavour) return nullptr;
  elf_object_data *tdata = elf_tdata(ofile);
  return tdata != nullptr ? tdata->output_part : nullptr;
}

// Makes a note section of `size` bytes in `ifile`; null when it cannot.
asection *make_note_section(zorv *ifile, const char *name, zorv_size_type size) {
  asection *section = zorv_make_section_anyway_with_flags(ifile, name, note_section_flags);
  if (section == nullptr) return nullptr;
  section->alignment_power = 2;
  if (elf_section_data *data = elf_section_data_of(section); data != nullptr)
    data->this_hdr.sh_type = SHT_NOTE;
  section->size = size;
  return section;
}

// What one note writer needs to know.
struct note_kind {
  const char *discarded_warning;
  uint32_t type;
  const char name[4];
};

constexpr note_kind build_id_note = {
    "%P: warning: .note.gnu.build-id section discarded, --build-id ignored\n",
    nt_gnu_build_id,
    {'G', 'N', 'U', '\0'}};
constexpr note_kind package_note = {
    "%P: warning: .note.package section discarded, --package-metadata ignored\n",
    nt_fdo_package_metadata,
    {'F', 'D', 'O', '\0'}};

// Lays out the note header in `note`'s buffer, lets `fill` write the
// descriptor and writes the section into the output file.
template <typename Fill>
bool write_note(zorv *ofile, asection *note, const note_kind &kind, Fill fill) {
  asection *out = note->output_section;
  if (out == nullptr || zorv_is_abs_section(out)) {
    info_stderr_runtime(kind.discarded_warning);
    return true;
  }

  const zorv_size_type size = note->size;
  // Sizes were set when the note was made; a section shrunk since, or one
  // lying outside its output section, cannot take the note.
  if (size < note_header_size || size - note_header_size > UINT32_MAX ||
      note->output_offset > out->size || out->size - note->output_offset < size) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }

  std::unique_ptr<zorv_byte, decltype(&free)> owned(nullptr, free);
  zorv_byte *contents;
  if ((out->flags & SEC_IN_MEMORY) != 0 && out->contents != nullptr)
    contents = out->contents + note->output_offset;
  else if (note->contents != nullptr)
    contents = note->contents;
  else {
    owned.reset(static_cast<zorv_byte *>(malloc(size)));
    if (owned == nullptr) {
      zorv_set_error(zorv_error_no_memory);
      return false;
    }
    contents = owned.get();
  }

  const zorv_size_type descsz = size - note_header_size;
  memset(contents + note_header_size, 0, descsz);
  zorv_put_32(ofile, 4, contents);
  zorv_put_32(ofile, descsz, contents + 4);
  zorv_put_32(ofile, kind.type, contents + 8);
  memcpy(contents + 12, kind.name, 4);
  if (!fill(contents + note_header_size, descsz)) return false;

  const zorv_size_type position = zorv_size_type(out->filepos) + note->output_offset;
  if (zorv_seek(ofile, file_ptr(position), SEEK_SET) != 0) return false;
  return zorv_write(contents, size, ofile) == size;
}

} // namespace

size_t compute_build_id_size(const char *style) {
  if (style == nullptr) return 0;
  if (strcmp(style, "md5") == 0 || strcmp(style, "uuid") == 0) return 16;
  if (strcmp(style, "sha1") == 0) return 20;
  if (strncmp(style, "0x", 2) == 0) return decode_hex_style(style + 2, nullptr);
  return 0;
}

bool validate_build_id_style(const char *style) {
  return strcmp(style, "md5") == 0 || strcmp(style, "sha1") == 0 || strcmp(style, "uuid") == 0 ||
         strncmp(style, "0x", 2) == 0;
}

bool generate_build_id(zorv *zfile, const char *style, build_id_checksum_fn checksum_contents,
                       unsigned char *id, size_t size) {
  if (strcmp(style, "md5") == 0) {
    md5_context context;
    md5_init(&context);
    auto feed = [](const void *bytes, size_t length, void *arg) {
      md5_update(bytes, length, static_cast<md5_context *>(arg));
    };
    if (!checksum_contents(zfile, feed, &context)) return false;
    unsigned char digest[md5_digest_size];
    md5_final(&context, digest);
    memcpy(id, digest, size < sizeof digest ? size : sizeof digest);
    return true;
  }
  if (strcmp(style, "sha1") == 0) {
    sha1_feed state;
    state.update = sha1_choose_update();
    sha1_init(&state.context);
    auto feed = [](const void *bytes, size_t length, void *arg) {
      auto *s = static_cast<sha1_feed *>(arg);
      s->update(bytes, length, &s->context);
    };
    if (!checksum_contents(zfile, feed, &state)) return false;
    unsigned char digest[sha1_digest_size];
    sha1_final(&state.context, digest);
    memcpy(id, digest, size < sizeof digest ? size : sizeof digest);
    return true;
  }
  if (strcmp(style, "uuid") == 0) return read_random_bytes(id, size);
  if (strncmp(style, "0x", 2) == 0) {
    // The size came from the same text, so the bytes fit.
    if (compute_build_id_size(style) != size) return false;
    decode_hex_style(style + 2, id);
    return true;
  }
  // Styles are checked when the note is set up.
  abort();
}

bool qkelf_setup_build_id(zorv *ifile) {
  const size_t size = compute_build_id_size(build_id_option);
  if (size == 0) {
    info_stderr("%P: warning: unrecognized --build-id style ignored\n");
    return false;
  }
  elf_output_data *out = output_data_of(link_info.output_zorv);
  asection *section = out != nullptr
                          ? make_note_section(ifile, ".note.gnu.build-id", note_header_size + size)
                          : nullptr;
  if (section == nullptr) {
    info_stderr("%P: warning: cannot create .note.gnu.build-id section, --build-id ignored\n");
    return false;
  }
  out->build_id_writer = qkelf_write_build_id;
  out->build_id_style = build_id_option;
  out->build_id_section = section;
  return true;
}

bool qkelf_setup_package_metadata(zorv *ifile) {
  if (package_metadata_option == nullptr) return false;
  const size_t length = strlen(package_metadata_option);
  if (length == 0) {
    info_stderr("%P: warning: --package-metadata is empty, ignoring\n");
    return false;
  }
  // The text and at least one NUL, padded to a multiple of 4.
  const zorv_size_type size = note_header_size + (length & ~size_t(3)) + 4;
  elf_output_data *out = output_data_of(link_info.output_zorv);
  asection *section = out != nullptr && length <= UINT32_MAX - 4
                          ? make_note_section(ifile, ".note.package", size)
                          : nullptr;
  if (section == nullptr) {
    info_stderr("%P: warning: cannot create .note.package section, --package-metadata ignored\n");
    return false;
  }
  out->package_note_writer = qkelf_write_package_metadata;
  out->package_note_text = package_metadata_option;
  out->package_note_section = section;
  return true;
}

bool qkelf_write_build_id(zorv *ofile) {
  elf_output_data *out = output_data_of(ofile);
  if (out == nullptr || out->build_id_section == nullptr || out->build_id_style == nullptr)
    return true;
  const char *style = out->build_id_style;
  return write_note(
      ofile, out->build_id_section, build_id_note, [&](zorv_byte *descriptor, zorv_size_type size) {
        const build_id_checksum_fn checksum = get_elf_backend_data(ofile)->s->checksum_contents;
        if (generate_build_id(ofile, style, checksum, descriptor, size_t(size))) return true;
        // An identifier that is zeros or half random would pass
        // for a real one: fail the link instead.
        if (strcmp(style, "uuid") == 0)
          info_stderr("%X%P: cannot read %u random bytes from %s for --build-id\n", uint32_t(size),
                      build_id_random_source);
        else
          info_stderr("%X%P: %pB: cannot compute the --build-id=%s digest: %E\n", ofile, style);
        return false;
      });
}

bool qkelf_write_package_metadata(zorv *ofile) {
  elf_output_data *out = output_data_of(ofile);
  if (out == nullptr || out->package_note_section == nullptr || out->package_note_text == nullptr)
    return true;
  const char *text = out->package_note_text;
  return write_note(ofile, out->package_note_section, package_note,
                    [&](zorv_byte *descriptor, zorv_size_type size) {
                      const size_t length = strlen(text);
                      // The section was sized for this text; a longer one is cut.
                      memcpy(descriptor, text, length < size ? length : size_t(size));
                      return true;
                    });
}
