// Takes the address of the indirect function away from its definition.
int doubled(int x);
int (*ifunc_address_elsewhere(void))(int) { return doubled; }
