// The link callbacks: how the object-file library reports to the front end
// (multiple definitions, undefined symbols, relocation overflows, warnings,
// archive members added, constructors, messages).
//
// The library only reports; these routines decide what the report means for
// this link: an error that fails it (printed with "%X", so that the link goes
// on and lists every problem), a warning, a line of the map file, an archive
// member taken or refused, a run of the error-handling script. They also keep
// repeated reports short: a symbol undefined in many places is reported five
// times, relocation overflows ten times unless --verbose asks for all.
#pragma once

#include "objfile/core/linker.h"

// The record main places in link_info.callbacks.
extern const zorv_link_callbacks link_callbacks;

// Forgets what the callbacks remember between reports (the last undefined
// symbol and its count, the map heading printed, the --warn-once table they
// made); for a second link pass and for tests.
void link_callbacks_reset_state();

// ---------------------------------------------------------------------------
// Constructor sets
//
// Object files may contribute elements to named sets (tables of addresses
// such as the lists of global constructors); the add_to_set and constructor
// callbacks record each contribution here. After loading, the driver turns
// every set into data statements of constructor_list.

struct constructor_set_element {
  constructor_set_element *next;
  const char *name;  // the symbol the element refers to, or null for a place
  asection *section; // the input section of the element
  zorv_vma value;    // offset within that section
};

struct constructor_set {
  constructor_set *next;
  zorv_link_hash_entry *set_symbol; // names the table
  zorv_reloc_code_real_type reloc;  // every element is stored with it
  uint64_t count;
  constructor_set_element *elements; // in the order added
  constructor_set_element **tail;
};

// Newest set first.
extern constructor_set *constructor_sets;

// Records one element of the set named by `entry`; elements that would mix
// relocation codes or object formats in one set are refused with an error.
void ctor_add_set_entry(zorv_link_hash_entry *entry, zorv_reloc_code_real_type reloc,
                        const char *name, asection *section, zorv_vma value);
