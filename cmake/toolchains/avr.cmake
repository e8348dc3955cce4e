# avr-gcc and avr-libc, for the part AVR_MCU names (-mmcu): the ATmega328P
# of the Arduino Uno unless the build says otherwise.
set(AVR_MCU atmega328p CACHE STRING "The AVR part, as avr-gcc's -mmcu names it")
# The checks CMake compiles in projects of their own build for it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AVR_MCU)
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR avr)
set(CMAKE_C_COMPILER avr-gcc)
set(CMAKE_CXX_COMPILER avr-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "-mmcu=${AVR_MCU}")
set(CMAKE_CXX_FLAGS_INIT "-mmcu=${AVR_MCU}")
set(CMAKE_ASM_FLAGS_INIT "-mmcu=${AVR_MCU}")
