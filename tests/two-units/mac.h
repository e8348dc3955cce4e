#ifndef MAC_H
#define MAC_H

#include <stddef.h>
#include <stdint.h>

/* The HMAC-SHA-256 of the message under the key of HMAC-SHA2_keyData.h. */
void mac_of(const void *message, size_t length, uint8_t mac[32]);

#endif
