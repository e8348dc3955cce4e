# riscv64-unknown-elf-gcc and picolibc for a 32-bit RISC-V core, no OS:
# RV32_ARCH is the -march the programs link for, rv32imac (the ESP32-C3's
# and GD32VF103's cores) unless the build says otherwise, or rv32ec (the
# CH32V003's, sixteen registers, the ilp32e ABI). Debian's picolibc has
# libraries for those two but for no -march string with Zbb, Zbkb or Zknh:
# a build that wants those adds its own -march to the compile options only.
set(RV32_ARCH rv32imac CACHE STRING "-march of the programs: rv32imac or rv32ec")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RV32_ARCH)
if(RV32_ARCH MATCHES "^rv32e")
  set(rv32_flags "-march=${RV32_ARCH} -mabi=ilp32e")
else()
  set(rv32_flags "-march=${RV32_ARCH} -mabi=ilp32")
endif()
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR riscv32)
set(CMAKE_C_COMPILER riscv64-unknown-elf-gcc)
set(CMAKE_CXX_COMPILER riscv64-unknown-elf-g++)
set(CMAKE_ASM_COMPILER riscv64-unknown-elf-gcc)
# A test program cannot link without the machine's layout.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "${rv32_flags} --specs=picolibc.specs")
set(CMAKE_CXX_FLAGS_INIT "${rv32_flags} --specs=picolibcpp.specs")
# The assembler takes no specs: device/ and the test projects hand their
# .S files the C flags as well, and picolibc.specs given twice is an error.
set(CMAKE_ASM_FLAGS_INIT "${rv32_flags}")
