// The library's internal toolbox: messages and internal failures, library
// memory, byte order and LEB128.
//
// Messages about input files go through _zorv_error_handler, which either
// hands them to the application's handler or, while a file's format is being
// recognised, holds them back per candidate target so that only the winner's
// messages are printed. Everything is formatted by the library's own printf
// (_zorv_vprint), which knows two extra directives: "%pB" prints a descriptor
// (as "archive(member)" for a member of a normal archive) and "%pA" a section.
//
// Inconsistencies inside the library are not user errors: ZORV_ASSERT reports
// and goes on, ZORV_FAIL prints where it happened and ends the process at
// once, without the exit list, so a half-written output is left for study.
//
// Object files store numbers in a fixed byte order that may differ from the
// host's; every multi-byte number is read and written through the fixed-width
// getters and putters below (targets install them as their swappers).
#pragma once

#include "objfile/core/zorv.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------
// Internal failures

// Reports "ZORV <version> assertion fail <file>:<line>" through the assertion
// handler; processing continues.
void _zorv_assert_fail(const char *file, int line);
// Prints the internal-error message (function may be null) and ends the
// process with status 1 without running the exit list.
[[noreturn]] void _zorv_abort(const char *file, int line, const char *function);

// The name of the source module a macro is expanded in: the file's base name
// without its extension ("reloc" for reloc.cpp), fixed at compile time.
namespace zorv_detail {
template <size_t N> struct module_name {
  char text[N]{};
  consteval module_name(const char (&file)[N]) {
    size_t end = N - 1;
    for (size_t i = 0; i + 1 < N; ++i)
      if (file[i] == '.') end = i;
    for (size_t i = 0; i < end; ++i)
      text[i] = file[i];
  }
};
// Template parameter objects have static storage, so the text lives for the run.
template <module_name M> constexpr const char *module_text() {
  return M.text;
}
} // namespace zorv_detail

#define ZORV_SOURCE_MODULE (::zorv_detail::module_text<__FILE_NAME__>())

// Checks an internal invariant; a false one is reported and the code goes on.
#define ZORV_ASSERT(expr)                                                                          \
  do {                                                                                             \
    if (!(expr)) _zorv_assert_fail(ZORV_SOURCE_MODULE, __LINE__);                                  \
  } while (0)
// Reports an internal inconsistency unconditionally and goes on.
#define ZORV_ASSERT_FAIL() _zorv_assert_fail(ZORV_SOURCE_MODULE, __LINE__)
// Stops the process: a state the library cannot continue from.
#define ZORV_FAIL() _zorv_abort(ZORV_SOURCE_MODULE, __LINE__, __func__)

// ---------------------------------------------------------------------------
// Error text

// Frees the stored message, formats the arguments into a new heap string and
// stores it (it is the text of error 21 once that is set). NULL, with error
// memory exhausted, when it cannot be made.
const char *_zorv_format_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The program name printed before messages, "ZORV" until one is set.
const char *_zorv_get_error_program_name();

// ---------------------------------------------------------------------------
// Library messages

