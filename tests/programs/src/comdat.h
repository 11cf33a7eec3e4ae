// Templates and inline functions that every file of the COMDAT test
// instantiates; the link must keep exactly one copy of each.
#pragma once
#include <cstdint>

template <typename T> struct registry {
  static int &count() {
    static int n;
    return n;
  }
  static T twice(T v) { return v + v; }
};

inline int *shared_counter() {
  static int c;
  return &c;
}

inline int inline_variable = 5;

template <typename T> T *instance_address() {
  static T value;
  return &value;
}

std::uintptr_t file_a_address();
std::uintptr_t file_b_address();
int file_a_bump();
int file_b_bump();
