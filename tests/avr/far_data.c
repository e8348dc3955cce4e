/* Program-memory data of the application's own, more than 64 KiB of it,
 * linked before the library and the key tables: everything in .progmem.data
 * after it lies above 64 KiB, where lpm and 16-bit pointers do not reach.
 * Three arrays, since an object on the AVR is at most 32 KiB. */
#include <avr/pgmspace.h>
#include <stdint.h>

enum { FAR_DATA_BYTES = 25000 };

const uint8_t far_data_1[FAR_DATA_BYTES] PROGMEM = {1};
const uint8_t far_data_2[FAR_DATA_BYTES] PROGMEM = {2};
const uint8_t far_data_3[FAR_DATA_BYTES] PROGMEM = {3};
