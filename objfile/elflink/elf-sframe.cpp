// .sframe merging: reading the inputs in the discard pass, merging them in
// the final link and writing the merged section.
//
// Each FDE's start field is filled by one relocation that leaves the
// function's address relative to the field itself; adding the field's
// position in the output section makes the start relative to the output
// .sframe section, which is what an unwinder expects.
#include "objfile/elflink/elf-sframe.h"

#include "objfile/core/zorv.h"
#include "objfile/elflink/elflink.h"

#include <algorithm>
#include <cstring>

namespace {

// The cast is unchecked, so callers test for SEC_INFO_TYPE_SFRAME before using the result.
sframe_sec_info *sec_info_of(const asection *sec) {
  return static_cast<sframe_sec_info *>(elf_section_data_of(sec)->sec_info);
}

// True for a linker-created section whose cursor has no relocations. Recording and discard marking
// share this test, so such a section keeps zeroed FDE records, is never tested for deletion, and
// gets its starts in the merge by a separate route.
bool linker_made_without_relocs(const asection *sec, const elf_reloc_cursor *cursor) {
  return (sec->flags & SEC_LINKER_CREATED) != 0 &&
         (cursor->rels == nullptr || cursor->rels == cursor->relend);
}

// The signed 32-bit field at `offset` of the relocated contents, in the
// output's byte order; false when it lies outside the section.
bool field_value(zorv *output, const asection *sec, const zorv_byte *contents, uint64_t offset,
                 int64_t *value) {
  // The smaller of size and a nonzero rawsize bounds the read.
  zorv_size_type size = sec->size;
  if (sec->rawsize != 0 && sec->rawsize < size) size = sec->rawsize;
  // Testing offset > size first keeps the unsigned subtraction from wrapping. With size 40, offset
  // 36 passes, while 37 leaves only 3 bytes and fails.
  if (offset > size || size - offset < 4) return false;
  *value = int32_t(uint32_t(zorv_get_32(output, contents + offset)));
  return true;
}

// A header-only section in the byte order the ABI byte asks for: what the
// output holds when no FDE with frame rows survived the merge.
void write_empty_image(unsigned char *image, uint8_t abi_arch) {
  // Clearing the whole header first leaves every field not set below at zero.
  memset(image, 0, sframe_header_size);
  // Only the magic needs a byte-order choice, since the other fields written here are single
  // bytes.
  if (abi_arch == sframe_abi_big_endian)
    zorv_put_be16(sframe_magic, image);
  else
    zorv_put_le16(sframe_magic, image);
  image[2] = sframe_version_2;
  image[3] = sframe_f_fde_sorted;
  image[4] = abi_arch;
}

// Frees the decoders that no merge consumed: a link that stops early leaves
// them on the inputs of the output section (reached through its link
// orders, which is what the output section lists during the final link).
void release_decoders(asection *output_section) {
  if (output_section == nullptr) return;
  for (zorv_link_order *p = output_section->map_head.link_order; p != nullptr; p = p->next) {
    // Only indirect link orders carry an input section in their union.
    if (p->type != zorv_link_order_indirect) continue;
    asection *i = p->u.indirect.section;
    if (i != nullptr && i->sec_info_type == SEC_INFO_TYPE_SFRAME)
      if (sframe_sec_info *rec = sec_info_of(i); rec != nullptr) sframe_decoder_free(&rec->decoder);
  }
}

} // namespace

