// Defines the tables through the library's hmac_sha256_keydata.h; mac.cpp
// uses them. Prints "mac" and the MAC of MESSAGE.
#include <hmac_sha256_keydata.h>
#include "HMAC-SHA2_keyData.h"
#include "mac.h"

static const char MESSAGE[] = "two translation units";

void setup()
{
    static const char digits[] = "0123456789abcdef";
    uint8_t mac[32];
    Serial.begin(115200);
    mac_of(MESSAGE, sizeof MESSAGE - 1, mac);
    Serial.print("mac ");
    for (uint8_t i = 0; i < sizeof mac; i++) {
        Serial.write(digits[mac[i] >> 4]);
        Serial.write(digits[mac[i] & 15]);
    }
    Serial.println();
    Serial.flush();
}

void loop() {}
