// Checked allocation, the at-exit list and the program's orderly exit.
//
// Memory that must not fail comes from the checked_* functions: they never
// return a null pointer. When the system allocator fails they print
// "out of memory allocating N bytes" and end the process through
// program_exit(1), which first runs the functions registered on the exit list
// (newest first) -- the linker registers the removal of a half-written output
// there, so even an allocation failure leaves no corrupt file behind. A
// program whose other threads allocate too installs its own way out
// (alloc_failure_hook), since the exit list may only run where nothing else
// is using what it closes.
#pragma once

#include <cstddef>

// The name the failure message begins with; not copied, the caller keeps it alive.
extern const char *alloc_program_name;

// One block of the exit list; the first one is static, later ones come from
// the plain system malloc and are never freed.
struct exit_list_block {
  exit_list_block *next; // the next older block
  int count;             // used slots, 0 to 32
  void (*fns[32])();
};
extern exit_list_block exit_list_first_block;
extern exit_list_block *exit_list_head;
// Called by program_exit before it exits; set to exit_list_run by the first
// registration.
extern void (*program_exit_hook)();

void *checked_malloc(size_t size);
void *checked_calloc(size_t count, size_t size);
void *checked_realloc(void *ptr, size_t size);
// A new block of `size` bytes holding the first `length` bytes of `src`, the
// rest zero; length <= size.
void *checked_memdup_pad(const void *src, size_t length, size_t size);
char *checked_strdup(const char *s);
char *checked_strndup(const char *s, size_t n);

void alloc_set_program_name(const char *name);
// Writes "out of memory allocating `size` bytes" after the program's name
// and ends the process: through alloc_failure_hook when one is set, else
// through program_exit(1).
[[noreturn]] void alloc_failed(size_t size);

// The program's own way out when memory runs out, for the checked functions
// and for whatever else of the program cannot go on without memory (its new
// handler), so that every such failure ends the process the same way from
// whichever thread. It gets the whole message, newline included, not yet
// written, and must not return. Null: the message goes to standard error
// and program_exit(1) follows.
extern void (*alloc_failure_hook)(const char *message);

// Appends fn to the exit list: 0, or -1 when a new block could not be had.
int exit_list_register(void (*fn)());
// Calls every registered function, newest first.
void exit_list_run();
// Runs program_exit_hook when set, then exit(status).
[[noreturn]] void program_exit(int status);
