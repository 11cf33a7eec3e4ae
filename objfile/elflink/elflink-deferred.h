// Work of a sequential phase done ahead of its turn on other threads.
//
// The final link walks its inputs in order, and whatever it reports must
// come out in that order whatever the number of threads. Work with no
// ordered effect of its own (relocating a section into its own place in the
// output) is queued instead of done at once; a flush then runs every queued
// piece's attempt on the thread pool, with the messages of each attempt
// trapped. An attempt that finishes without anything to report has done the
// piece. One that would report (or fail, or leave an error code) gives up,
// and once every attempt is over the pieces that gave up are done again, one
// after the other in queue order, on the flushing thread: their messages and
// failures are then the sequential link's own. The first piece whose redo
// fails stops the sequence there: later pieces are not redone, and the queue
// keeps the error that piece left.
//
// Meanwhile the sequential walk goes on past the queued pieces; before it
// prints anything itself it flushes the queue (the message fence), so that
// what was queued before the message is reported before it.
#pragma once

#include "objfile/core/zorv.h"

#include <functional>
#include <vector>

struct elf_deferred_piece {
  // Any thread, messages trapped: true when the piece is done. False leaves
  // nothing the redo depends on changed.
  std::function<bool()> attempt;
  // The flushing thread, in queue order, after an attempt gave up: false
  // stops the sequence.
  std::function<bool()> redo;
};

struct elf_deferred_queue {
  std::vector<elf_deferred_piece> pieces;
  bool stopped = false;                    // a redo failed: nothing after it counts
  zorv_error_type error = zorv_error_none; // the error that redo left
};

// Runs the queued pieces as described above and empties the queue; returns
// false once the queue has stopped. The flushing thread's error code is left
// as it was unless a redo stops the queue.
bool elf_deferred_flush(elf_deferred_queue *queue);
