// Decodes arbitrary bytes as an SFrame section and asks every question the
// decoder answers; a section that decodes is re-encoded FDE by FDE and the
// new image must decode again (in the byte order its ABI byte asks for).
#include "sframe/sframe.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that the sanitizer sees any read past the end.
  std::vector<char> bytes(data, data + size);
  int err = 0;
  sframe_decoder_ctx *dctx = sframe_decode(bytes.data(), bytes.size(), &err);
  if (dctx == nullptr) return 0;

  sframe_encoder_ctx *ectx = sframe_encoder_create(2, 0, sframe_decoder_abi_arch(dctx),
                                                   sframe_decoder_fixed_fp_offset(dctx),
                                                   sframe_decoder_fixed_ra_offset(dctx), &err);
  if (ectx == nullptr) abort();
  uint32_t count = sframe_decoder_num_fdes(dctx);
  // Bound the work on huge counts: the loops below are linear in them.
  if (count > 4096) count = 4096;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t num_fres = 0, func_size = 0;
    int32_t func_start = 0;
    uint8_t info = 0, rep = 0;
    if (sframe_decoder_get_fde_basic(dctx, i, &num_fres, &func_size, &func_start, &info) != 0)
      continue;
    sframe_decoder_get_fde(dctx, i, &num_fres, &func_size, &func_start, &info, &rep);
    if (sframe_encoder_add_fde(ectx, func_start, func_size, info, rep, num_fres) != 0) continue;
    uint32_t index = sframe_encoder_num_fdes(ectx) - 1;
    for (uint32_t j = 0; j < num_fres && j < 256; ++j) {
      sframe_frame_row_entry fre;
      if (sframe_decoder_get_fre(dctx, i, j, &fre) != 0) continue;
      int e = 0;
      sframe_fre_cfa_offset(dctx, &fre, &e);
      sframe_fre_ra_offset(dctx, &fre, &e);
      sframe_fre_fp_offset(dctx, &fre, &e);
      sframe_fre_ra_mangled(dctx, &fre, &e);
      sframe_fre_base_reg_id(&fre, &e);
      if (sframe_encoder_add_fre(ectx, index, &fre) != 0) abort(); // it came from a valid FDE
    }
    sframe_frame_row_entry found;
    sframe_find_fre(dctx, func_start, &found);
    sframe_find_fre(dctx, int32_t(uint32_t(func_start) + func_size / 2), &found);
  }

  size_t out_size = 0;
  char *image = sframe_encoder_write_sframe(ectx, &out_size, &err);
  if (image != nullptr) {
    std::vector<char> copy(image, image + out_size);
    sframe_decoder_ctx *again = sframe_decode(copy.data(), copy.size(), &err);
    if (again == nullptr) abort();
    sframe_decoder_free(&again);
  }
  sframe_encoder_free(&ectx);
  sframe_decoder_free(&dctx);
  return 0;
}