// Pairs FDE i with relocation i purely by position, so the relocations must come in FDE order. The
// table is zero-filled: a reloc_offset of 0 means that no relocation was recorded, and the extra
// byte keeps the request nonzero when there are no FDEs.
bool _zorv_elf_sframe_record_relocs(zorv *input, asection *section, sframe_sec_info *record,
                                    elf_reloc_cursor *cursor) {
  record->fde_count = sframe_decoder_num_fdes(record->decoder);
  record->func_info = static_cast<sframe_func_info *>(
      zorv_zalloc(input, zorv_size_type(record->fde_count) * sizeof(sframe_func_info) + 1));
  if (record->func_info == nullptr) return false;
  if (linker_made_without_relocs(section, cursor)) return true;

  cursor->rel = cursor->rels;
  for (uint32_t i = 0; i < record->fde_count; ++i) {
    if (cursor->rel == nullptr || cursor->rel >= cursor->relend) {
      // Fewer relocations than FDEs: the rest cannot be rebased, so they
      // are dropped rather than placed from a guess.
      ZORV_ASSERT_FAIL();
      // With 5 FDEs and 3 relocations, entries 3 and 4 are marked. The section still counts as
      // read, so its first three FDEs are merged.
      for (uint32_t k = i; k < record->fde_count; ++k)
        record->func_info[k].discarded = 1;
      return true;
    }
    record->func_info[i].reloc_offset = uint32_t(cursor->rel->r_offset);
    // An index rather than a pointer is kept, so the discard pass can find the relocation from
    // whatever array its own cursor holds.
    record->func_info[i].reloc_index = i;
    ++cursor->rel;
  }
  // Surplus relocations raise an assertion but do not fail the read.
  if (cursor->rel != nullptr && cursor->rel < cursor->relend) ZORV_ASSERT_FAIL();
  return true;
}

// Decodes one input and attaches the result to its section. False covers both a section passed
// over silently and a failure, which is reported. After success the decoder stays alive until the
// merge uses it or release_decoders frees it.
bool _zorv_elf_sframe_read_input(zorv *input, zorv_link_info *, asection *section,
                                 elf_reloc_cursor *cursor) {
  // Requiring SEC_INFO_TYPE_NONE keeps a section that already has parsed data from being read
  // again and its record overwritten.
  if (section->size == 0 || (section->flags & SEC_HAS_CONTENTS) == 0 ||
      section->sec_info_type != SEC_INFO_TYPE_NONE ||
      (section->output_section != nullptr && zorv_is_abs_section(section->output_section)))
    return false;

  zorv_byte *contents = nullptr;
  sframe_sec_info *record = nullptr;
  if (_zorv_elf_mmap_section_contents(input, section, &contents) && contents != nullptr &&
      (record = static_cast<sframe_sec_info *>(zorv_zalloc(input, sizeof(sframe_sec_info)))) !=
          nullptr) {
    int err = 0;
    record->decoder =
        sframe_decode(reinterpret_cast<const char *>(contents), size_t(section->size), &err);
    if (record->decoder != nullptr) {
      if (_zorv_elf_sframe_record_relocs(input, section, record, cursor)) {
        // The record is attached only once decoding and relocation recording have both succeeded,
        // so the type tag set here always comes with a filled record.
        elf_section_data_of(section)->sec_info = record;
        section->sec_info_type = SEC_INFO_TYPE_SFRAME;
        _zorv_elf_munmap_section_contents(section, contents);
        return true;
      }
      sframe_decoder_free(&record->decoder);
    }
  }
  if (contents != nullptr) _zorv_elf_munmap_section_contents(section, contents);
  _zorv_error_handler("error in %pB(%pA); no .sframe will be created", input, section);
  return false;
}

// Only marks FDEs; the merge is what leaves them out. Marked entries are skipped on later calls,
// so true means that this call found something new.
bool _zorv_elf_sframe_mark_discarded(asection *section, elf_deleted_test deleted,
                                     elf_reloc_cursor *cursor) {
  if (linker_made_without_relocs(section, cursor)) return false;
  sframe_sec_info *record =
      section->sec_info_type == SEC_INFO_TYPE_SFRAME ? sec_info_of(section) : nullptr;
  if (record == nullptr || record->decoder == nullptr) return false;

  bool changed = false;
  // Taking the smaller count keeps the index inside func_info.
  uint32_t count = std::min(record->fde_count, sframe_decoder_num_fdes(record->decoder));
  for (uint32_t i = 0; i < count; ++i) {
    sframe_func_info &fi = record->func_info[i];
    if (fi.discarded) continue; // no relocation was recorded for it
    if (fi.reloc_offset == 0) {
      ZORV_ASSERT_FAIL();
      continue;
    }
    // Index n needs at least n + 1 relocations: with 3 present, index 2 passes and index 3 is
    // refused.
    if (cursor->rels == nullptr || cursor->relend - cursor->rels <= ptrdiff_t(fi.reloc_index)) {
      ZORV_ASSERT_FAIL();
      continue;
    }
    // The deletion test receives the cursor, so it must be positioned on this FDE's relocation
    // first.
    cursor->rel = cursor->rels + fi.reloc_index;
    if (deleted(fi.reloc_offset, cursor)) {
      fi.discarded = 1;
      changed = true;
    }
  }
  return changed;
}

