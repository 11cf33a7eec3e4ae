# Exercises the relocation kinds of a static program; every check that fails
# adds its bit to the exit status, and "relocs ok" is printed when all pass.
  .option norelax
  .text
  .globl _start
_start:
  li s0, 0                       # failed checks
# 1: lui/addi (HI20/LO12_I) against lla (PCREL_HI20/PCREL_LO12_I)
  lui t0, %hi(datum)
  addi t0, t0, %lo(datum)
  lla t1, datum
  beq t0, t1, 1f
  ori s0, s0, 1
1:
# 2: store through HI20/LO12_S, read back pc-relatively
  li t2, 1234
  lui t0, %hi(slot)
  sw t2, %lo(slot)(t0)
.Lpc:
  auipc t1, %pcrel_hi(slot)
  lw t3, %pcrel_lo(.Lpc)(t1)
  beq t2, t3, 1f
  ori s0, s0, 2
1:
# 4: call (CALL_PLT), jal (JAL) and a taken branch (BRANCH) across sections
  call far_add                   # a0 = 40 + 2
  li a0, 40
  call far_add
  jal ra, far_add                # 44
  li t0, 44
  beq a0, t0, 1f
  ori s0, s0, 4
1:
# 256: a branch (BRANCH) and a jump (JAL) across sections
  li t0, 1
  bnez t0, far_branch
  ori s0, s0, 256
back_from_far:
# 8: ADD/SUB data words hold the distance between two labels
  lla t0, words
  lw t1, 0(t0)                   # end - begin, 32 bits
  LDX t2, 8(t0)                   # end - begin, 64 bits (ADD64/SUB64)
  lla t3, begin
  lla t4, end
  sub t4, t4, t3
  bne t1, t4, 2f
  bne t2, t4, 2f
  j 1f
2: ori s0, s0, 8
1:
# 16: SET_ULEB128/SUB_ULEB128 keep the field length and hold the distance
  lla t0, uleb
  lbu t1, 0(t0)
  lbu t2, 1(t0)
  andi t1, t1, 0x7f
  slli t2, t2, 7
  or t1, t1, t2
  bne t1, t4, 2f
  lbu t2, 1(t0)
  andi t2, t2, 0x80             # two bytes: the second has no continuation bit
  bnez t2, 2f
  j 1f
2: ori s0, s0, 16
1:
# 32: SET8/SUB8, SET16/SUB16, ADD8/ADD16
  lla t0, small
  lbu t1, 0(t0)
  lhu t2, 2(t0)
  lla t5, begin
  lla t6, mid
  sub t6, t6, t5                 # 200
  bne t1, t6, 2f
  bne t2, t6, 2f
  j 1f
2: ori s0, s0, 32
1:
# 64: local-exec TLS (TPREL_HI20/TPREL_ADD/TPREL_LO12_I) with tp at the block
  lla tp, tls_start
  lui t0, %tprel_hi(tvar)
  add t0, t0, tp, %tprel_add(tvar)
  lw t1, %tprel_lo(tvar)(t0)
  li t2, 0x5a5a
  beq t1, t2, 1f
  ori s0, s0, 64
1:
# 128: initial-exec TLS (TLS_GOT_HI20) reads the offset the link put in the GOT
.Lie:
  auipc t0, %tls_ie_pcrel_hi(tvar)
  LDX t0, %pcrel_lo(.Lie)(t0)
  add t0, t0, tp
  lw t1, 0(t0)
  beq t1, t2, 1f
  ori s0, s0, 128
1:
  bnez s0, done
  li a0, 1
  lla a1, msg
  li a2, 10
  li a7, 64
  ecall
done:
  mv a0, s0
  li a7, 93
  ecall

  .section .text.far, "ax"
  .globl far_add
far_add:
  addi a0, a0, 2
  ret
far_branch:
  j back_from_far

# Code the link may shrink: distances across it stay relocations.
  .section .text.span, "ax"
  .option push
  .option relax
begin:
  call far_add
  .space 192
mid:
  call far_add
  .space 292
end:
  .option pop

  .section .rodata
msg: .ascii "relocs ok\n"
  .balign 8
words:
  .word end - begin
  .word 0
  QUADX
uleb:
  .uleb128 end - begin
small:
  .byte mid - begin
  .byte 0
  .half mid - begin

  .data
datum: .word 7
slot: .word 0

  .section .tdata, "awT", @progbits
tls_start:
  .word 0
tvar: .word 0x5a5a
