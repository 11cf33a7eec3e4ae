// The qk executable: everything happens in qk_main.
#include "linker/qkmain.h"

int main(int argc, char **argv) {
  return qk_main(argc, argv);
}
