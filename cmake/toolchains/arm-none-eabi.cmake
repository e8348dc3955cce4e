# arm-none-eabi-gcc and newlib, no OS. The CPU comes from the files that
# include this one (cortex-m0.cmake, cortex-m3.cmake, cortex-m33.cmake), or
# from the build's own CMAKE_C_FLAGS and CMAKE_ASM_FLAGS when used alone.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
# A test program cannot link without the board's start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
