// The CTF linker's internal interface between linking and deduplication.
#pragma once

#include "ctf/ctf-impl.h"

// Deduplication (ctf-dedup): hash every type of `inputs` (parents[i] is the
// index of input i's parent, or i itself), decide which types conflict, then
// emit. The emitted outputs are the output itself (one more reference)
// followed by the per-CU children; the caller closes them and frees the array.
// With `cu_mapped` everything lands in `output` itself: conflicted types
// are emitted there hidden from name lookup, and no children are made.
// When hashing fails because of one input's types, *failed_input is that
// input's index (else UINT32_MAX).
int ctf_dedup(ctf_dict *output, ctf_dict **inputs, uint32_t ninputs, const uint32_t *parents,
              bool cu_mapped = false, uint32_t *failed_input = nullptr);
ctf_dict **ctf_dedup_emit(ctf_dict *output, uint32_t *noutputs);
// The ID that an input type got in `fp` (the output or a per-CU child, or
// else its parent), 0 when none, CTF_ERR on failure.
ctf_id_t ctf_dedup_type_mapping(ctf_dict *fp, ctf_dict *src_fp, ctf_id_t src_type);
void ctf_dedup_free_state(ctf_dict *fp);

// A name for `fp` in messages.
const char *ctf_link_input_name(ctf_dict *fp);
