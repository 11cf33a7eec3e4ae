// Expressions: the evaluator and its tables are not part of this build yet;
// there is nothing to prepare or release.
#include "linker/qkexp.h"

#include "linker/qklang.h"
#include "linker/qklex.h"

void qkexp_init(bool) {}
void qkexp_finish(bool) {}
// Without an evaluator no DATA_SEGMENT_ALIGN is ever seen: the phase stays "none".
const int *qkexp_data_segment_phase() {
  static const int phase = 0;
  return &phase;
}
segment_type *segment_start_list;

exp_node_type *exp_new_integer(zorv_vma value) {
  auto *node = stat_alloc_record<exp_node_type>();
  node->node_code = 258; // INT
  node->lineno = lineno;
  node->filename = qklex_current_file_name();
  node->node_class = exp_value;
  node->u.value.value = value;
  node->u.value.str = nullptr;
  return node;
}
