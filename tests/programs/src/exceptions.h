// Shared by the files of the exception test.
#pragma once
#include <stdexcept>
#include <string>

// Error types carrying an integer code beside the message, catchable as std::runtime_error, with
// the throwing functions the test files call.
struct app_error : std::runtime_error {
  int code;
  app_error(const std::string &what, int code) : std::runtime_error(what), code(code) {}
};
struct derived_error : app_error {
  derived_error() : app_error("derived", 7) {}
};

void throw_app(int code);
void throw_derived();
void throw_through(int depth);
int lib_throw_and_catch(int x);
void lib_throw(int x);
