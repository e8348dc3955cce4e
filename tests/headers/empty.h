#ifndef HMAC_SHA2_KEYDATA
#define HMAC_SHA2_KEYDATA

//! Data table containing the resulting hash from performing the inital SHA-2 operation on the secret key XOR 0x36
prog_uint32_t ful_innerkey[] = {
	0xf454dead,
	0x9725214f,
	0x90daf2a0,
	0xdf1228ea,
	0x64e5750f,
	0xa3924181,
	0x824a932b,
	0xf8e04e32};

//! Data table containing the resulting hash from performing the inital SHA-2 operation on the secret key XOR 0x5c
prog_uint32_t ful_outerkey[] = {
	0xd385480f,
	0x7abb6477,
	0x37c9c538,
	0x5dd82467,
	0x8e043a72,
	0x753434b0,
	0xdeb82818,
	0x361d45a6};

#endif
