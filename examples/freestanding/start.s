# Program entry and the two system calls the example needs.
#
# A freestanding program has no C library: the kernel (here qemu-riscv64's
# Linux emulation) starts it at _start with the stack pointer set, and it
# talks to the kernel directly through ecall with the call number in a7.

        .text
        .globl  _start
        .type   _start, @function
_start:
        call    main
        # main's return value, already in a0, becomes the exit status.
        li      a7, 93          # exit
        ecall
        .size   _start, . - _start

# long sys_write(int fd, const void *buf, unsigned long len)
        .globl  sys_write
        .type   sys_write, @function
sys_write:
        li      a7, 64          # write
        ecall
        ret
        .size   sys_write, . - sys_write

# The program does not need an executable stack.
        .section .note.GNU-stack,"",@progbits
