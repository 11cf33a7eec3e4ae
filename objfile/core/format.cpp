// Format recognition: which target's object, archive or core format a file
// opened for reading is in.
//
// Each candidate target's check_format parses the file as far as it needs to
// decide; a parse that succeeds leaves sections, symbols and private data on
// the descriptor. So the descriptor's state is saved before the first try
// and put back between tries, and the first successful parse is kept aside:
// when that target wins, the file is not parsed again. Targets rank by match
// priority (lower wins); an archive whose members belong to another target
// is only a weak (partial) match. Messages the tries print are held back per
// target and printed only for the winner.
#include "objfile/core/zorv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objfile/core/format.h"
#include "objfile/core/section.h"
#include "utility/tempfile.h"

namespace {

bool names_binary(const zorv_target *target) {
  return target != nullptr && std::strcmp(target->name, "binary") == 0;
}

// Puts the saved I/O record and stream back when a try replaced them (a
// format may turn the file into an in-memory file).
void restore_io(zorv *zfile, const zorv_preserve *preserve) {
  if (zfile->iovec == preserve->iovec) return;
  // Only the cache's own streams are closed here: an in-memory buffer the
  // try made must not be freed, the winning parse may still need it.
  zorv_cache_close(zfile);
  zfile->iovec = preserve->iovec;
  zfile->stream = preserve->stream;
  constexpr flagword both = FILE_IN_MEMORY | FILE_CLOSED_BY_CACHE;
  if ((zfile->flags & both) == both && (preserve->flags & both) == 0) zorv_open_file(zfile);
}

// Empties the section list and table; a table that holds nothing is left
// alone, which spares a try that made no section the wiping of its buckets.
void clear_sections(zorv *zfile) {
  if (zfile->section_table.count != 0) {
    zorv_section_list_clear(zfile);
    return;
  }
  zfile->sections = nullptr;
  zfile->section_last = nullptr;
  zfile->section_count = 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Saving and restoring a descriptor around the tries

bool _zorv_preserve_save(zorv *zfile, zorv_preserve *preserve, zorv_cleanup cleanup) {
  preserve->tdata = zfile->tdata;
  preserve->arch_info = zfile->arch_info;
  preserve->flags = zfile->flags;
  preserve->iovec = zfile->iovec;
  preserve->stream = zfile->stream;
  preserve->build_id = zfile->build_id;
  preserve->sections = zfile->sections;
  preserve->section_last = zfile->section_last;
  preserve->section_count = zfile->section_count;
  preserve->section_id = _zorv_section_id;
  preserve->symcount = zfile->symcount;
  preserve->read_only = zfile->read_only;
  preserve->start_address = zfile->start_address;
  preserve->section_table = zfile->section_table;
  preserve->cleanup = cleanup;

  preserve->marker = zorv_alloc(zfile, 1);
  if (preserve->marker == nullptr) return false;
  // An empty table needs no copy of its own: the tries fill the one the
  // descriptor has, and emptying it gives back what was saved.
  preserve->section_table_shared = zfile->section_table.count == 0 && zfile->sections == nullptr;
  if (preserve->section_table_shared) return true;
  // Small at first, as a new descriptor's: it grows with the sections the
  // try makes.
  if (!zorv_hash_table_init_with_size(&zfile->section_table, _zorv_section_hash_newfunc,
                                      sizeof(section_hash_entry), 13)) {
    // Leave the descriptor as it was.
    zfile->section_table = preserve->section_table;
    zorv_release(zfile, preserve->marker);
    preserve->marker = nullptr;
    return false;
  }
  return true;
}

void _zorv_preserve_reset(zorv *zfile, uint32_t section_id, zorv_preserve *preserve,
                          zorv_cleanup cleanup) {
  _zorv_section_id = section_id;
  if (cleanup != nullptr) cleanup(zfile);
  zfile->tdata = nullptr;
  zfile->arch_info = &_zorv_default_arch_struct;
  restore_io(zfile, preserve);
  zfile->flags = preserve->flags;
  zfile->symcount = 0;
  zfile->start_address = 0;
  zfile->build_id = nullptr;
  zfile->read_only = 0;
  clear_sections(zfile);
}

zorv_cleanup _zorv_preserve_restore(zorv *zfile, zorv_preserve *preserve) {
  if (preserve->section_table_shared) {
    clear_sections(zfile);
  } else {
    zorv_hash_table_free(&zfile->section_table);
    zfile->section_table = preserve->section_table;
  }

  zfile->tdata = preserve->tdata;
  zfile->arch_info = preserve->arch_info;
  restore_io(zfile, preserve);
  zfile->flags = preserve->flags;
  zfile->build_id = preserve->build_id;
  zfile->sections = preserve->sections;
  zfile->section_last = preserve->section_last;
  zfile->section_count = preserve->section_count;
  _zorv_section_id = preserve->section_id;
  zfile->symcount = preserve->symcount;
  zfile->read_only = preserve->read_only;
  zfile->start_address = preserve->start_address;

  // Everything the tries allocated after the marker goes too.
  if (preserve->marker != nullptr) zorv_release(zfile, preserve->marker);
  preserve->marker = nullptr;
  return preserve->cleanup;
}

void _zorv_preserve_finish(zorv *zfile, zorv_preserve *preserve) {
  if (preserve->cleanup != nullptr) {
    // The cleanup undoes what its try attached, which hangs off the
    // format data saved with it.
    void *tdata = zfile->tdata;
    zfile->tdata = preserve->tdata;
    preserve->cleanup(zfile);
    zfile->tdata = tdata;
  }
  if (!preserve->section_table_shared) zorv_hash_table_free(&preserve->section_table);
  preserve->marker = nullptr;
}

// ---------------------------------------------------------------------------
// Recognition

bool zorv_check_format(zorv *zfile, zorv_format format) {
  return zorv_check_format_matches(zfile, format, nullptr);
}

bool zorv_check_format_matches(zorv *zfile, zorv_format format, const char ***matching) {
  if (matching != nullptr) *matching = nullptr;

  if ((zfile->direction != read_direction && zfile->direction != both_direction) ||
      zfile->format >= zorv_type_end || format >= zorv_type_end) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  if (zfile->format != zorv_unknown) {
    zorv_set_lto_type(zfile);
    return zfile->format == format;
  }

  const zorv_target *const *list = _zorv_target_list();
  const zorv_target *const *associated = _zorv_associated_target_list();
  const zorv_target *default_target = _zorv_default_target();

  // Full matches go to the front of the matching list, partial ones start
  // at `partial_base`: the list has room for twice the target list.
  size_t partial_base = 1;
  for (const zorv_target *const *t = list; *t != nullptr; ++t)
    ++partial_base;

  const zorv_target **matching_vector = nullptr;
  if (matching != nullptr || *associated != nullptr) {
    matching_vector = static_cast<const zorv_target **>(
        zorv_malloc(2 * partial_base * sizeof(const zorv_target *)));
    if (matching_vector == nullptr) return false;
  }

  bool old_in_format_check = false;
  if (!zorv_cache_set_uncloseable(zfile, true, &old_in_format_check)) {
    std::free(matching_vector);
    return false;
  }

  zfile->format = format;
  const zorv_target *save_targ = zfile->target;

  zorv_message_list messages = {zfile, zorv_message_list_no_target(), nullptr, nullptr};
  zorv_message_list *orig_messages = _zorv_begin_message_collection(&messages);

  if (!_zorv_lock()) {
    _zorv_restore_message_collection(orig_messages);
    _zorv_print_and_free_messages(&messages, zorv_message_list_no_target());
    zfile->format = zorv_unknown;
    zorv_cache_set_uncloseable(zfile, old_in_format_check, nullptr);
    std::free(matching_vector);
    return false;
  }

  zorv_preserve preserve{};
  zorv_preserve preserve_match{};
  zorv_cleanup cleanup = nullptr;
  int match_count = 0;
  int best_count = 0;
  int best_match = 256;
  size_t ar_match_index = partial_base;
  const zorv_target *right_targ = nullptr;
  const zorv_target *ar_right_targ = nullptr;
  const zorv_target *match_targ = nullptr;
  bool match_saved = false; // `preserve_match` holds the first successful try

  if (!_zorv_preserve_save(zfile, &preserve, nullptr)) {
    // Nothing was saved: only the set-up is undone.
    zfile->format = zorv_unknown;
    std::free(matching_vector);
    _zorv_restore_message_collection(orig_messages);
    _zorv_print_and_free_messages(&messages, zorv_message_list_no_target());
    zorv_cache_set_uncloseable(zfile, old_in_format_check, nullptr);
    _zorv_unlock();
    return false;
  }
  const uint32_t initial_section_id = _zorv_section_id;

  // A named target is tried first, on its own.
  if (!zfile->target_defaulted) {
    if (zorv_seek(zfile, 0, SEEK_SET) != 0) goto err_ret;
    if (save_targ->check_format[format](zfile) != nullptr) goto ok_ret;
    // A target that has no archives must not let another target read the
    // file as an archive of its own.
    if (format == zorv_archive && names_binary(save_targ)) goto err_unrecog;
  }

  for (const zorv_target *const *target = list; *target != nullptr; ++target) {
    const zorv_target *t = *target;
    // "binary" would take any file; it is used only when named.
    if (names_binary(t)) continue;
    if (match_count > 0 && zorv_plugin_target_p(t)) continue;
    if (!zfile->target_defaulted && t == save_targ) continue;
    if (zorv_plugin_target_p(t) && zorv_plugin_has_loaded_plugins()) continue;

    _zorv_preserve_reset(zfile, initial_section_id, &preserve, cleanup);
    cleanup = nullptr;

    // Free what the last try allocated; a kept try raises the mark.
    void **high_water = match_saved ? &preserve_match.marker : &preserve.marker;
    zorv_release(zfile, *high_water);
    *high_water = zorv_alloc(zfile, 1);
    if (*high_water == nullptr) goto err_ret;

    zfile->target = t;
    if (zorv_seek(zfile, 0, SEEK_SET) != 0) goto err_ret;

    // A stale code from an earlier try must not make this one look partial.
    zorv_set_error(zorv_error_wrong_format);
    cleanup = t->check_format[format](zfile);
    if (cleanup == nullptr) {
      // Out of memory, the file may well be of this format: the search
      // ends with that error rather than calling the file unrecognised.
      if (zorv_get_error() == zorv_error_no_memory) goto err_ret;
      continue;
    }

    if (zfile->format == zorv_archive &&
        (!zfile->has_map || zorv_get_error() == zorv_error_wrong_object_format)) {
      // An archive without a symbol map, or one whose members are of another
      // target: a weak match.
      if (ar_right_targ == nullptr || ar_right_targ != default_target) ar_right_targ = t;
      if (matching_vector != nullptr) matching_vector[ar_match_index] = t;
      ++ar_match_index;
    } else {
      if (t == default_target) {
        right_targ = t;
        goto ok_ret;
      }
      if (matching_vector != nullptr) matching_vector[match_count] = t;
      ++match_count;
      if (t->match_priority < best_match) {
        best_match = t->match_priority;
        best_count = 0;
      }
      if (t->match_priority <= best_match) {
        right_targ = t;
        ++best_count;
      }
    }

    if (!match_saved) {
      match_targ = t;
      if (!_zorv_preserve_save(zfile, &preserve_match, cleanup)) {
        cleanup(zfile);
        cleanup = nullptr;
        goto err_ret;
      }
      match_saved = true;
      cleanup = nullptr;
    }
  }

  if (best_count == 1) match_count = 1;

  if (match_count == 0) {
    // No full match: the archives of other targets' members are the
    // candidates.
    right_targ = ar_right_targ;
    if (right_targ != nullptr && right_targ == default_target) {
      match_count = 1;
    } else {
      match_count = static_cast<int>(ar_match_index - partial_base);
      if (matching_vector != nullptr && match_count > 1)
        std::memmove(matching_vector, matching_vector + partial_base,
                     static_cast<size_t>(match_count) * sizeof(const zorv_target *));
    }
  }

  if (match_count > 1 && matching_vector != nullptr) {
    // An associated target among the best candidates wins.
    for (const zorv_target *const *assoc = associated; *assoc != nullptr; ++assoc) {
      for (int i = 0; i < match_count; ++i)
        if (matching_vector[i] == *assoc && (*assoc)->match_priority <= best_match) {
          right_targ = *assoc;
          match_count = 1;
          break;
        }
      if (match_count == 1) break;
    }
  }

  if (matching_vector != nullptr && match_count > 1 && best_count != match_count) {
    // Some candidates rank lower than others: the first of the best wins.
    for (int i = 0; i < match_count; ++i) {
      right_targ = matching_vector[i];
      if (right_targ->match_priority <= best_match) break;
    }
    match_count = 1;
  }

  // Put the kept try back. A cleanup still pending belongs to the last try,
  // whose state is about to be dropped: run it first.
  if (match_saved) {
    if (cleanup != nullptr) cleanup(zfile);
    cleanup = _zorv_preserve_restore(zfile, &preserve_match);
    match_saved = false;
  }

  if (match_count == 1) {
    zfile->target = right_targ;
    if (right_targ == match_targ) goto ok_ret; // the descriptor holds its parse already
    // Parse the file again with the winner.
    _zorv_preserve_reset(zfile, initial_section_id, &preserve, cleanup);
    cleanup = nullptr;
    zorv_release(zfile, preserve.marker);
    preserve.marker = zorv_alloc(zfile, 1);
    if (preserve.marker == nullptr) goto err_ret;
    if (zorv_seek(zfile, 0, SEEK_SET) != 0) goto err_ret;
    zorv_set_error(zorv_error_wrong_format);
    if (right_targ->check_format[format](zfile) == nullptr) {
      // It matched before: an inconsistency, and nothing is parsed now.
      ZORV_ASSERT_FAIL();
      if (zorv_get_error() == zorv_error_none) zorv_set_error(zorv_error_file_not_recognized);
      goto err_ret;
    }
    goto ok_ret;
  }

  if (match_count == 0) {
  err_unrecog:
    zorv_set_error(zorv_error_file_not_recognized);
  } else {
    zfile->target = save_targ;
    zfile->format = zorv_unknown;
    zorv_set_error(zorv_error_file_ambiguous);
    if (matching != nullptr) {
      auto names = static_cast<const char **>(
          zorv_malloc((static_cast<size_t>(match_count) + 1) * sizeof(const char *)));
      if (names != nullptr) {
        for (int i = 0; i < match_count; ++i)
          names[i] = matching_vector[i]->name;
        names[match_count] = nullptr;
        *matching = names;
      }
      zorv_set_error(zorv_error_file_ambiguous);
    }
  }
  if (cleanup != nullptr) cleanup(zfile);
  cleanup = nullptr;
  goto err_ret;

ok_ret: {
  if (zfile->direction == both_direction) zfile->output_begun = 1;
  std::free(matching_vector);
  if (match_saved) _zorv_preserve_finish(zfile, &preserve_match);
  _zorv_preserve_finish(zfile, &preserve);
  _zorv_restore_message_collection(orig_messages);
  _zorv_print_and_free_messages(&messages, zfile->target);
  zorv_set_lto_type(zfile);
  bool unpinned = zorv_cache_set_uncloseable(zfile, old_in_format_check, nullptr);
  bool unlocked = _zorv_unlock();
  return unpinned && unlocked;
}

err_ret:
  zfile->target = save_targ;
  zfile->format = zorv_unknown;
  std::free(matching_vector);
  if (match_saved) _zorv_preserve_finish(zfile, &preserve_match);
  _zorv_preserve_restore(zfile, &preserve);
  _zorv_restore_message_collection(orig_messages);
  _zorv_print_and_free_messages(&messages, zorv_message_list_no_target());
  zorv_cache_set_uncloseable(zfile, old_in_format_check, nullptr);
  _zorv_unlock();
  return false;
}

// ---------------------------------------------------------------------------
// Intermediate language for compiler plugins

void zorv_set_lto_type(zorv *zfile) {
  if (zfile->format != zorv_object || zfile->lto_type != lto_non_object) return;
  flagword not_for_plugins = FILE_DYNAMIC;
  if (zfile->target->flavour == zorv_target_elf_flavour) not_for_plugins |= FILE_EXEC;
  if ((zfile->flags & not_for_plugins) != 0) return;

  zorv_lto_object_type type = lto_non_ir_object;
  bool header_read = false;
  static constexpr char lto_prefix[] = ".gnu.lto_.lto.";
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if (std::strcmp(sec->name, ".gnu_object_only") == 0) {
      type = lto_mixed_object;
      zfile->object_only_section = sec;
      break;
    }
    if (!header_read && std::strncmp(sec->name, lto_prefix, sizeof lto_prefix - 1) == 0) {
      // {u16 major, u16 minor, u8 slim, u8 pad, u16 flags}: only a nonzero
      // major version and the slim byte matter, so byte order does not.
      zorv_byte header[8];
      if (zorv_get_section_contents(zfile, sec, header, 0, sizeof header) &&
          (header[0] != 0 || header[1] != 0)) {
        header_read = true;
        type = header[4] != 0 ? lto_slim_ir_object : lto_fat_ir_object;
      }
    }
  }
  zfile->lto_type = type;
}

const char *zorv_format_name(zorv_format format) {
  switch (format) {
  case zorv_unknown:
    return "unknown";
  case zorv_object:
    return "object";
  case zorv_archive:
    return "archive";
  case zorv_core:
    return "core";
  default:
    return "invalid";
  }
}

char *zorv_extract_object_only_section(zorv *zfile) {
  asection *sec = zfile->object_only_section;
  if (sec == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  zorv_byte *contents = nullptr;
  if (!zorv_malloc_and_get_section(zfile, sec, &contents)) return nullptr;

  char *name = temp_file_create(".obj-only.o");
  zorv_size_type size = zorv_section_size(sec);
  FILE *out = std::fopen(name, "wb");
  bool written = out != nullptr && std::fwrite(contents, 1, size, out) == size;
  if (out != nullptr && std::fclose(out) != 0) written = false;
  std::free(contents);
  if (!written) {
    zorv_set_error(zorv_error_system_call);
    std::remove(name);
    std::free(name);
    return nullptr;
  }
  return name;
}
