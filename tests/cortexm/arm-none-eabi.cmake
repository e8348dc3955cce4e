# arm-none-eabi-gcc with no CPU of its own: the build gives the flags for C
# and for the assembly (CMAKE_C_FLAGS, CMAKE_ASM_FLAGS).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
# A test program cannot link without the machine's start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
