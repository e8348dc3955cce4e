#ifndef HMAC_SHA2_KEYDATA
#define HMAC_SHA2_KEYDATA

//! Data table containing the resulting hash from performing the inital SHA-2 operation on the secret key XOR 0x36
prog_uint32_t ful_innerkey[] = {
	0x06e9bec7,
	0x002c4287,
	0x4efa09e5,
	0x6fdc3aa4,
	0x9a9b9adb,
	0xd0e19d21,
	0x7e7cb8c8,
	0xc859d1eb};

//! Data table containing the resulting hash from performing the inital SHA-2 operation on the secret key XOR 0x5c
prog_uint32_t ful_outerkey[] = {
	0xedb9eb67,
	0x1eda0b9e,
	0xbd4d6dae,
	0x1388e773,
	0xe211da76,
	0xfeebbbf1,
	0x93ffc7f9,
	0xafdfa1fe};

#endif
