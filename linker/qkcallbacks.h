// The link callbacks: how the object-file library reports to the front end
// (multiple definitions, undefined symbols, relocation overflows, warnings,
// archive members added, constructors, messages).
#pragma once

#include "objfile/core/linker.h"

// The record main places in link_info.callbacks.
extern const zorv_link_callbacks link_callbacks;
