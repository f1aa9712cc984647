# A VM for the serial console tests: a boot sector that prints "tick" on
# the first serial port about once a second (by the BIOS timer) and answers
# each byte it receives with that byte in brackets.
.code16
.globl _start
_start:
  cli
  cld
  xor %ax, %ax
  mov %ax, %ds
  mov %ax, %ss
  mov $0x7c00, %sp
  sti
  mov 0x46c, %bx        # BIOS timer ticks, 18.2 a second
main:
  mov $0x3fd, %dx       # line status: data ready?
  in %dx, %al
  test $1, %al
  jz idle
  mov $0x3f8, %dx
  in %dx, %al
  mov %al, %cl
  mov $'[', %al
  call putc
  mov %cl, %al
  call putc
  mov $']', %al
  call putc
idle:
  mov 0x46c, %ax
  sub %bx, %ax
  cmp $18, %ax
  jb main
  mov 0x46c, %bx
  mov $msg, %si
1:
  lodsb
  test %al, %al
  jz main
  call putc
  jmp 1b
putc:                   # waits until the transmitter takes a byte
  push %ax
  mov $0x3fd, %dx
2:
  in %dx, %al
  test $0x20, %al
  jz 2b
  pop %ax
  mov $0x3f8, %dx
  out %al, %dx
  ret
msg:
  .asciz "tick\r\n"
.org 510
.word 0xaa55
