// The scanner's input stack as the start-up code and the tests see it.
#pragma once

// Ends the current input at once, as if its end had been read, and returns
// to the one below it; nothing when no input is open.
void qklex_pop_input();