// The one entry for user-visible messages about input files.
void _zorv_error_handler(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Messages of work done on several threads. A worker that does a piece of
// work it gives back when anything would be reported (to have it done again
// in its place in the sequence) traps the messages of its thread: while
// trapping, _zorv_error_handler counts a message instead of printing it, and
// so do the link callbacks the worker is given. Trapping on or off starts the
// count at 0.
void _zorv_trap_messages(bool on);
void _zorv_note_trapped_message();
unsigned _zorv_trapped_messages();
bool _zorv_messages_trapped();
// While work of a phase is still outstanding on other threads, the thread
// that prints runs `fence` before each of its messages, so that what comes
// earlier in the sequence is printed first; false from it drops the message
// (the sequence has already ended before it). Null removes it. The fence is
// not run again for messages it prints itself (running it then says true).
void _zorv_set_message_fence(bool (*fence)(void *), void *arg);
bool _zorv_run_message_fence();
// The handler installed at start-up: "<program>: <message>\n" on standard error.
void _zorv_default_error_handler(const char *format, va_list ap);
// The assertion handler installed at start-up: reports through _zorv_error_handler.
void _zorv_default_assert_handler(const char *format, const char *version, const char *file,
                                  int line);

// The library's printf: plain printf directives with positional arguments
// (1 to 9) plus "%pA" and "%pB", printed through `print_fn` on `stream`.
void _zorv_vprint(zorv_print_callback print_fn, void *stream, const char *format, va_list ap);

// One fetched argument of the library's printf.
union _zorv_doprnt_args {
  int i;
  long l;
  long long ll;
  double d;
  long double ld;
  void *p;
};
inline constexpr int zorv_doprnt_max_args = 9;
// The two passes of _zorv_vprint: fetch the arguments in argument-number
// order (stopping the process on a directive it does not know or an argument
// number no directive uses), then print.
void _zorv_doprnt_scan(const char *format, va_list ap, _zorv_doprnt_args *args);
void _zorv_doprnt(zorv_print_callback print_fn, void *stream, const char *format,
                  const _zorv_doprnt_args *args);

// Prints "<program>: " through the callback, then the message.
void _zorv_print_message(zorv_print_callback print_fn, void *stream, const char *format,
                         va_list ap);

// A bounded output buffer for _zorv_buffer_printf.
struct zorv_print_buffer {
  char *position;    // next write position
  int32_t remaining; // space left, the terminating NUL included
};
// A zorv_print_callback writing into a zorv_print_buffer; output that does
// not fit is cut.
int _zorv_buffer_printf(void *buffer, const char *format, ...);

// Messages held back during format recognition: one node per target that
// produced messages; the head node lives in the format check's own frame.
struct zorv_message {
  zorv_message *next;
  char text[1]; // NUL-terminated, allocated to its length
};
struct zorv_message_list {
  zorv *zfile;                // the descriptor under recognition
  const zorv_target *target; // zorv_message_list_no_target() until the head has one
  zorv_message *messages;
  zorv_message_list *next;
};

// The collection state while messages of a nested recognition are dropped.
inline zorv_message_list *zorv_messages_suppressed() {
  return reinterpret_cast<zorv_message_list *>(intptr_t(-1));
}
// The target of a head node that has no messages yet, and the target
// argument of _zorv_print_and_free_messages when recognition found none.
inline const zorv_target *zorv_message_list_no_target() {
  return reinterpret_cast<const zorv_target *>(intptr_t(-1));
}

// Starts collecting into `head` (or suppresses when a collection is active);
// returns the previous state for _zorv_restore_message_collection.
zorv_message_list *_zorv_begin_message_collection(zorv_message_list *head);
void _zorv_restore_message_collection(zorv_message_list *previous);
// Prints the collected messages of `target` (or, for no target, those all
// candidates agree on) and frees every list and every node but the head.
void _zorv_print_and_free_messages(zorv_message_list *head, const zorv_target *target);

// ---------------------------------------------------------------------------
// Lock hooks around the library's shared counters and file cache

bool _zorv_lock();
bool _zorv_unlock();
bool _zorv_lock_hooks_installed();

// ---------------------------------------------------------------------------
// Library memory. Failures set error memory exhausted and return NULL.

void *zorv_malloc(zorv_size_type size);
void *zorv_realloc(void *block, zorv_size_type size);
// Size 0 frees the block and returns NULL without an error; a failure also
// frees the block.
void *zorv_realloc_or_free(void *block, zorv_size_type size);
void *zorv_zmalloc(zorv_size_type size);
// A block from the descriptor's arena, freed with the descriptor.
void *zorv_alloc(zorv *zfile, zorv_size_type size);
void *zorv_zalloc(zorv *zfile, zorv_size_type size);
// Gives back `block` and everything allocated after it in the arena.
void zorv_release(zorv *zfile, void *block);

// ---------------------------------------------------------------------------
// Byte order. Getters need no alignment; unsigned getters zero-extend, signed
// ones sign-extend from the field's top bit.

namespace zorv_detail {
template <typename T> inline T load(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <typename T> inline void store(void *p, T v) {
  memcpy(p, &v, sizeof v);
}
inline uint16_t swap(uint16_t v) {
  return __builtin_bswap16(v);
}
inline uint32_t swap(uint32_t v) {
  return __builtin_bswap32(v);
}
inline uint64_t swap(uint64_t v) {
  return __builtin_bswap64(v);
}
template <typename T> inline T load_be(const void *p) {
  T v = load<T>(p);
  return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? v : swap(v);
}
template <typename T> inline T load_le(const void *p) {
  T v = load<T>(p);
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? v : swap(v);
}
template <typename T> inline void store_be(void *p, T v) {
  store(p, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? v : swap(v));
}
template <typename T> inline void store_le(void *p, T v) {
  store(p, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? v : swap(v));
}
} // namespace zorv_detail

inline uint64_t zorv_get_be16(const void *p) {
  return zorv_detail::load_be<uint16_t>(p);
}
inline uint64_t zorv_get_le16(const void *p) {
  return zorv_detail::load_le<uint16_t>(p);
}
inline int64_t zorv_get_signed_be16(const void *p) {
  return int16_t(zorv_detail::load_be<uint16_t>(p));
}
inline int64_t zorv_get_signed_le16(const void *p) {
  return int16_t(zorv_detail::load_le<uint16_t>(p));
}
inline void zorv_put_be16(uint64_t v, void *p) {
  zorv_detail::store_be(p, uint16_t(v));
}
inline void zorv_put_le16(uint64_t v, void *p) {
  zorv_detail::store_le(p, uint16_t(v));
}

inline uint64_t zorv_get_be24(const void *p) {
  auto *b = static_cast<const uint8_t *>(p);
  return uint64_t(b[0]) << 16 | uint64_t(b[1]) << 8 | b[2];
}
inline uint64_t zorv_get_le24(const void *p) {
  auto *b = static_cast<const uint8_t *>(p);
  return uint64_t(b[2]) << 16 | uint64_t(b[1]) << 8 | b[0];
}
inline void zorv_put_be24(uint64_t v, void *p) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v >> 16), b[1] = uint8_t(v >> 8), b[2] = uint8_t(v);
}
inline void zorv_put_le24(uint64_t v, void *p) {
  auto *b = static_cast<uint8_t *>(p);
  b[2] = uint8_t(v >> 16), b[1] = uint8_t(v >> 8), b[0] = uint8_t(v);
}

