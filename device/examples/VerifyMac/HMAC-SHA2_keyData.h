#ifndef HMAC_SHA2_KEYDATA
#define HMAC_SHA2_KEYDATA

//! Data table containing the resulting hash from performing the inital SHA-2 operation on the secret key XOR 0x36
prog_uint32_t ful_innerkey[] = {
	0x655da7fa,
	0xcc434b37,
	0x5a1cd5cb,
	0x0692ee0e,
	0xa47a23d3,
	0x4c3af449,
	0xdba21ae2,
	0x78c7500c};

//! Data table containing the resulting hash from performing the inital SHA-2 operation on the secret key XOR 0x5c
prog_uint32_t ful_outerkey[] = {
	0x0eafe3d5,
	0x13412e6c,
	0x6a6a2feb,
	0x2d375acc,
	0x51a4fd47,
	0x6db095e8,
	0x23bfa18a,
	0x52f141d5};

#endif
