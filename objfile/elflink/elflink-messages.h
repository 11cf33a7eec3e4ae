// Every message text of the ELF linker, in one place.
//
// Two printers carry them. Texts led by "%P" (or containing "%F" or "%X")
// go through the front end's printer (`callbacks->error_printf` of the link
// information); there "%F" ends the run with exit status 1 and "%X" marks the
// link as failed and lets it go on. The other texts go through the library's
// error handler (`_zorv_error_handler`), which prints them with the program
// name in front; by themselves they stop nothing: the caller's result says
// whether the link fails. Texts without arguments that end in a library
// error code name the code whose message is set.
#pragma once

namespace elf_msg {

// ---------------------------------------------------------------------------
// Adding symbols of objects and shared libraries

// Fatal: the first-definition table could not be made.
inline constexpr const char first_hash_create_failed[] = "%F%P: first_hash failed to create: %E\n";
// Fatal: a name could not be entered into the first-definition table.
inline constexpr const char first_hash_add_failed[] = "%F%P: %pB: failed to add %s to first hash\n";
inline constexpr const char alternate_machine_code[] =
    "alternate ELF machine code found (%d) in %pB, expecting %d";
inline constexpr const char invalid_version_offset[] = "%pB: invalid version offset %lx (max %lx)";
inline constexpr const char plugin_needed[] = "%pB: plugin needed to handle lto object";
inline constexpr const char local_symbol_past_sh_info[] =
    "%pB: %s local symbol at index %lu (>= sh_info of %lu)";
inline constexpr const char not_enough_version_info[] = "%pB: not enough version information";
inline constexpr const char invalid_version[] = "%pB: %s: invalid version %u (max %d)";
inline constexpr const char invalid_needed_version[] = "%pB: %s: invalid needed version %d";
inline constexpr const char normal_alignment_smaller[] =
    "warning: alignment %u of normal symbol `%s' in %pB is smaller than %u used by the common "
    "definition in %pB";
inline constexpr const char common_alignment_greater[] =
    "warning: alignment %u of common symbol `%s' in %pB is greater than the alignment (%u) of its "
    "section %pA";
inline constexpr const char alignment_note[] =
    "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised.";
inline constexpr const char size_changed[] =
    "warning: size of symbol `%s' changed from %lu in %pB to %lu in %pB";
inline constexpr const char size_note[] =
    "warning: NOTE: size discrepancies can cause real problems.  Investigation is advised.";
inline constexpr const char type_changed[] =
    "warning: type of symbol `%s' changed from %d to %d in %pB";
inline constexpr const char undefined_reference_to_symbol[] =
    "%pB: undefined reference to symbol '%s'";
inline constexpr const char dso_missing[] = "DSO missing from command line";

// ---------------------------------------------------------------------------
// Archive member selection

// The library error set for a populated archive without a symbol map.
inline constexpr const char archive_no_index[] = "archive has no index; run ranlib to add one";

// ---------------------------------------------------------------------------
// Dynamic symbols, versions and sizing

inline constexpr const char copy_reloc_protected[] =
    "%P: copy reloc against protected `%pT' is dangerous\n";
inline constexpr const char version_node_not_found[] = "%pB: version node not found for symbol %s";
inline constexpr const char undefined_version[] = "%s: undefined version: %s";
inline constexpr const char execstack_error_option[] =
    "error: creating an executable stack because of -z execstack command line option";
inline constexpr const char execstack_warning_option[] =
    "warning: enabling an executable stack because of -z execstack command line option";
inline constexpr const char execstack_error_note[] =
    "error: %s: is triggering the generation of an executable stack (because it has an "
    "executable .note.GNU-stack section)";
inline constexpr const char execstack_warning_note[] =
    "warning: %s: requires executable stack (because the .note.GNU-stack section is executable)";
inline constexpr const char execstack_error_missing[] =
    "error: %s: is triggering the generation of an executable stack because it does not have a "
    ".note.GNU-stack section";
inline constexpr const char execstack_warning_missing[] =
    "warning: %s: missing .note.GNU-stack section implies executable stack";
inline constexpr const char execstack_deprecated[] =
    "NOTE: This behaviour is deprecated and will be removed in a future version of the linker";
inline constexpr const char preinit_array_in_dso[] =
    "%pB: .preinit_array section is not allowed in DSO";
inline constexpr const char dynamic_symbol_undefined_type_size[] =
    "warning: type and size of dynamic symbol `%s' are not defined";
inline constexpr const char ifunc_textrel[] =
    "%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at runtime; "
    "recompile with %s\n";
inline constexpr const char dynamic_reloc_in_readonly[] =
    "%pB: dynamic relocation against `%pT' in read-only section `%pA'\n";
inline constexpr const char reloc_in_readonly_warning[] =
    "%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n";
inline constexpr const char stack_size_and_set[] = "%pB: stack size specified and %s set";
inline constexpr const char not_absolute[] = "%pB: %s not absolute";

// ---------------------------------------------------------------------------
// Symbol merge rules

// The TLS side comes first; the call fails with error "bad value".
inline constexpr const char tls_def_non_tls_def[] =
    "%s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section %pA";
inline constexpr const char tls_ref_non_tls_ref[] =
    "%s: TLS reference in %pB mismatches non-TLS reference in %pB";
inline constexpr const char tls_def_non_tls_ref[] =
    "%s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB";
inline constexpr const char tls_ref_non_tls_def[] =
    "%s: TLS reference in %pB mismatches non-TLS definition in %pB section %pA";
inline constexpr const char unexpected_indirect_redefinition[] =
    "%pB: unexpected redefinition of indirect versioned symbol `%s'";

// ---------------------------------------------------------------------------
// Input relocations

inline constexpr const char bad_reloc_symbol_index[] =
    "%pB: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in section `%pA'";
inline constexpr const char reloc_symbol_without_symtab[] =
    "%pB: non-zero symbol index (%#lx) for offset %#lx in section `%pA' when the object file has "
    "no symbol table";
inline constexpr const char reloc_size_mismatch[] =
    "%pB: relocation size mismatch in %pB section %pA";

// ---------------------------------------------------------------------------
// The final link

// Fatal: the back end could not finish the relative relocations.
inline constexpr const char finish_relative_relocs_failed[] =
    "%F%P: %pB: failed to finish relative relocations\n";
inline constexpr const char file_class_incompatible[] = "%pB: file class %s incompatible with %s";
inline constexpr const char import_library_failed[] = "%pB: failed to generate import library";
inline constexpr const char section_not_found[] = "could not find section %s";
inline constexpr const char section_zero_size[] = "warning: %s section has zero size";
inline constexpr const char section_made_note[] = "warning: section '%s' is being made into a note";
// Marks the link as failed.
inline constexpr const char readonly_segment_dynamic_relocs[] =
    "%P%X: read-only segment has dynamic relocations\n";
inline constexpr const char textrel_pde[] = "%P: warning: creating DT_TEXTREL in a PDE\n";
inline constexpr const char textrel_shared[] =
    "%P: warning: creating DT_TEXTREL in a shared object\n";
inline constexpr const char textrel_pie[] = "%P: warning: creating DT_TEXTREL in a PIE\n";

// ---------------------------------------------------------------------------
// Relocating one input

inline constexpr const char reloc_nonexistent_global[] =
    "error: %pB contains a reloc (%#lx) for section %pA that references a non-existent global "
    "symbol";
// Marks the link as failed.
inline constexpr const char reference_to_discarded[] =
    "%X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of %pB\n";
inline constexpr const char section_size_not_address_multiple[] =
    "error: %pB: size of section %pA is not multiple of address size";

// ---------------------------------------------------------------------------
// Output symbols

inline constexpr const char too_many_sections[] = "%pB: too many sections: %d (>= %d)";
inline constexpr const char internal_referenced_by_dso[] =
    "%pB: internal symbol `%s' in %pB is referenced by DSO";
inline constexpr const char hidden_referenced_by_dso[] =
    "%pB: hidden symbol `%s' in %pB is referenced by DSO";
inline constexpr const char local_referenced_by_dso[] =
    "%pB: local symbol `%s' in %pB is referenced by DSO";
inline constexpr const char output_section_not_found[] =
    "%pB: could not find output section %pA for input section %pA";
inline constexpr const char protected_not_defined[] = "%pB: protected symbol `%s' isn't defined";
inline constexpr const char internal_not_defined[] = "%pB: internal symbol `%s' isn't defined";
inline constexpr const char hidden_not_defined[] = "%pB: hidden symbol `%s' isn't defined";
inline constexpr const char no_version_section[] =
    "%pB: no symbol version section for versioned symbol `%s'";
inline constexpr const char no_symbol_for_import_library[] =
    "%pB: no symbol found for import library";

// ---------------------------------------------------------------------------
// Output relocations and their sorting

inline constexpr const char reloc_to_gc_removed[] =
    "%pB:%pA: error: relocation references symbol %s which was removed by garbage collection";
inline constexpr const char try_gc_keep_exported[] =
    "%pB:%pA: error: try relinking with --gc-keep-exported enabled";
inline constexpr const char sort_relocs_mixed_size[] =
    "%pB: unable to sort relocs - they are in more than one size";
inline constexpr const char sort_relocs_unknown_size[] =
    "%pB: unable to sort relocs - they are of an unknown size";
inline constexpr const char sort_relocs_no_memory[] = "not enough memory to sort relocations";

// ---------------------------------------------------------------------------
// Complex relocations

inline constexpr const char complex_undefined_reference[] =
    "undefined %s reference in complex symbol: %s";
inline constexpr const char complex_unknown_operator[] = "unknown operator '%c' in complex symbol";

// ---------------------------------------------------------------------------
// Section garbage collection

inline constexpr const char gc_sections_ignored[] = "warning: gc-sections option ignored";
inline constexpr const char gc_removing_section[] = "removing unused section '%pA' in file '%pB'";
// Fatal.
inline constexpr const char corrupt_input[] = "%F%P: corrupt input: %pB\n";
// Fatal.
inline constexpr const char gc_need_linked_to[] =
    "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n";
inline constexpr const char vtinherit_no_symbol[] = "%pB: %pA+%#lx: no symbol found for INHERIT";
inline constexpr const char corrupt_vtentry[] = "%pB: section '%pA': corrupt VTENTRY entry";
// Marks the link as failed.
inline constexpr const char cannot_read_symbols[] = "%P%X: can not read symbols: %E\n";

// ---------------------------------------------------------------------------
// Duplicate and unwanted sections, input section flags

// Fatal.
inline constexpr const char already_linked_table_failed[] = "%F%P: already_linked_table: %E\n";
inline constexpr const char unrecognized_section_flag[] = "unrecognized INPUT_SECTION_FLAG %s\n";

// ---------------------------------------------------------------------------
// Texts added by the other modules of the ELF linker go below, one marked
// block per module.

// ---------------------------------------------------------------------------
// Added by the final link (elflink-final.cpp)

// .dynamic must keep at least one DT_NULL at its end: when the spare entries
// cannot hold DT_RELR, DT_RELRSZ and DT_RELRENT besides it, the link fails
// rather than dropping the packed relative relocations or the terminator.
inline constexpr const char dynamic_no_room_for_relr[] =
    "%pB: no room in .dynamic for DT_RELR, DT_RELRSZ and DT_RELRENT";
// Writing the merged object attributes failed.
inline constexpr const char attributes_write_failed[] = "%pB: failed to write section %pA";

} // namespace elf_msg
