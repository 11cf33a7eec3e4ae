// The link driver.
//
// lang_process runs every phase of a link in order: opening the inputs and
// loading their symbols, mapping input sections to output sections, placing
// orphans, sizing and address assignment (with relaxation), and the
// emulation's hooks at their fixed points.
#pragma once

// Runs the link described by the statement tree and the settings.
void lang_process();