bool _zorv_elf_sframe_note_output_section(zorv *output, zorv_link_info *) {
  asection *sec = zorv_get_section_by_name(output, ".sframe");
  if (elf_object_data *tdata = elf_tdata(output); tdata != nullptr && tdata->output_part != nullptr)
    tdata->output_part->sframe_section = sec;
  return sec != nullptr;
}

// Adds one input's surviving FDEs and their rows to the encoder shared through the link hash
// table. The contents must already be relocated, because starts are read from them and not from
// the decoder.
bool _zorv_elf_sframe_merge_input(zorv *output, zorv_link_info *info, asection *sec,
                                  zorv_byte *contents) {
  if (sec->sec_info_type != SEC_INFO_TYPE_SFRAME) return false;
  sframe_sec_info *record = sec_info_of(sec);
  if (record == nullptr || record->decoder == nullptr) return false;
  elf_sframe_link_info &state = elf_hash_table(info)->sframe_info;
  sframe_decoder_ctx *decoder = record->decoder;

  if (state.encoder == nullptr) {
    uint8_t abi = sframe_decoder_abi_arch(decoder);
    if (abi == 0) return false;
    int err = 0;
    // The first input merged fixes the output's ABI and fixed frame offsets.
    state.encoder =
        sframe_encoder_create(sframe_version_2, 0, abi, sframe_decoder_fixed_fp_offset(decoder),
                              sframe_decoder_fixed_ra_offset(decoder), &err);
    if (state.encoder == nullptr) return false;
  }
  if (state.output_section == nullptr) {
    state.output_section = zorv_get_section_by_name(output, ".sframe");
    if (state.output_section == nullptr) return false;
  }
  sframe_encoder_ctx *encoder = state.encoder;
  if (sframe_decoder_abi_arch(decoder) != sframe_encoder_abi_arch(encoder)) {
    _zorv_error_handler("input SFrame sections with different abi prevent .sframe generation");
    // Merging stops here, so the decoders still waiting on the listed inputs are freed now.
    release_decoders(state.output_section);
    return false;
  }
  if (sframe_decoder_version(decoder) != sframe_version_2 ||
      sframe_encoder_version(encoder) != sframe_version_2) {
    _zorv_error_handler(
        "input SFrame sections with different format versions prevent .sframe generation");
    release_decoders(state.output_section);
    return false;
  }

  const bool relocatable = zorv_link_relocatable(info);
  const bool linker_made = (sec->flags & SEC_LINKER_CREATED) != 0;
  // FDEs already added by earlier inputs. If there are 10 and this input's FDE 0 is dropped, its
  // FDE 1 gets output index 10 + 1 - 1 = 10, and its rows must go there.
  const uint32_t base = sframe_encoder_num_fdes(encoder);
  uint32_t added = 0;
  const uint32_t count = sframe_decoder_num_fdes(decoder);
  if (linker_made && !relocatable && count > 2) ZORV_ASSERT_FAIL();

  for (uint32_t i = 0; i < count; ++i) {
    uint32_t num_fres = 0, func_size = 0;
    int32_t func_start = 0;
    uint8_t func_info = 0, rep_size = 0;
    if (sframe_decoder_get_fde(decoder, i, &num_fres, &func_size, &func_start, &func_info,
                               &rep_size) != 0)
      continue;
    const sframe_func_info *fi = i < record->fde_count ? &record->func_info[i] : nullptr;
    if (fi != nullptr && fi->discarded) continue;

    // A relocatable link keeps the start exactly as decoded.
    if (!relocatable) {
      int64_t start;
      if (linker_made) {
        // Without recorded relocations, the first FDE's start field is taken to sit right after
        // the header. With a 28-byte header, a field value of 0x1000 and output offset 0x40, the
        // start is 0x1000 + 0x1c + 0x40 = 0x105c.
        uint64_t r = sframe_decoder_header_size(decoder);
        int64_t v;
        if (!field_value(output, sec, contents, r, &v)) {
          ZORV_ASSERT_FAIL();
          continue;
        }
        start = v + int64_t(r) + int64_t(sec->output_offset);
        // Later FDEs count from the first one's start: an own value of 0x20 after a first start of
        // 0x105c gives 0x107c.
        if (i > 0) {
          int64_t own;
          if (!field_value(output, sec, contents, r + uint64_t(sframe_fde_size) * i, &own)) {
            ZORV_ASSERT_FAIL();
            continue;
          }
          start += own;
        }
      } else {
        int64_t v;
        // Without its relocation the field holds nothing to rebase from.
        if (fi == nullptr || fi->reloc_offset == 0 ||
            !field_value(output, sec, contents, fi->reloc_offset, &v)) {
          ZORV_ASSERT_FAIL();
          continue;
        }
        // For a value of -0x200 in the field at 0x30, with the input at output offset 0x100, the
        // start becomes -0xd0, meaning the function lies before the output section.
        start = v + int64_t(fi->reloc_offset) + int64_t(sec->output_offset);
      }
      func_start = int32_t(uint32_t(uint64_t(start)));
    }

    if (sframe_encoder_add_fde(encoder, func_start, func_size, func_info, rep_size, num_fres) !=
        0) {
      ZORV_ASSERT_FAIL();
      continue;
    }
    // Counted only after a successful add, so skipped FDEs do not shift the index used for the
    // rows.
    ++added;
    for (uint32_t j = 0; j < num_fres; ++j) {
      sframe_frame_row_entry fre;
      if (sframe_decoder_get_fre(decoder, i, j, &fre) != 0) continue;
      if (sframe_encoder_add_fre(encoder, base + added - 1, &fre) != 0) ZORV_ASSERT_FAIL();
    }
  }
  sframe_decoder_free(&record->decoder);
  return true;
}

