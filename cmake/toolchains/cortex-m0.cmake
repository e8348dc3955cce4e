# arm-none-eabi-gcc for a Cortex-M0 (ARMv6-M), no OS.
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-m0 -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-m0 -mthumb")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=cortex-m0 -mthumb")
