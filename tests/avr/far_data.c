/* Program-memory data of the application's own, linked before the library
 * and the key tables: FAR_DATA_BYTES in each of three arrays (an object on
 * the AVR is at most 32 KiB), more than 64 KiB in all. In PROGMEM's
 * .progmem.data it pushes the tables above 64 KiB; with FAR_SECTION
 * ".progmem.gcc_fonts", one of the .progmem.gcc* sections that the linker
 * scripts place right after the vectors, it pushes the library's own
 * tables (K, the self-test's) there too. */
#include <avr/pgmspace.h>
#include <stdint.h>

#ifdef FAR_SECTION
#define FAR_STORAGE __attribute__((section(FAR_SECTION)))
#else
#define FAR_STORAGE PROGMEM
#endif

const uint8_t far_data_1[FAR_DATA_BYTES] FAR_STORAGE = {1};
const uint8_t far_data_2[FAR_DATA_BYTES] FAR_STORAGE = {2};
const uint8_t far_data_3[FAR_DATA_BYTES] FAR_STORAGE = {3};
