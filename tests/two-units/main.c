/* TwoUnits.ino as a C program for the ATmega328P: the tables defined here
 * through the library's hmac_sha256_keydata.h, used from mac.c. Prints the
 * MAC on UART0. */
#include "hmac_sha256_keydata.h"
#include "HMAC-SHA2_keyData.h"

#include <avr/interrupt.h>
#include <avr/sleep.h>

#include "mac.h"
#include "uart.h"

static const char MESSAGE[] = "two translation units";

int main(void)
{
    uint8_t mac[32];
    uart_init();
    mac_of(MESSAGE, sizeof MESSAGE - 1, mac);
    print_hex("mac ", mac, sizeof mac);
    cli();
    sleep_cpu();
    return 0;
}