inline uint64_t zorv_get_be32(const void *p) {
  return zorv_detail::load_be<uint32_t>(p);
}
inline uint64_t zorv_get_le32(const void *p) {
  return zorv_detail::load_le<uint32_t>(p);
}
inline int64_t zorv_get_signed_be32(const void *p) {
  return int32_t(zorv_detail::load_be<uint32_t>(p));
}
inline int64_t zorv_get_signed_le32(const void *p) {
  return int32_t(zorv_detail::load_le<uint32_t>(p));
}
inline void zorv_put_be32(uint64_t v, void *p) {
  zorv_detail::store_be(p, uint32_t(v));
}
inline void zorv_put_le32(uint64_t v, void *p) {
  zorv_detail::store_le(p, uint32_t(v));
}

inline uint64_t zorv_get_be64(const void *p) {
  return zorv_detail::load_be<uint64_t>(p);
}
inline uint64_t zorv_get_le64(const void *p) {
  return zorv_detail::load_le<uint64_t>(p);
}
inline int64_t zorv_get_signed_be64(const void *p) {
  return int64_t(zorv_detail::load_be<uint64_t>(p));
}
inline int64_t zorv_get_signed_le64(const void *p) {
  return int64_t(zorv_detail::load_le<uint64_t>(p));
}
inline void zorv_put_be64(uint64_t v, void *p) {
  zorv_detail::store_be(p, v);
}
inline void zorv_put_le64(uint64_t v, void *p) {
  zorv_detail::store_le(p, v);
}

// Stores the low `bits` bits of value as bits / 8 bytes in the given order;
// `bits` must be a multiple of 8 (up to 64), and fewer than 8 store nothing.
void zorv_put_bits(uint64_t value, void *buffer, int bits, bool big_endian);
// The value of bits / 8 bytes in the given order; the same rule for `bits`.
uint64_t zorv_get_bits(const void *buffer, int bits, bool big_endian);

// ---------------------------------------------------------------------------
// LEB128 and number helpers

// Decodes without an end bound; *length receives the bytes consumed. Only
// for data already known to hold the whole number.
uint64_t zorv_read_uleb128(zorv *zfile, const zorv_byte *buffer, unsigned int *length);
int64_t zorv_read_sleb128(zorv *zfile, const zorv_byte *buffer, unsigned int *length);
// Decodes at *cursor without reading at or past `end` (a number cut by `end`
// is what was read); 0 without moving when *cursor >= end. The cursor ends
// after the last byte read.
uint64_t zorv_safe_read_leb128(zorv *zfile, const zorv_byte **cursor, bool is_signed,
                               const zorv_byte *end);
uint64_t zorv_safe_read_leb128(zorv *zfile, zorv_byte **cursor, bool is_signed,
                               const zorv_byte *end);
// Encodes value at p; `end` is the last writable byte. The position after
// the encoding, or NULL when it does not fit.
zorv_byte *zorv_write_uleb128(zorv_byte *p, zorv_byte *end, uint64_t value);

// The smallest n with 2^n >= x; 0 for 0 and 1.
unsigned int zorv_log2(uint64_t x);
// An address in the given base, with strtoul's rules.
zorv_vma zorv_parse_vma(const char *text, const char **end, int base);
// An address in hexadecimal without prefix: 8 digits (of the low 32 bits)
// for a 32-bit file, else 16. `buffer` holds at least 17 bytes.
void zorv_format_vma(zorv *zfile, char *buffer, zorv_vma value);
void zorv_print_vma(zorv *zfile, FILE *stream, zorv_vma value);
