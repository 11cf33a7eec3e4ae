// The built-in linker scripts of the RISC-V emulations.
//
// The scripts' statements come with the script language itself; until then
// each script is its header comment alone, which names the variant the
// emulation chose (and which --verbose shows).
#include "linker/qkemul-riscv-scripts.h"

#include <string>

const char *riscv_builtin_script(int, bool, riscv_script_variant variant) {
  static std::string texts[riscv_script_count];
  if (variant < 0 || variant >= riscv_script_count) return nullptr;
  std::string &text = texts[variant];
  if (text.empty()) {
    const char *options = riscv_script_variant_options(variant);
    text = options == nullptr ? "/* Default linker script, for normal executables */\n"
                              : std::string("/* Script for ") + options + " */\n";
  }
  return text.c_str();
}
