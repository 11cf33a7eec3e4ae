// Work of a sequential phase done ahead of its turn on other threads (see
// the header).
#include "objfile/elflink/elflink-deferred.h"

#include "objfile/core/libzorv.h"
#include "utility/thread-pool.h"

#include <memory>

bool elf_deferred_flush(elf_deferred_queue *queue) {
  if (queue->stopped) {
    queue->pieces.clear();
    return false;
  }
  std::vector<elf_deferred_piece> pieces;
  pieces.swap(queue->pieces);
  if (pieces.empty()) return true;

  std::unique_ptr<bool[]> done(new bool[pieces.size()]());
  util_parallel_for(pieces.size(), [&](size_t i) {
    // The caller's thread may take items too: its error code and its
    // trapping are its own again afterwards.
    zorv_error_type saved = zorv_get_error();
    bool was_trapping = _zorv_messages_trapped();
    unsigned was_trapped = _zorv_trapped_messages();
    zorv_set_error(zorv_error_none);
    _zorv_trap_messages(true);
    bool ok = pieces[i].attempt();
    done[i] = ok && _zorv_trapped_messages() == 0 && zorv_get_error() == zorv_error_none;
    _zorv_trap_messages(was_trapping);
    for (unsigned k = 0; k < was_trapped; ++k)
      _zorv_note_trapped_message();
    zorv_set_error(saved);
  });

  zorv_error_type saved = zorv_get_error();
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (done[i]) continue;
    if (!pieces[i].redo()) {
      queue->stopped = true;
      queue->error = zorv_get_error();
      return false;
    }
  }
  zorv_set_error(saved);
  return true;
}
