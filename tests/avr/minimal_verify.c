/* doc/device.md's complete example (the driver's example.c) and a main that
 * calls it, in one translation unit: the smallest program that verifies a
 * MAC. */
#include "example.c"

int main(void)
{
    static uint8_t message[1], mac[32];
    return message_is_authentic(message, sizeof message, mac);
}
