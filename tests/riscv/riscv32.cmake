# riscv64-unknown-elf-gcc and picolibc for RV32IMAC, the ilp32 ABI. Debian's
# picolibc has libraries for rv32imac but for no -march string with Zbb,
# Zbkb or Zknh, so programs link as RV32IMAC whatever their code was
# compiled for: a build adds its own -march to the compile options only
# (tests/riscv/CMakeLists.txt's RV32_MARCH).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR riscv32)
set(CMAKE_C_COMPILER riscv64-unknown-elf-gcc)
set(CMAKE_CXX_COMPILER riscv64-unknown-elf-g++)
set(CMAKE_ASM_COMPILER riscv64-unknown-elf-gcc)
# A test program cannot link without the machine's layout.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "--specs=picolibc.specs -march=rv32imac -mabi=ilp32")
# No ASM flags: device/ gives its .S files the C flags, and so does the
# test project its own.
set(CMAKE_CXX_FLAGS_INIT "--specs=picolibcpp.specs -march=rv32imac -mabi=ilp32")