// Runs once all inputs are merged, and frees the encoder on every path. When no merge set up both
// the encoder and the output section, nothing is written and that counts as success.
bool _zorv_elf_sframe_write_output(zorv *output, zorv_link_info *info) {
  elf_sframe_link_info &state = elf_hash_table(info)->sframe_info;
  asection *sec = state.output_section;
  if (sec == nullptr || state.encoder == nullptr) {
    sframe_encoder_free(&state.encoder);
    return true;
  }

  size_t size = 0;
  int err = 0;
  const char *image = sframe_encoder_write_sframe(state.encoder, &size, &err);
  // Declared outside the branch because image may point to it until the contents are written.
  unsigned char empty[sframe_header_size];
  if (image == nullptr) {
    if (err == sframe_err_nomem) {
      sframe_encoder_free(&state.encoder);
      zorv_set_error(zorv_error_no_memory);
      return false;
    }
    // Nothing with frame rows was left to write (every FDE dropped, or
    // inputs with no FREs): the output still gets a valid, empty section.
    write_empty_image(empty, sframe_encoder_abi_arch(state.encoder));
    image = reinterpret_cast<const char *>(empty);
    size = sizeof empty;
  }

  // The size now becomes that of the merged image, replacing whatever was laid out from the
  // inputs.
  sec->size = size;
  bool ok = sec->output_section != nullptr &&
            zorv_set_section_contents(output, sec->output_section, image,
                                      file_ptr(sec->output_offset), zorv_size_type(size));
  if (ok && !zorv_link_relocatable(info)) elf_section_data_of(sec)->this_hdr.sh_size = size;
  // The image came from the encoder, so the encoder is freed only after the bytes have been handed
  // over.
  sframe_encoder_free(&state.encoder);
  release_decoders(sec);
  return ok;
}

// Follows the input sections chained from map_head, so it must run before the final link, when
// map_head lists link orders instead. An input of exactly the header size counts as empty.
bool _zorv_elf_sframe_inputs_have_data(zorv_link_info *info) {
  asection *out = info->output_zorv != nullptr
                      ? zorv_get_section_by_name(info->output_zorv, ".sframe")
                      : nullptr;
  if (out == nullptr) return false;
  for (asection *i = out->map_head.s; i != nullptr; i = i->map_head.s)
    if (i->size > sframe_header_size) return true;
  return false;
}
